#include "pe/features/regular_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ios>
#include <vector>

#include "platform/regular_file.h"
#include "platform/win32.h"

namespace {

// A read-only stream buffer that reads by offset. The parser seeks between headers, tables and
// sections all the time: here a seek only moves the position (inside the bytes at hand it costs
// nothing), a position query needs no system call, and a large read goes straight into the
// caller's memory.
class OffsetReadBuf : public std::streambuf {
public:
    OffsetReadBuf() : buffer_(kWindow) {}
    bool Open(const std::wstring& path) { return file_.Open(path.c_str()); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const uint64_t at = Position();
        const int64_t got = Read(at, buffer_.data(), buffer_.size());
        start_ = at;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* out, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            const std::streamsize held = egptr() - gptr();
            if (held > 0) {
                const std::streamsize k = std::min(held, n - done);
                std::memcpy(out + done, gptr(), size_t(k));
                gbump(int(k));
                done += k;
                continue;
            }
            const std::streamsize left = n - done;
            if (uint64_t(left) < buffer_.size()) {
                if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
                continue;
            }
            const uint64_t at = Position();
            const int64_t got = Read(at, out + done, size_t(left));
            MoveTo(at + uint64_t(got));
            done += got;
            break;  // all of it, or the file ends there
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        const pos_type failed = pos_type(off_type(-1));
        if (!(which & std::ios_base::in)) return failed;
        int64_t base = 0;
        if (dir == std::ios_base::cur) {
            base = int64_t(Position());
        } else if (dir == std::ios_base::end) {
            base = file_.Size();
            if (base < 0) return failed;
        }
        if (off > 0 ? base > INT64_MAX - off : base + off < 0) return failed;
        MoveTo(uint64_t(base + off));
        return pos_type(off_type(base + off));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    static constexpr size_t kWindow = 64 * 1024;  // a small file in one read

    uint64_t Position() const { return start_ + uint64_t(gptr() - eback()); }

    // Inside the bytes at hand the window stays; elsewhere an empty one stands at the position.
    void MoveTo(uint64_t at) {
        if (at >= start_ && at - start_ <= uint64_t(egptr() - eback())) {
            setg(eback(), eback() + (at - start_), egptr());
        } else {
            start_ = at;
            setg(buffer_.data(), buffer_.data(), buffer_.data());
        }
    }

    // A failed read is a stream error, as the standard file buffer reports it (the stream goes bad).
    int64_t Read(uint64_t at, char* out, size_t n) {
        const int64_t got = file_.ReadAt(at, out, n);
        if (got < 0) throw std::ios_base::failure("error reading the file");
        return got;
    }

    platform::RegularFileReader file_;
    std::vector<char> buffer_;
    uint64_t start_ = 0;  // the file offset of eback()
};

}  // namespace

std::unique_ptr<std::streambuf> OpenRegularFileForReading(const std::wstring& path) {
    auto buf = std::make_unique<OffsetReadBuf>();
    if (!buf->Open(path)) return nullptr;
    return buf;
}

namespace {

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

bool IsPlainFile(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

void RemoveStaleFile(const platform::Folder& folder, const std::wstring& name) {
    if (IsPlainFile(folder.Attributes(name))) folder.Remove(name);
}

bool ReplaceRegularFile(const platform::Folder& folder, const std::wstring& name, const void* data, size_t length) {
    if (name.empty()) return false;
    const DWORD existing = folder.Attributes(name);
    if (existing != INVALID_FILE_ATTRIBUTES && !IsPlainFile(existing)) return false;

    // A short name of its own beside the target, so the rename stays in one folder and on one volume.
    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t text[64];
        std::swprintf(text, sizeof text / sizeof *text, L".ostrik-%lx-%x-%llx.tmp",
                      (unsigned long)GetCurrentProcessId(), g_tempCounter.fetch_add(1),
                      (unsigned long long)GetTickCount64());
        temp = text;
        file = folder.OpenFile(temp, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    bool ok = false;
    if (file != INVALID_HANDLE_VALUE) {
        ok = WriteAll(file, data, length);
        ok = CloseHandle(file) && ok;
        ok = ok && folder.Rename(temp, name, true);
        if (!ok) folder.Remove(temp);
    }
    if (!ok) RemoveStaleFile(folder, name);
    return ok;
}

bool ReplaceRegularFile(const std::wstring& path, const void* data, size_t length) {
    platform::Folder folder;
    std::wstring name;
    if (path.empty() || folder.Open(path, false, &name) != 0) return false;
    return ReplaceRegularFile(folder, name, data, length);
}
