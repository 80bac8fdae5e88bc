// pe-dump as a user runs it: the printed vector, the feature dump it writes with --json, and
// arguments that are no regular file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pe/features/feature_vector.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using namespace pe_fixtures;

namespace {

struct ToolRun {
    int status = -1;  // also when the tool was killed at its deadline
    std::vector<std::string> lines;
};

// The tool under a time limit, so a tool that waits fails instead of hanging the suite.
ToolRun PeDump(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PE_DUMP_PATH);
    test_support::ChildOptions options;
    options.quietErrors = true;
    const test_support::RunResult run = test_support::RunProgram(arguments, std::chrono::seconds(120), options);
    return {run.exitCode(), test_support::SplitLines(run.output)};
}

std::vector<std::string> FileLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PeDumpTool, JsonWritesTheDumpOfTheValuesItPrints) {
    const fs::path dir = fs::temp_directory_path() / ("pef_tool_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    pe_builder b;
    b.add_section(".text", std::string(3000, '\x90') + "http://x MZ c:\\y", scn_text);
    b.add_import({"KERNEL32.dll", {by_name("CreateFileW"), by_ordinal(17)}});
    const std::string input = b.build().write_temp("pef_tool_in.exe");

    const ToolRun plain = PeDump({input});
    const ToolRun dumped = PeDump({"--json", (dir / "out.json").string(), input});
    ASSERT_EQ(0, dumped.status);
    ASSERT_EQ(kPeFeatureCount, dumped.lines.size());
    EXPECT_EQ(plain.lines, dumped.lines) << "--json prints the same vector";
    const std::vector<std::string> list = FileLines(dir / "out.json.txt");
    ASSERT_EQ(kPeFeatureCount, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "%.5f", double(std::strtof(dumped.lines[i].c_str(), nullptr)));
        ASSERT_EQ(want, list[i]) << "feature " << i;
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "out.json"));
    fs::remove_all(dir);
}

TEST(PeDumpTool, NoRegularFileAsTheArgumentPrintsZerosAtOnce) {
    const fs::path dir = fs::temp_directory_path() / ("pef_tool_fifo_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    for (const fs::path& target : {dir / "fifo", dir, fs::path("/dev/zero")}) {
        SCOPED_TRACE(target.string());
        const ToolRun r = PeDump({target.string()});
        ASSERT_EQ(0, r.status) << "-1: the tool waited until it was killed";
        ASSERT_EQ(kPeFeatureCount, r.lines.size());
        for (const std::string& l : r.lines) ASSERT_EQ("0", l);
    }
    fs::remove_all(dir);
}

}  // namespace
#endif
