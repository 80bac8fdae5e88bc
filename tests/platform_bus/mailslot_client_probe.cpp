// Opens the mailslot named by its argument with CreateFileW and writes "probe" to it, calling no
// mailslot function itself. Exits 0 on success, else with the failing call's error code.
#include <string>

#include "platform/text.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  const std::wstring name = platform::ToWide(argv[1]);
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  DWORD written = 0;
  const BOOL ok = WriteFile(client, "probe", 5, &written, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(client);
  return ok && written == 5 ? 0 : static_cast<int>(error);
}
