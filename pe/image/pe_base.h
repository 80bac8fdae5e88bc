#pragma once

#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/image/byte_string.h"
#include "pe/image/pe_exception.h"
#include "pe/image/pe_properties.h"
#include "pe/image/pe_structures.h"

namespace pe_image {

using pe_win::image_dos_header;
using pe_win::image_export_directory;
using pe_win::image_import_descriptor;
using pe_win::image_section_header;

// Rounds x up to a multiple of a power of two a, in 32 bits; an alignment of 0 gives 0.
constexpr std::uint32_t align_up(std::uint32_t x, std::uint32_t a) noexcept {
    return (x & (a - 1)) ? (x & ~(a - 1)) + a : x;
}

class file_bytes;

class section {
public:
    section() { std::memset(&header, 0, sizeof(header)); }

    std::string get_name() const;
    std::uint32_t get_aligned_virtual_size(std::uint32_t section_alignment) const noexcept;
    bool empty() const noexcept;
    bool is_broken() const noexcept { return broken; }
    void expand_raw_data(std::uint32_t section_alignment);

    const image_section_header& get_header() const noexcept { return header; }
    const byte_string& get_raw_data() const noexcept { return raw_data; }
    std::uint32_t get_virtual_address() const noexcept { return header.VirtualAddress; }
    std::uint32_t get_virtual_size() const noexcept { return header.VirtualSize; }
    std::uint32_t get_size_of_raw_data() const noexcept { return header.SizeOfRawData; }
    std::uint32_t get_pointer_to_raw_data() const noexcept { return header.PointerToRawData; }
    std::uint32_t get_characteristics() const noexcept { return header.Characteristics; }

    static constexpr std::uint64_t never_grown = ~std::uint64_t{0};

    image_section_header header;
    std::uint64_t old_size = never_grown;
    byte_string raw_data;
    bool broken = false;
};

class pe_base {
public:
    explicit pe_base(const pe_properties& props);
    pe_base(const pe_base&) = delete;
    pe_base& operator=(const pe_base&) = delete;
    ~pe_base();

    // 0 for PE32, 1 for PE32+; leaves the stream where it was.
    static int get_pe_type(std::istream& stream);

    void read_pe(std::istream& stream);
    void read_headers_and_sections(std::istream& stream);

    const image_dos_header& get_dos_header() const noexcept { return dos_header; }
    const std::vector<section>& get_sections() const noexcept { return sections; }
    const pe_properties& get_properties() const noexcept { return *properties; }
    pe_properties& get_properties() noexcept { return *properties; }
    const byte_string& get_headers_data() const noexcept { return headers_data; }
    const byte_string& get_rich_overlay() const noexcept { return rich_overlay; }

    // RVA lookups. They may grow the section they land in (expand_raw_data); nothing else changes.
    section& section_from_rva(std::uint32_t rva) const;
    std::uint32_t section_data_length_from_rva(std::uint32_t rva) const;
    // The bytes from the RVA: headers data or section data, with its logical length.
    struct data_at_rva {
        const byte_string* bytes;
        std::uint64_t offset;
    };
    data_at_rva section_data_from_rva(std::uint32_t rva) const;

    template <typename T>
    T value_from_rva(std::uint32_t rva) const {
        T value;
        copy_from_rva(rva, &value, sizeof(T));
        return value;
    }

    // Reads the NUL-terminated string at an RVA; throws pe_exception(error) when the data there is
    // shorter than 2 bytes or holds no NUL. With a budget, at most *budget bytes are examined
    // (running out fails the same way) and the bytes examined are taken from it.
    std::string string_from_rva(std::uint32_t rva, pe_error error, std::uint64_t* budget = nullptr) const;

    // The whole file in the buffer the image's views share: what the image has not read yet is
    // read now, once. file_buffer::padding zero bytes lie in front of and behind the result.
    // Null when that buffer cannot hold exactly size bytes (no image headers read, over 4 GiB,
    // the file changed size) or a read comes back short; the stream is left in any state then.
    const unsigned char* read_whole_file(std::istream& stream, std::uint64_t size);

private:
    void copy_from_rva(std::uint32_t rva, void* out, std::uint32_t size) const;
    struct reader;

    image_dos_header dos_header;
    byte_string rich_overlay;
    mutable std::vector<section> sections;
    byte_string headers_data;
    std::unique_ptr<pe_properties> properties;
    std::shared_ptr<file_bytes> bytes_;

    // Which section section_from_rva answers, as sorted RVA ranges; rebuilt when the section
    // count or the section alignment differs from when it was built.
    struct rva_range {
        std::uint32_t begin;
        std::uint32_t end;    // exclusive
        std::uint32_t index;  // into sections
    };
    section* find_section(std::uint32_t rva) const;
    mutable std::vector<rva_range> rva_index_;
    mutable std::size_t rva_index_sections_ = ~std::size_t{0};
    mutable std::uint32_t rva_index_alignment_ = 0;
    mutable std::size_t rva_last_hit_ = 0;
};

void read_dos_header(std::istream& stream, image_dos_header& header);
std::int64_t get_stream_size(std::istream& stream);

// Reads a PE32 or PE32+ image. Throws what get_pe_type throws; any later failure yields the image
// as far as it was read and the failure's text in *error_text, which success leaves as it is.
std::shared_ptr<pe_base> LoadPeImage(std::istream& stream, std::optional<std::string>* error_text);

}  // namespace pe_image
