// main() for programs that define wWinMain: hands over the command-line tail that Windows would,
// rebuilt from argv by the Windows quoting rules.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/posix/internal/process.h"
#include "platform/text.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
  // Windows has no SIGPIPE: a write to a closed peer fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  std::wstring tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail.push_back(L' ');
    tail += platform::posix::QuoteArgument(platform::ToWide(argv[i]));
  }
  static std::wstring commandTail;
  commandTail = tail;
  return wWinMain(GetModuleHandleW(nullptr), nullptr, commandTail.data(), SW_SHOWDEFAULT);
}
