#pragma once

#include <cstddef>
#include <cstdint>

namespace pe_image {

// Uninitialised memory for the bytes of one file. Large buffers are mapped so that the kernel can
// back them with huge pages: first-touch page faults, not the copy, bound the load time of a
// large file when every buffer is fresh.
class file_buffer {
public:
    file_buffer() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit file_buffer(std::uint64_t size);
    file_buffer(file_buffer&& other) noexcept : data_(other.data_), mapped_(other.mapped_) {
        other.data_ = nullptr;
        other.mapped_ = 0;
    }
    file_buffer& operator=(file_buffer&& other) noexcept;
    file_buffer(const file_buffer&) = delete;
    file_buffer& operator=(const file_buffer&) = delete;
    ~file_buffer() { release(); }

    unsigned char* data() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void release() noexcept;

    unsigned char* data_ = nullptr;
    std::size_t mapped_ = 0;  // length of the mapping; 0 when the memory came from new[]
};

}  // namespace pe_image
