// Shared helpers of the model holder tests: the generated definitions, a scratch folder and
// the log file that the holders write to.
#pragma once

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "platform/text.h"

namespace mltest {

inline std::filesystem::path ModelDir() { return OSTRIK_ML_TEST_MODELS; }
inline std::wstring Wide(const std::filesystem::path& p) { return platform::ToWide(p.string()); }
inline std::wstring Base(const std::string& name) { return Wide(ModelDir() / name); }

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteBytes(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  WriteBytes(path, text.data(), text.size());
}
inline std::vector<float> ReadFloats(const std::filesystem::path& path) {
  std::vector<unsigned char> bytes = ReadBytes(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Copies over an existing file. MinGW's copy_file with overwrite_existing throws "File exists"
// when the destination is there, so the destination goes first.
inline void CopyOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove(to);
  std::filesystem::copy_file(from, to);
}

// A scratch folder per test binary, emptied at start.
inline std::filesystem::path Scratch() {
  static const std::filesystem::path dir = [] {
    // ctest runs every test in a process of its own, several at once: each needs its own folder.
    std::filesystem::path d = std::filesystem::path(OSTRIK_ML_TEST_SCRATCH) / std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Reads what the holders logged since the last Take().
class LogReader {
 public:
  static LogReader& Instance() {
    static LogReader reader;
    return reader;
  }
  std::string Take() {
    std::vector<unsigned char> all = ReadBytes(path);
    std::string text(all.begin() + static_cast<std::ptrdiff_t>(std::min(offset, all.size())), all.end());
    offset = all.size();
    return text;
  }

 private:
  LogReader() : path(Scratch() / "holders.log") {
    Logger::GetInstance().SetDefaultLogFile(Wide(path).c_str());
    Take();
  }
  std::filesystem::path path;
  size_t offset = 0;
};

inline std::string TakeLog() { return LogReader::Instance().Take(); }

inline float Sigmoid(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

}  // namespace mltest
