// Log hook of the PE feature code. pe/ cannot reach the host's log writer, so whoever owns
// the log installs a sink; without one nothing is formatted.
#pragma once

// Receives one complete line (level prefix included, no line end).
using PeLogSink = void (*)(const wchar_t* line);

// Installs the sink for every thread; nullptr removes it. Set it before extractors run.
void SetPeLogSink(PeLogSink sink);

// Microsoft printf conventions (%s wide, %hs narrow); formats only when a sink is set.
void PeLogMessage(const wchar_t* format, ...);

