/*
 * Provides temporary folders and whole-file reads and writes for tests. TempDir makes a fresh
 * folder below TMPDIR, the system temporary folder or /tmp, and removes it with all its content
 * when destroyed. ProcessTempDir keeps one such folder per tag and root for the life of the
 * process. The overloads that take string paths treat them as UTF-8 and convert them through
 * Utf8Path before touching the file system.
 */
#include "tests/support/files.h"

#include "platform/text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace test_support {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir && *dir) return dir;
#ifdef _WIN32
  std::error_code error;
  const fs::path system = fs::temp_directory_path(error);
  if (!error) return system.string();
#endif
  return "/tmp";
}

TempDir::TempDir(const std::string& tag, const std::string& root) {
  const std::string base = root.empty() ? TempRoot() : root;
  std::error_code ignored;
  // Errors are ignored here. A root that cannot be made shows up later as an empty path_.
  fs::create_directories(base, ignored);
#ifdef _WIN32
  std::random_device seed;
  std::mt19937_64 random(seed());
  // A random name is tried up to 100 times. create_directory returns false when the name already
  // exists, so an existing folder is never taken over.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::string candidate = base + "/" + tag + "-" + std::to_string(random());
    std::error_code error;
    if (fs::create_directory(candidate, error)) path_ = candidate;
  }
#else
  // mkdtemp: a name nobody can have planted, mode 0700, so another user reaches nothing inside.
  std::string pattern = base + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in pattern's own buffer, which then holds the folder's name.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have taken its own rights away to see a failure; give them back to clean up.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // Removal errors are ignored, so a folder that cannot be removed stays behind without failing
  // the test.
  fs::remove_all(path_, ignored);
}

const std::string& ProcessTempDir(const std::string& tag, const std::string& root) {
  // Destroyed, and so removed, when the process ends normally.
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<TempDir>> folders;
  std::lock_guard<std::mutex> guard(lock);
  // operator[] creates an empty slot on first use. A TempDir that failed keeps its empty path, and
  // that empty path is returned on every later call.
  std::unique_ptr<TempDir>& folder = folders[{tag, root}];
  if (!folder) folder = std::make_unique<TempDir>(tag, root);
  return folder->path();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream state after close covers failures of both the write and the close.
  return static_cast<bool>(out);
}

fs::path Utf8Path(const std::string& path) {
#ifdef _WIN32
  return fs::path(platform::ToWide(path));
#else
  return fs::path(path);
#endif
}

std::string ReadFile(const std::string& path) { return ReadFile(Utf8Path(path)); }

bool WriteFile(const std::string& path, const std::string& bytes) { return WriteFile(Utf8Path(path), bytes); }

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(Utf8Path(path), ignored);
}

}  // namespace test_support
