// The version record that ostrik_add_version_info links into an executable, in an ELF section
// of its own, where GetFileVersionInfoW finds it by name in the file.
#pragma once
#include <cstdint>

namespace platform::posix {

inline constexpr char kVersionSection[] = ".ostrik_version";
inline constexpr char kVersionMagic[16] = "OSTRIK-VERSION1";

struct VersionRecord {
  char magic[16];
  uint16_t version[4];        // major, minor, patch, build
  char fileVersion[32];       // the version text, NUL-terminated
  char productName[32];
};

}  // namespace platform::posix
