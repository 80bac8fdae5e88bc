/*
 * Holds the log sink and verbosity in process-wide atomics; PeLogMessage formats only when a sink
 * is installed, and the text helpers escape outside text for a single log line.
 */
#include "pe/features/pe_log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/text.h"

namespace {
std::atomic<PeLogSink> g_sink{nullptr};
std::atomic<int> g_verbosity{1};
}  // namespace

// The release store pairs with the acquire load in PeLogMessage.
void SetPeLogSink(PeLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void SetPeLogVerbosity(int verbosity) { g_verbosity.store(verbosity, std::memory_order_relaxed); }

int PeLogVerbosity() { return g_verbosity.load(std::memory_order_relaxed); }

void PeLogMessage(const wchar_t* format, ...) {
    PeLogSink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || format == nullptr) return;
    std::wstring line;
    va_list args;
    va_start(args, format);
    bool ok = platform::VFormat(line, format, args);
    va_end(args);
    // If formatting fails, the sink still gets the raw format string.
    if (!ok) line = format;  // a malformed format still leaves a trace
    sink(line.c_str());
}

std::string EscapeForPeLog(std::string_view text, size_t maxBytes) { return platform::EscapeLogText(text, maxBytes); }

// Converts wide text to UTF-8, escapes it with the default kPeLogTextLimit, and converts the
// result back to wide.
std::wstring PeLogText(const std::wstring& text) { return platform::ToWide(EscapeForPeLog(platform::ToUtf8(text))); }
