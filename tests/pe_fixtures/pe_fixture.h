#pragma once

// Builds PE32 and PE32+ files in memory for tests: a valid layout by default, with every header
// value, section, directory and table open to change before or after the layout is made.

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pe_fixtures {

enum class pe_kind { pe32, pe32_plus };

// Section characteristics often wanted.
inline constexpr std::uint32_t scn_code = 0x00000020;
inline constexpr std::uint32_t scn_initialized_data = 0x00000040;
inline constexpr std::uint32_t scn_mem_execute = 0x20000000;
inline constexpr std::uint32_t scn_mem_read = 0x40000000;
inline constexpr std::uint32_t scn_mem_write = 0x80000000;
inline constexpr std::uint32_t scn_text = scn_code | scn_mem_execute | scn_mem_read;
inline constexpr std::uint32_t scn_data = scn_initialized_data | scn_mem_read | scn_mem_write;
inline constexpr std::uint32_t scn_rdata = scn_initialized_data | scn_mem_read;

struct section_spec {
    std::string name;                 // up to 8 bytes; longer is cut
    std::string data;                 // file bytes of the section
    std::uint32_t characteristics = scn_rdata;
    // Left empty, the layout decides: virtual size = data size (at least 1), addresses follow the
    // previous section aligned, raw size = data size aligned to the file alignment, raw pointer next
    // in the file. Set, the value is written as given (broken, overlapping, out-of-file sections).
    std::optional<std::uint32_t> virtual_size;
    std::optional<std::uint32_t> virtual_address;
    std::optional<std::uint32_t> size_of_raw_data;
    std::optional<std::uint32_t> pointer_to_raw_data;
};

struct import_function_spec {
    std::string name;                 // used when by_ordinal is false
    std::uint16_t hint = 0;
    bool by_ordinal = false;
    std::uint16_t ordinal = 0;
    std::uint64_t bound_address = 0;  // address table entry of a bound library (0: same as lookup entry)
};
inline import_function_spec by_name(std::string name, std::uint16_t hint = 0) {
    import_function_spec f;
    f.name = std::move(name);
    f.hint = hint;
    return f;
}
inline import_function_spec by_ordinal(std::uint16_t ordinal) {
    import_function_spec f;
    f.by_ordinal = true;
    f.ordinal = ordinal;
    return f;
}

struct import_library_spec {
    std::string name;
    std::vector<import_function_spec> functions;
    std::uint32_t timestamp = 0;      // 0xFFFFFFFF for a bound library
    bool bound = false;               // the address table holds bound_address values
    bool no_lookup_table = false;     // OriginalFirstThunk 0: names come from the address table
};

struct export_function_spec {
    std::uint32_t rva = 0;            // 0 with no forwarder: an empty slot of the function table
    std::string name;                 // empty: exported by ordinal only
    std::string forwarder;            // "LIB.Function": the entry points into the directory at this text
};

struct export_spec {
    std::string dll_name = "fixture.dll";
    std::uint32_t base = 1;
    std::uint32_t characteristics = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t major_version = 0;
    std::uint16_t minor_version = 0;
    std::vector<export_function_spec> functions;  // function table order
    // Name table in order, each name with the function index it refers to. Left empty, the named
    // functions are listed in function-table order.
    std::vector<std::pair<std::string, std::uint16_t>> names;
};

// A laid-out file: its bytes plus where things landed, with helpers to change them afterwards.
struct pe_file {
    std::string bytes;
    pe_kind kind = pe_kind::pe32_plus;
    std::uint32_t nt_offset = 0;             // e_lfanew
    std::uint32_t optional_header_offset = 0;
    std::uint32_t data_directory_offset = 0;
    std::uint32_t section_table_offset = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    struct placed_section {
        std::uint32_t virtual_address, virtual_size, pointer_to_raw_data, size_of_raw_data;
    };
    std::vector<placed_section> sections;    // as written in the table
    std::uint32_t import_directory_rva = 0;  // 0 when there are no imports
    std::uint32_t import_directory_size = 0;
    std::vector<std::uint32_t> import_descriptor_rvas;
    std::vector<std::uint32_t> iat_rvas;     // FirstThunk per library
    std::vector<std::uint32_t> lookup_rvas;  // OriginalFirstThunk per library
    std::uint32_t export_directory_rva = 0;
    std::uint32_t export_directory_size = 0;
    std::uint32_t export_functions_rva = 0, export_names_rva = 0, export_ordinals_rva = 0;

    // Raw access at file offsets; writes past the end grow the file with zeros.
    void put8(std::uint64_t offset, std::uint8_t v);
    void put16(std::uint64_t offset, std::uint16_t v);
    void put32(std::uint64_t offset, std::uint32_t v);
    void put64(std::uint64_t offset, std::uint64_t v);
    void put_bytes(std::uint64_t offset, const std::string& data);
    std::uint16_t get16(std::uint64_t offset) const;
    std::uint32_t get32(std::uint64_t offset) const;
    std::uint64_t get64(std::uint64_t offset) const;

    // File offset of an RVA inside a section's file data (by the layout); throws when it has none.
    std::uint64_t offset_of_rva(std::uint32_t rva) const;
    void put16_at_rva(std::uint32_t rva, std::uint16_t v) { put16(offset_of_rva(rva), v); }
    void put32_at_rva(std::uint32_t rva, std::uint32_t v) { put32(offset_of_rva(rva), v); }
    void put64_at_rva(std::uint32_t rva, std::uint64_t v) { put64(offset_of_rva(rva), v); }

    // Header fields by name: offsets inside the NT headers for this kind.
    enum class field {
        signature, machine, number_of_sections, time_date_stamp, pointer_to_symbol_table, number_of_symbols,
        size_of_optional_header, characteristics, magic, major_linker_version, minor_linker_version,
        size_of_code, address_of_entry_point, base_of_code, image_base, section_alignment, file_alignment,
        major_os_version, minor_os_version, major_image_version, minor_image_version, major_subsystem_version,
        minor_subsystem_version, size_of_image, size_of_headers, checksum, subsystem, dll_characteristics,
        size_of_stack_reserve, size_of_stack_commit, size_of_heap_reserve, size_of_heap_commit,
        number_of_rva_and_sizes,
    };
    std::uint64_t offset_of(field f) const;
    void set(field f, std::uint64_t value);  // written with the field's width
    std::uint64_t get(field f) const;
    void set_e_lfanew(std::int32_t value) { put32(60, static_cast<std::uint32_t>(value)); }
    void set_directory(std::uint32_t id, std::uint32_t rva, std::uint32_t size);

    // Section table entries (index into the table, also past the written ones).
    enum class section_field {
        virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data, characteristics,
    };
    std::uint64_t section_header_offset(std::uint32_t index) const { return section_table_offset + 40ull * index; }
    void set_section(std::uint32_t index, section_field f, std::uint32_t value);
    void set_section_name(std::uint32_t index, const std::string& name);  // up to 8 bytes, NUL-padded

    // Cut points, one per reader stage: the file cut at each makes that stage fail.
    enum class cut {
        inside_dos_header,        // dos_header_unreadable (LoadPeImage throws)
        inside_nt_headers,        // nt_headers_unreadable (LoadPeImage throws: the type probe fails)
        inside_data_directories,  // data_directories_unreadable
        inside_section_table,     // section_header_unreadable (inside the last section header)
        inside_last_section,      // section_address_or_size_incorrect for the last section (kept, broken)
    };
    std::uint64_t offset_of_cut(cut c) const;
    pe_file truncated(std::uint64_t size) const;
    pe_file cut_at(cut c) const { return truncated(offset_of_cut(c)); }

    std::istringstream stream() const { return std::istringstream(bytes, std::ios::in | std::ios::binary); }
    // Writes the bytes to a new file under the system's temporary folder and returns its path.
    std::string write_temp(const std::string& file_name) const;
};

// Makes a valid image: by default an executable with one ".text" section, no imports or exports.
class pe_builder {
public:
    explicit pe_builder(pe_kind kind = pe_kind::pe32_plus);

    pe_builder& section_alignment(std::uint32_t v) { section_alignment_ = v; return *this; }
    pe_builder& file_alignment(std::uint32_t v) { file_alignment_ = v; return *this; }
    pe_builder& image_base(std::uint64_t v) { image_base_ = v; return *this; }
    pe_builder& entry_point(std::uint32_t rva) { entry_point_ = rva; return *this; }  // default: first section
    pe_builder& dll(bool v = true) { dll_ = v; return *this; }
    pe_builder& number_of_rva_and_sizes(std::uint32_t v) { number_of_rva_and_sizes_ = v; return *this; }
    pe_builder& dos_stub(std::string bytes) { dos_stub_ = std::move(bytes); return *this; }  // between the DOS and NT headers
    pe_builder& size_of_optional_header(std::uint16_t v) { size_of_optional_header_ = v; return *this; }
    pe_builder& size_of_headers(std::uint32_t v) { size_of_headers_ = v; return *this; }   // default: layout
    pe_builder& size_of_image(std::uint32_t v) { size_of_image_ = v; return *this; }       // default: layout
    pe_builder& overlay(std::string bytes) { overlay_ = std::move(bytes); return *this; }  // after the last section

    // Sections in table order. Without any, one ".text" section of 16 bytes is made.
    pe_builder& add_section(section_spec s) { sections_.push_back(std::move(s)); return *this; }
    pe_builder& add_section(std::string name, std::string data, std::uint32_t characteristics = scn_rdata);

    // Imports and exports go into sections ".idata" and ".edata" appended after the given ones.
    pe_builder& add_import(import_library_spec library) { imports_.push_back(std::move(library)); return *this; }
    pe_builder& exports(export_spec e) { exports_ = std::move(e); return *this; }
    // Any directory entry, applied after the generated ones.
    pe_builder& directory(std::uint32_t id, std::uint32_t rva, std::uint32_t size);

    pe_file build() const;

private:
    pe_kind kind_;
    std::uint32_t section_alignment_ = 0x1000;
    std::uint32_t file_alignment_ = 0x200;
    std::uint64_t image_base_;
    std::optional<std::uint32_t> entry_point_;
    bool dll_ = false;
    std::uint32_t number_of_rva_and_sizes_ = 16;
    std::string dos_stub_;
    std::optional<std::uint16_t> size_of_optional_header_;
    std::optional<std::uint32_t> size_of_headers_;
    std::optional<std::uint32_t> size_of_image_;
    std::string overlay_;
    std::vector<section_spec> sections_;
    std::vector<import_library_spec> imports_;
    std::optional<export_spec> exports_;
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> directories_;
};

// An image with the given number of sections, each holding `bytes_per_section` bytes of
// patterned data, for benchmarks and size tests.
pe_file make_large_image(pe_kind kind, std::uint32_t sections, std::uint32_t bytes_per_section);

// A DLL exporting `count` named functions (ordinal base 1), for benchmarks.
pe_file make_export_heavy_dll(pe_kind kind, std::uint32_t count);

}  // namespace pe_fixtures
