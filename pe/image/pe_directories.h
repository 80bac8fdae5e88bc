#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe/image/pe_base.h"

namespace pe_image {

struct imported_function {
    std::string name;            // empty when imported by ordinal
    std::uint16_t hint = 0;
    std::uint16_t ordinal = 0;   // set only for imports by ordinal
    std::uint64_t iat_va = 0;    // the address table entry as read
};

struct import_library {
    std::string name;
    std::uint32_t rva_to_iat = 0;
    std::uint32_t rva_to_lookup_table = 0;
    std::uint32_t timestamp = 0;
    std::vector<imported_function> functions;
};

struct exported_function {
    std::uint16_t ordinal = 0;
    std::uint32_t rva = 0;
    std::string name;
    bool has_name = false;
    std::uint16_t name_ordinal = 0;
    bool is_forwarded = false;
    std::string forwarded_name;
};

struct export_info {
    std::uint32_t characteristics = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t major_version = 0;
    std::uint16_t minor_version = 0;
    std::string name;
    std::uint32_t ordinal_base = 0;
    std::uint32_t number_of_functions = 0;
    std::uint32_t number_of_names = 0;
    std::uint32_t rva_of_functions = 0;
    std::uint32_t rva_of_names = 0;
    std::uint32_t rva_of_name_ordinals = 0;
};

using imported_functions_list = std::vector<import_library>;
using exported_functions_list = std::vector<exported_function>;

// Strict walks: any inconsistency throws pe_exception (import_directory_incorrect,
// export_directory_incorrect, or no_section_at_rva and rva_data_outside_section from the lookups)
// and no partial list is returned. They may grow sections of the image (expand_raw_data).
imported_functions_list get_imported_functions(const pe_base& image);
imported_functions_list get_imported_functions_32(const pe_base& image);
imported_functions_list get_imported_functions_64(const pe_base& image);
exported_functions_list get_exported_functions(const pe_base& image, export_info* info = nullptr);

// A hostile table could make a walk read without end (imports) or square its work (exports); a walk
// whose names and entries exceed this budget fails like any other broken directory. Well-formed
// files stay far below it.
inline constexpr std::uint64_t walk_budget_bytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t walk_budget_entries = std::uint64_t{1} << 20;

}  // namespace pe_image
