#include "pe/features/pe_log.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/text.h"

namespace {
std::atomic<PeLogSink> g_sink{nullptr};
std::atomic<int> g_verbosity{1};
}  // namespace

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
    if (!ok) line = format;  // a malformed format still leaves a trace
    sink(line.c_str());
}

std::string EscapeForPeLog(std::string_view text, size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    if (cut) text = text.substr(0, maxBytes);
    std::string out;
    out.reserve(text.size() + 8);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        // NEL and the line and paragraph separators end a line for some readers, as LF does.
        if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
            continue;
        }
        if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (u >= 0x20 && u != 0x7F && u != '\\') {
            out.push_back(static_cast<char>(u));
            continue;
        }
        out.push_back('\\');
        switch (u) {
            case '\\': out.push_back('\\'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.push_back('x');
                out.push_back(kHex[u >> 4]);
                out.push_back(kHex[u & 0xF]);
        }
    }
    if (cut) out += "...";
    return out;
}

std::wstring PeLogText(const std::wstring& text) { return platform::ToWide(EscapeForPeLog(platform::ToUtf8(text))); }
