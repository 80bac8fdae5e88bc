// The system message table: English texts for the error codes the layer produces.
#include <algorithm>
#include <string_view>

#include "platform/posix/internal/object.h"

using namespace platform::posix;

namespace {

// One row of the table: a Win32 error code and its text, which has no trailing line break;
// FormatMessageW adds that when needed.
struct Message {
  DWORD code;
  const wchar_t* text;
};

// Sorted by code.
constexpr Message kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {17, L"The system cannot move the file to a different disk drive."},
    {18, L"There are no more files."},
    {24, L"The program issued a command but the command length is incorrect."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {111, L"The file name is too long."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {121, L"The semaphore timeout period has expired."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {231, L"All pipe instances are busy."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, L"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, L"Attempt to access invalid address."},
    {534, L"Arithmetic result exceeded 32 bits."},
    {535, L"There is a process on other end of the pipe."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1004, L"Invalid flags."},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1305, L"The revision level is unknown."},
    {1307, L"This security ID may not be assigned as the owner of this object."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1336, L"The access control list (ACL) structure is invalid."},
    {1337, L"The security ID structure is invalid."},
    {1338, L"The security descriptor structure is invalid."},
    {1344, L"No more memory is available for security information updates."},
    {1350, L"Unable to perform a security operation on an object that has no associated security."},
    {1359, L"An internal error occurred."},
    {1450, L"Insufficient system resources exist to complete the requested service."},
    {1460, L"This operation returned because the timeout period expired."},
    {1921, L"The name of the file cannot be resolved by the system."},
};

// Binary search over kMessages, so it only works while the table stays sorted by code. lower_bound
// gives the first entry whose code is not below the one asked for; asking for 7 lands on 8, the
// codes differ, and the result is null.
const wchar_t* Lookup(DWORD code) {
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Message& m, DWORD c) { return m.code < c; });
  return it != std::end(kMessages) && it->code == code ? it->text : nullptr;
}

}  // namespace

// Only system messages are served: the source, language and argument list are ignored, and a call
// asking for a string or module source, or one without FROM_SYSTEM or without a buffer, fails with
// ERROR_INVALID_PARAMETER.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const wchar_t* text = Lookup(id);
  // A code missing from the table gets ERROR_MR_MID_NOT_FOUND, the code whose own text is in the
  // table as 317.
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  std::wstring message = text;
  // Only entry 317 holds inserts; with FORMAT_MESSAGE_IGNORE_INSERTS it is returned with its %1
  // and %2 left as written.
  if (message.find(L'%') != std::wstring::npos && !(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
    // Inserts need arguments, which this table never takes.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Windows' texts end in a line break, which a maximum width of 0xFF drops.
  if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) message += L"\r\n";
  // Here buffer actually points to an LPWSTR that receives the new block, and size is the minimum
  // number of characters to allocate. A 32-character text with its "\r\n" needs 33 with the
  // terminator, so size 100 allocates 100 and size 0 allocates 33. The block comes from
  // LocalAlloc, so LocalFree releases it.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    size_t chars = std::max<size_t>(message.size() + 1, size);
    auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, chars * sizeof(wchar_t)));
    if (!block) {
      *reinterpret_cast<LPWSTR*>(buffer) = nullptr;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::copy(message.begin(), message.end(), block);
    block[message.size()] = 0;
    *reinterpret_cast<LPWSTR*>(buffer) = block;
  } else {
    // size counts characters including the terminator: a 32-character text needs a size of at
    // least 33, and a size of exactly 32 fails.
    if (size <= message.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::copy(message.begin(), message.end(), buffer);
    buffer[message.size()] = 0;
  }
  // The count excludes the terminating zero, in both the allocated and the caller-buffer case.
  return static_cast<DWORD>(message.size());
}
