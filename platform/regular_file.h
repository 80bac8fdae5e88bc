// Opening files that outside requests name. A path may name a FIFO, a socket, a device or a
// directory; opening or reading such a thing can wait forever, so only regular files are opened,
// and the open itself never waits for a writer or a device.
#pragma once
#include <cstdint>
#include <cstdio>

namespace platform {

// Opens path for binary reading when it names a regular file. Null otherwise (missing, not a
// regular file, no access); errno then holds the reason (ENOENT when missing, EINVAL when it
// is no regular file).
FILE* OpenRegularFileForReading(const wchar_t* path);

// The size of an open file, in 64 bits on every build; -1 on failure.
int64_t FileSize64(FILE* file);

}  // namespace platform
