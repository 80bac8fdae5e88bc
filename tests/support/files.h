// Temporary folders and whole-file reads and writes for tests.
#pragma once
#include <filesystem>
#include <string>

namespace test_support {

// TMPDIR, or /tmp when it is not set.
std::string TempRoot();

// A new folder that only this user may enter, below root (TempRoot() when empty, made when
// missing); removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "ostrik-test", const std::string& root = std::string());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of this test process for tag below root: made on first use, removed when the
// process ends.
const std::string& ProcessTempDir(const std::string& tag, const std::string& root = std::string());

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// path in UTF-8 (Windows' narrow paths would be read in the ANSI code page).
std::string ReadFile(const std::string& path);
inline std::string ReadFile(const char* path) { return ReadFile(std::string(path)); }
// Replaces the file's content; false when it could not be written whole.
bool WriteFile(const std::filesystem::path& path, const std::string& bytes);
bool WriteFile(const std::string& path, const std::string& bytes);
inline bool WriteFile(const char* path, const std::string& bytes) { return WriteFile(std::string(path), bytes); }
// Removes the file at a UTF-8 path, if any.
void RemoveFile(const std::string& path);

// A UTF-8 path as the file system functions take it.
std::filesystem::path Utf8Path(const std::string& path);

}  // namespace test_support
