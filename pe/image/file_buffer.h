#pragma once

#include <cstddef>
#include <cstdint>

namespace pe_image {

// Memory for the bytes of one file, with zero bytes in front of and behind them so that a scan
// may read a little past either end of the file. The bytes themselves start uninitialised.
// Each thread keeps the last buffer it released, up to keep_limit bytes, for its next file, so
// that reading small file after small file does not fault in fresh memory every time. Larger
// buffers are mapped (the kernel can back them with huge pages) and given back whole when
// released: threads that dump or evaluate large files at once hold that memory only meanwhile.
class file_buffer {
public:
    static constexpr std::size_t padding = 64;
    static constexpr std::uint64_t keep_limit = std::uint64_t{4} << 20;

    file_buffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit file_buffer(std::uint64_t size);
    file_buffer(file_buffer&& other) noexcept : data_(other.data_), total_(other.total_), mapped_(other.mapped_) {
        other.data_ = nullptr;
        other.total_ = 0;
        other.mapped_ = false;
    }
    file_buffer& operator=(file_buffer&& other) noexcept;
    file_buffer(const file_buffer&) = delete;
    file_buffer& operator=(const file_buffer&) = delete;
    ~file_buffer() { release(); }

    // padding zero bytes before data() and behind data() + size.
    unsigned char* data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void release() noexcept;

    unsigned char* data_ = nullptr;
    std::size_t total_ = 0;  // the whole block, padding included
    bool mapped_ = false;    // from VirtualAlloc rather than new[]
};

}  // namespace pe_image
