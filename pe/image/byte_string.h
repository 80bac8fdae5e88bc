#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pe_image {

// The bytes of a header block or a section: a view into the file bytes that one image shares,
// with a logical length that may run past the stored bytes. Every position from stored_size()
// up to size() reads as 0, so a zero-filled tail costs no memory.
class byte_string {
public:
    byte_string() = default;
    // Owns a private copy (tests and hand-made images).
    explicit byte_string(std::string_view bytes);
    byte_string(std::shared_ptr<const void> owner, const unsigned char* data, std::uint64_t stored,
                std::uint64_t size)
        : owner_(std::move(owner)), data_(data), stored_(stored < size ? stored : size), size_(size) {}

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t length() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Bytes actually held; never more than size().
    std::uint64_t stored_size() const noexcept { return stored_; }
    const unsigned char* stored_data() const noexcept { return data_; }
    std::string_view stored_view() const noexcept {
        return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(stored_)};
    }

    // Precondition: i < size().
    unsigned char operator[](std::uint64_t i) const noexcept { return i < stored_ ? data_[i] : 0; }

    // Growing appends logical zeros; shrinking cuts the stored bytes too.
    void resize(std::uint64_t n) noexcept {
        size_ = n;
        if (stored_ > n) stored_ = n;
    }

    // Copies n bytes from offset into out, zeros past the stored bytes. Precondition: offset + n <= size().
    void copy_out(std::uint64_t offset, void* out, std::size_t n) const noexcept;

    // Finds the first NUL in [offset, offset + n) (n clipped to size()); npos when there is none.
    static constexpr std::uint64_t npos = ~std::uint64_t{0};
    std::uint64_t find_nul(std::uint64_t offset, std::uint64_t n) const noexcept;

    // The logical content as a string; for small strings only (tests, names).
    std::string str() const;

    friend bool operator==(const byte_string& a, const byte_string& b) noexcept;
    friend bool operator==(const byte_string& a, std::string_view b) noexcept;

private:
    std::shared_ptr<const void> owner_;
    const unsigned char* data_ = nullptr;
    std::uint64_t stored_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace pe_image
