#include "pe/features/regular_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <ext/stdio_filebuf.h>

#include "platform/text.h"

#include "platform/win32.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

namespace {

// Attributes of what path names: INVALID_FILE_ATTRIBUTES when there is nothing.
bool IsPlainFile(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The folder part of path, separator included; empty for a bare name.
std::wstring FolderOf(const std::wstring& path) {
#ifdef _WIN32
    const size_t at = path.find_last_of(L"\\/:");
#else
    const size_t at = path.find_last_of(L"\\/");
#endif
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

bool WriteAll(HANDLE file, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length != 0) {
        const DWORD chunk = DWORD(std::min<size_t>(length, size_t(1) << 30));
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0 || written > chunk) return false;
        p += written;
        length -= written;
    }
    return true;
}

std::atomic<unsigned> g_tempCounter{0};

}  // namespace

bool IsRegularFile(const std::wstring& path) { return IsPlainFile(GetFileAttributesW(path.c_str())); }

void RemoveStaleFile(const std::wstring& path) {
    if (IsRegularFile(path)) DeleteFileW(path.c_str());
}

bool ReplaceRegularFile(const std::wstring& path, const void* data, size_t length) {
    if (path.empty()) return false;
    const DWORD existing = GetFileAttributesW(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && !IsPlainFile(existing)) return false;

    // A short name of its own in the target's folder, so the rename stays on one volume.
    const std::wstring folder = FolderOf(path);
    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t name[64];
        std::swprintf(name, sizeof name / sizeof *name, L".ostrik-%lx-%x-%llx.tmp", (unsigned long)GetCurrentProcessId(),
                      g_tempCounter.fetch_add(1), (unsigned long long)GetTickCount64());
        temp = folder + name;
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    bool ok = false;
    if (file != INVALID_HANDLE_VALUE) {
        ok = WriteAll(file, data, length);
        ok = CloseHandle(file) && ok;
        ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (!ok) DeleteFileW(temp.c_str());
    }
    if (!ok) RemoveStaleFile(path);
    return ok;
}
