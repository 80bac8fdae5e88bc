// The Win32 subset that the worker calls. On Windows this is the real SDK; on Linux the
// platform layer declares the same names and implements them on POSIX.
#pragma once

#ifdef _WIN32
// ntstatus.h has the full NTSTATUS table; windows.h would define a clashing subset.
#define WIN32_NO_STATUS
#include <winsock2.h>
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>
#include <bcrypt.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <shellapi.h>
#include <winver.h>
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
