#include "pe/features/regular_file.h"

#include <algorithm>
#include <ext/stdio_filebuf.h>

#include "platform/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include "platform/win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using FdBuf = __gnu_cxx::stdio_filebuf<char>;

std::unique_ptr<std::streambuf> BufferOver(int fd) {
    auto buf = std::make_unique<FdBuf>(fd, std::ios::in | std::ios::binary);
    if (!buf->is_open()) return nullptr;  // the buffer closed nothing it did not open
    return buf;
}

}  // namespace

#ifdef _WIN32

std::string NativePath(const std::wstring& path) { return platform::ToUtf8(path); }

std::unique_ptr<std::streambuf> OpenRegularFileForReading(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    // Pipes, consoles and volumes are no files to measure.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    auto buf = BufferOver(fd);
    if (!buf) _close(fd);
    return buf;
}

#else

std::string NativePath(const std::wstring& path) {
    std::wstring unixPath = path;
    std::replace(unixPath.begin(), unixPath.end(), L'\\', L'/');
    return platform::ToUtf8(unixPath);
}

std::unique_ptr<std::streambuf> OpenRegularFileForReading(const std::wstring& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is then taken
    // from the descriptor itself, so a file swapped in after a check cannot slip through.
    int fd;
    do {
        fd = open(NativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    auto buf = BufferOver(fd);
    if (!buf) close(fd);
    return buf;
}

#endif
