// Files written at paths that other users may reach (a log in a shared folder): whether an open
// file is one this user made, and whether it is still the file at its path.
#pragma once
#include "platform/win32.h"

namespace platform {

// True when the open file is a regular file with a single name, owned by the user this process
// runs as: not a device, pipe, directory or link, nor a file another user planted or linked there.
bool IsOwnPlainFile(HANDLE file);

// True when path names the very file that the handle has open (false when it was renamed or
// replaced since, or when the path names nothing).
bool IsFileAtPath(HANDLE file, const wchar_t* path);

}  // namespace platform
