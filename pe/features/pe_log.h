// Log hook of the PE feature code. pe/ cannot reach the host's log writer, so whoever owns
// the log installs a sink; without one nothing is formatted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Receives one complete line (level prefix included, no line end).
using PeLogSink = void (*)(const wchar_t* line);

// Installs the sink for every thread; nullptr removes it. Set it before extractors run.
void SetPeLogSink(PeLogSink sink);

// The log's verbosity (1 unless set): at 3 and above some lines are longer or added.
void SetPeLogVerbosity(int verbosity);
int PeLogVerbosity();

// Microsoft printf conventions (%s wide, %hs narrow); formats only when a sink is set.
void PeLogMessage(const wchar_t* format, ...);

// Outside text (paths above all) made safe for one log line, by the host server's rules:
// control characters as \n, \r, \t or \xNN, the backslash as \\, U+0085, U+2028 and U+2029
// as \u0085, \u2028, \u2029, and the UTF-8 text beyond maxBytes dropped with "..." in its place.
inline constexpr size_t kPeLogTextLimit = 4096;
std::string EscapeForPeLog(std::string_view utf8, size_t maxBytes = kPeLogTextLimit);
std::wstring PeLogText(const std::wstring& text);
