// The entry point of a tool whose Main takes its arguments as UTF-8 on every platform: on
// Windows a narrow main gets them in the ANSI code page, which cannot hold every name or path.
// Included once, by the file that defines Main.
#pragma once
#include <string>
#include <vector>

#include "platform/text.h"

int Main(int argc, char** argv);

#ifdef _WIN32
int wmain(int argc, wchar_t** wide) {
  std::vector<std::string> utf8;
  for (int i = 0; i < argc; ++i) utf8.push_back(platform::ToUtf8(wide[i]));
  std::vector<char*> argv;
  for (std::string& arg : utf8) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return Main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
