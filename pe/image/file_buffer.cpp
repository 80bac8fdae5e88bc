#include "pe/image/file_buffer.h"

#include <new>

#include "platform/win32.h"

namespace pe_image {

namespace {

// Below this the allocator hands back blocks it recycles itself, which are mostly already backed;
// from here on it maps fresh memory for every block anyway, and whole pages from the system
// (huge pages where it has them) fault in far faster.
constexpr std::uint64_t map_threshold = std::uint64_t{32} << 20;

}  // namespace

file_buffer::file_buffer(std::uint64_t size) {
    if (size >= map_threshold) {
        if (size > SIZE_MAX) throw std::bad_alloc();
        void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(p);
        mapped_ = static_cast<std::size_t>(size);
        return;
    }
    data_ = new unsigned char[static_cast<std::size_t>(size)];
}

void file_buffer::release() noexcept {
    if (mapped_) VirtualFree(data_, 0, MEM_RELEASE);
    else delete[] data_;
    data_ = nullptr;
    mapped_ = 0;
}

file_buffer& file_buffer::operator=(file_buffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.mapped_ = 0;
    }
    return *this;
}

}  // namespace pe_image
