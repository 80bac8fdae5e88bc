/*
 * Test helpers: a capture object that routes the PE feature log into a static list of lines while
 * it lives, and a function that saves a fixture as a temporary file and returns its path as a wide
 * string.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pe/features/pe_log.h"
#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"

// Collects the log lines of the PE feature code during a test.
struct LogCapture {
    // A function-local static, so the lines stay readable after a capture ends, until the next
    // capture clears them.
    static std::vector<std::wstring>& Lines() {
        static std::vector<std::wstring> lines;
        return lines;
    }
    static void Sink(const wchar_t* line) { Lines().push_back(line); }
    LogCapture() {
        Lines().clear();
        SetPeLogSink(&Sink);
    }
    ~LogCapture() { SetPeLogSink(nullptr); }
    std::string Joined() const {
        std::string all;
        for (const auto& l : Lines()) all += platform::ToUtf8(l) + "\n";
        return all;
    }
};

inline std::wstring WriteTemp(const pe_fixtures::pe_file& f, const std::string& name) {
    return platform::ToWide(f.write_temp(name));
}
