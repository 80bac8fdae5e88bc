// Opening files named by a caller (the host, a command line) for reading. Only regular files
// are opened, and the open never waits: a FIFO with no writer, a socket, a device or a
// directory fails at once, as a missing file does.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

#include "platform/own_file.h"

// A read-only stream buffer over the file, or null when path names no regular file or it
// cannot be opened. Other processes may go on reading and writing the file.
std::unique_ptr<std::streambuf> OpenRegularFileForReading(const std::wstring& path);

// Replaces the entry name of folder with exactly these bytes, or leaves no file there: the
// bytes go to a new file beside it, checked and repeated until all are written, and that file
// is renamed over the entry only when complete. On any failure the new file is removed and so
// is an older regular file (or a link) of that name, so a stale or partial file never reads as
// success. A directory, FIFO, socket or device there fails at once and stays as it is.
bool ReplaceRegularFile(const platform::Folder& folder, const std::wstring& name, const void* data, size_t length);
// The same at path, in the folder found for it (platform::Folder); false, writing nothing, when
// that folder cannot be had.
bool ReplaceRegularFile(const std::wstring& path, const void* data, size_t length);

// Removes a regular file (or a link) of that name in folder; anything else stays.
void RemoveStaleFile(const platform::Folder& folder, const std::wstring& name);

// Whether the attributes are those of a file that may be replaced: no directory or device.
bool IsPlainFile(DWORD attributes);
