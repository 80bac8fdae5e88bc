// Opening files that outside requests name. A path may name a FIFO, a socket, a device or a
// directory; opening or reading such a thing can wait forever, so only regular files are opened,
// and the open itself never waits for a writer or a device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Opens path for binary reading when it names a regular file. Null otherwise (missing, not a
// regular file, no access); errno then holds the reason (ENOENT when missing, EINVAL when it
// is no regular file).
FILE* OpenRegularFileForReading(const wchar_t* path);

// The size of an open file, in 64 bits on every build; -1 on failure.
int64_t FileSize64(FILE* file);

// A regular file open for reading at given offsets: no shared file position, so a reader that
// jumps about the file costs one system call per read and none per seek. Other processes may
// go on reading and writing the file.
class RegularFileReader {
 public:
  RegularFileReader() = default;
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;
  ~RegularFileReader() { Close(); }

  // Opens path when it names a regular file, under the rules of OpenRegularFileForReading
  // (the open never waits); false, with errno set as there, otherwise.
  bool Open(const wchar_t* path);
  bool IsOpen() const { return native_ != kClosed; }
  void Close();

  // Reads up to n bytes from offset, repeating until n bytes or the end of the file: the count
  // read (short only at the end), or -1 when a read fails.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n);
  // The file's size now; -1 on failure.
  int64_t Size() const;

 private:
  static constexpr intptr_t kClosed = -1;
  static constexpr size_t kLargestRead = size_t{1} << 30;  // what one system read is asked for

  // One read of at most kLargestRead bytes at offset: the count (0 at the end), or -1 with errno
  // set.
  int64_t ReadOnce(uint64_t offset, char* out, size_t n);

  intptr_t native_ = kClosed;  // a descriptor or a handle
};

// Whether c separates a path's folder from its name ("\\" and "/", and a drive's ":" on Windows).
inline bool IsPathSeparator(wchar_t c) {
#ifdef _WIN32
  return c == L'\\' || c == L'/' || c == L':';
#else
  return c == L'\\' || c == L'/';
#endif
}

}  // namespace platform
