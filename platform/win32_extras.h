// Windows-only additions to the SDK headers (string and formatting helpers live in platform/text.h).
#pragma once

#ifdef _WIN32
// ntdll exports RtlGetVersion, but MinGW's headers do not declare it.
extern "C" __declspec(dllimport) NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
#endif
