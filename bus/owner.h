// Who may read what this process sends: the owners an endpoint it writes to may have. Another
// local user can take an endpoint's name first (an abstract socket on Linux, a mailslot name on
// Windows); a writer that checks the owner of what it opened sends it nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

using ObSid = std::vector<uint8_t>;

// A send refused for the owner of its endpoint: the mailslot path and the owner as S-1-... text.
typedef void (*ObOwnerRefusedCallback)(const wchar_t* path, const wchar_t* owner);

// The owners that endpoints this process sends to may have, and who hears of a refusal. Set once
// at start-up, before the first send; until then (and with an empty list) every owner passes.
void ObSetTrustedOwners(std::vector<ObSid> owners, ObOwnerRefusedCallback refused);

// This process's own user, SYSTEM (root on Linux) and, when processId is not 0, the user of that
// process; a user that cannot be read is left out.
std::vector<ObSid> ObOwnSystemAndProcessOwners(DWORD processId);

// 0 when the endpoint behind a handle opened for writing may be sent to; ERROR_ACCESS_DENIED,
// reported to the callback, when its owner is none of the trusted ones.
DWORD ObCheckEndpointOwner(const wchar_t* path, HANDLE handle);

// "S-1-5-18" and the like.
std::wstring ObSidText(PSID sid);
