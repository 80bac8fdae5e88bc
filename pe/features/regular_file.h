// Opening files named by a caller (the host, a command line) for reading. Only regular files
// are opened, and the open never waits: a FIFO with no writer, a socket, a device or a
// directory fails at once, as a missing file does.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

// A read-only stream buffer over the file, or null when path names no regular file or it
// cannot be opened. Other processes may go on reading and writing the file.
std::unique_ptr<std::streambuf> OpenRegularFileForReading(const std::wstring& path);

// Whether path names a regular file (following a symbolic link); never opens it.
bool IsRegularFile(const std::wstring& path);

// Replaces the file at path with exactly these bytes, or leaves no file there: the bytes go
// to a new file beside it, checked and repeated until all are written, and that file is
// renamed over path only when complete. On any failure the new file is removed and so is an
// older regular file at path, so a stale or partial file never reads as success. A directory,
// FIFO, socket or device at path fails at once and stays as it is.
bool ReplaceRegularFile(const std::wstring& path, const void* data, size_t length);

// Removes a regular file (or a link) at path; anything else stays.
void RemoveStaleFile(const std::wstring& path);
