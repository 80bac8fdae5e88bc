// The Win32 subset that the worker calls. On Windows this is the real SDK; on Linux the
// platform layer declares the same names and implements them on POSIX.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <bcrypt.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>
#include <intrin.h>
#include "platform/win32_extras.h"
#else
#include "platform/api/types.h"
#include "platform/api/errors.h"
#include "platform/api/sync.h"
#include "platform/api/file.h"
#include "platform/api/process.h"
#include "platform/api/security.h"
#include "platform/api/system.h"
#include "platform/api/thread_pool.h"
#include "platform/api/mailslot.h"
#include "platform/api/crypto.h"
#include "platform/api/native.h"
#endif
