// Writes the files that the worker tests score into a folder, for a check outside these tests
// (tests/wine compares the Windows worker with the Linux one on them): one line per file,
// "<class>\t<path>", in the tests' order; a missing file is listed and not written.
#include <cstdio>
#include <filesystem>
#include <string>

#include "worker_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: worker_fixtures FOLDER\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = argv[1];
  std::error_code error;
  fs::create_directories(out, error);
  int n = 0;
  for (const worker_test::Fixture& fixture : worker_test::LoadFixtures()) {
    const fs::path from = fixture.path;
    const fs::path to = out / (std::to_string(n++) + "-" + from.filename().string());
    if (fs::exists(from, error) && !fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
      std::fprintf(stderr, "worker_fixtures: cannot write %s\n", to.string().c_str());
      return 1;
    }
    std::printf("%s\t%s\n", fixture.cls, to.string().c_str());
  }
  return 0;
}
