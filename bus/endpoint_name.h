// Endpoint names: what a bus name becomes as a mailslot path, and which names are refused.
#pragma once
#include <cstdint>

#include "platform/win32.h"

inline constexpr uint32_t ObMaxEndpointName = 260;  // characters, NUL included

// "\\.\mailslot\Vessik\<name>" with %ticks%, %pid%, %tid%, %SESS% and %ACTIVESESS% replaced
// (case-insensitive). out holds 260 characters; empty for a name of 260 or more characters or
// one that would leave the mailslot namespace.
wchar_t* ExpandMailslotName(const wchar_t* name, wchar_t* out);

// 0, or ERROR_INVALID_NAME when a component of the name is "." or ".." (or only dots and blanks).
DWORD ObCheckEndpointName(const wchar_t* name);
