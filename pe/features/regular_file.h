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

// The path as the C library and the kernel take it (UTF-8, either slash separating).
std::string NativePath(const std::wstring& path);
