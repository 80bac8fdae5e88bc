/*
 * Wide text goes through UTF-8, so both forms share EscapeForLog's escaping.
 */
#include "ml/log_text.h"

#include "host/server.h"
#include "platform/text.h"

std::wstring LogTextW(std::wstring_view text) { return platform::ToWide(EscapeForLog(platform::ToUtf8(text))); }

std::string LogTextA(std::string_view text) { return EscapeForLog(text); }
