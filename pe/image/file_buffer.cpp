#include "pe/image/file_buffer.h"

#include <cstring>
#include <new>

#include "platform/win32.h"

namespace pe_image {

namespace {

// What a thread may keep comes from the allocator, which recycles blocks that are mostly backed
// already; anything larger is mapped, so that it goes back to the system when released, and
// whole pages from it (huge pages where it has them) fault in far faster.
constexpr std::uint64_t map_threshold = file_buffer::keep_limit + 2 * file_buffer::padding;

void free_block(unsigned char* base, bool mapped) noexcept {
    if (mapped) VirtualFree(base, 0, MEM_RELEASE);
    else delete[] base;
}

struct spare_block {
    unsigned char* base = nullptr;
    std::size_t total = 0;
    bool mapped = false;
    ~spare_block() {
        if (base) free_block(base, mapped);
    }
};

thread_local spare_block t_spare;

}  // namespace

file_buffer::file_buffer(std::uint64_t size) {
    if (size > SIZE_MAX - 2 * padding) throw std::bad_alloc();
    const std::size_t total = static_cast<std::size_t>(size) + 2 * padding;
    unsigned char* base = nullptr;
    if (t_spare.base != nullptr && t_spare.total >= total) {
        base = t_spare.base;
        total_ = t_spare.total;
        mapped_ = t_spare.mapped;
        t_spare = spare_block{};
    } else if (total > map_threshold) {
        void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(total), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (p == nullptr) throw std::bad_alloc();
        base = static_cast<unsigned char*>(p);
        total_ = total;
        mapped_ = true;
    } else {
        base = new unsigned char[total];
        total_ = total;
        mapped_ = false;
    }
    std::memset(base, 0, padding);
    std::memset(base + padding + size, 0, padding);
    data_ = base + padding;
}

void file_buffer::release() noexcept {
    if (data_ == nullptr) return;
    unsigned char* base = data_ - padding;
    data_ = nullptr;
    // The larger block is the one worth keeping.
    if (total_ <= keep_limit + 2 * padding && (t_spare.base == nullptr || t_spare.total < total_)) {
        if (t_spare.base) free_block(t_spare.base, t_spare.mapped);
        t_spare.base = base;
        t_spare.total = total_;
        t_spare.mapped = mapped_;
    } else {
        free_block(base, mapped_);
    }
    total_ = 0;
    mapped_ = false;
}

file_buffer& file_buffer::operator=(file_buffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        total_ = other.total_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.total_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

}  // namespace pe_image
