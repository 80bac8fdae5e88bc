/*
 * Implements the out-of-line members of byte_string: building one that owns a private copy,
 * copying out, searching for NUL, converting to a string and comparing. Each treats positions from
 * stored_ up to size_ as zero bytes.
 */
#include "pe/image/byte_string.h"

#include <algorithm>
#include <cstring>

namespace pe_image {

// data_ points into the shared string. Moving the pointer into owner_ leaves the string where it
// is, so data_ stays valid.
byte_string::byte_string(std::string_view bytes) {
    auto copy = std::make_shared<std::string>(bytes);
    data_ = reinterpret_cast<const unsigned char*>(copy->data());
    stored_ = size_ = copy->size();
    owner_ = std::move(copy);
}

void byte_string::copy_out(std::uint64_t offset, void* out, std::size_t n) const noexcept {
    auto* dst = static_cast<unsigned char*>(out);
    std::size_t from_stored = 0;
    // Example: stored_ 10, offset 8, n 5 copies 2 held bytes and zero-fills 3.
    if (offset < stored_) from_stored = static_cast<std::size_t>(std::min<std::uint64_t>(n, stored_ - offset));
    if (from_stored) std::memcpy(dst, data_ + offset, from_stored);
    if (from_stored < n) std::memset(dst + from_stored, 0, n - from_stored);
}

std::uint64_t byte_string::find_nul(std::uint64_t offset, std::uint64_t n) const noexcept {
    if (offset >= size_) return npos;
    // The inner min keeps offset + n from overflowing when n is huge.
    const std::uint64_t end = std::min(size_, offset + std::min(n, size_ - offset));
    if (offset < stored_) {
        const std::uint64_t stored_end = std::min(end, stored_);
        const void* hit = std::memchr(data_ + offset, 0, static_cast<std::size_t>(stored_end - offset));
        if (hit) return static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - data_);
        // If the search reaches the zero tail without a hit, the tail's first position is the NUL.
        return stored_end < end ? stored_end : npos;
    }
    return offset < end ? offset : npos;
}

std::string byte_string::str() const {
    std::string out(stored_view());
    out.resize(static_cast<std::size_t>(size_), '\0');
    return out;
}

bool operator==(const byte_string& a, const byte_string& b) noexcept {
    if (a.size_ != b.size_) return false;
    const std::uint64_t common = std::min(a.stored_, b.stored_);
    if (common && std::memcmp(a.data_, b.data_, static_cast<std::size_t>(common)) != 0) return false;
    // Past the common stored length, the longer side's held bytes must be zero to match the
    // other's logical zeros.
    const byte_string& longer = a.stored_ > b.stored_ ? a : b;
    for (std::uint64_t i = common; i < longer.stored_; ++i)
        if (longer.data_[i] != 0) return false;
    return true;
}

bool operator==(const byte_string& a, std::string_view b) noexcept {
    if (a.size_ != b.size()) return false;
    if (a.stored_ && std::memcmp(a.data_, b.data(), static_cast<std::size_t>(a.stored_)) != 0) return false;
    for (std::size_t i = static_cast<std::size_t>(a.stored_); i < b.size(); ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace pe_image
