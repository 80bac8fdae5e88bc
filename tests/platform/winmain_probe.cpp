// A wWinMain program for the tests: prints how it sees its command line and its version.
#include <cstdio>

#include "platform/text.h"
#include "platform/win32.h"

namespace {

// Splits line as CommandLineToArgvW does and prints each argument as "<tag><index>:<text>" in
// UTF-8, so a test can compare the splitting argument by argument; the array it returns is
// released with LocalFree.
void PrintSplit(const char* tag, LPCWSTR line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  for (int i = 0; i < argc; ++i) std::printf("%s%d:%s\n", tag, i, platform::ToUtf8(argv[i]).c_str());
  LocalFree(argv);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR cmdLine, int) {
  std::printf("tail:%s\n", platform::ToUtf8(cmdLine).c_str());
  PrintSplit("F", GetCommandLineW());
  // The tail is split only when it is not empty, because CommandLineToArgvW given an empty string
  // returns the program's own path instead of no arguments.
  if (*cmdLine) PrintSplit("T", cmdLine);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
  // n equal to MAX_PATH means the path was cut short, so the version block is read only for a path
  // that fit.
  if (n && n < MAX_PATH) {
    DWORD size = GetFileVersionInfoSizeW(path, nullptr);
    std::string block(size, '\0');
    LPVOID value = nullptr;
    UINT len = 0;
    // A size of 0 skips the whole query; len is printed as the string lookup reports it.
    if (size && GetFileVersionInfoW(path, 0, size, block.data()) &&
        VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &len))
      std::printf("version:%s:%u\n", platform::ToUtf8(static_cast<wchar_t*>(value)).c_str(), len);
  }
  // Returns 1 on every path.
  return 1;
}
