// Outside text (paths, GUIDs, exception texts) made safe for one log line, as the host server's
// own lines treat request text.
#pragma once
#include <string>
#include <string_view>

std::wstring LogTextW(std::wstring_view text);
std::string LogTextA(std::string_view text);
