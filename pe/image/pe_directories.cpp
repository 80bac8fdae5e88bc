/*
 * Walks the import and export directories of a read image into lists of libraries, functions and
 * exports. All reads go through pe_base's RVA lookups, which throw when data lies outside the
 * headers and sections. A walk_budget per walk caps the entries visited and the string bytes
 * examined, so circular or huge tables end in the directory's own error. The import walk is
 * templated on the thunk width for PE32 and PE32+; the export walk checks the table bounds first
 * and then resolves names through a name-ordinal index filled as the search needs it.
 */
#include "pe/image/pe_directories.h"

#include <vector>

namespace pe_image {

namespace {

constexpr pe_error import_error = pe_error::import_directory_incorrect;
constexpr pe_error export_error = pe_error::export_directory_incorrect;

// Caps the work of one directory walk; running out fails the walk with the directory's own error.
struct walk_budget {
    // The error thrown when either count runs out.
    pe_error error;
    // Entries and string bytes are counted apart; bytes is passed to string_from_rva, which takes
    // what it examines.
    std::uint64_t entries = walk_budget_entries;
    std::uint64_t bytes = walk_budget_bytes;

    // Charges one entry, throwing once none are left.
    void entry() {
        if (entries == 0) throw pe_exception(error);
        --entries;
    }
};

template <typename Entry>
imported_functions_list walk_imports(const pe_base& image) {
    constexpr std::uint32_t width = sizeof(Entry);
    // The top bit of a thunk marks import by ordinal: 0x80000000 for 4-byte thunks,
    // 0x8000000000000000 for 8-byte ones.
    constexpr Entry ordinal_flag = Entry{1} << (width * 8 - 1);
    const pe_properties& props = image.get_properties();
    imported_functions_list libraries;
    // An image without an import directory gives an empty list, not an error.
    if (!props.directory_exists(pe_win::image_directory_entry_import)) return libraries;

    walk_budget budget{import_error};
    std::uint32_t d = props.get_directory_rva(pe_win::image_directory_entry_import);
    auto descriptor = image.value_from_rva<image_import_descriptor>(d);
    // The descriptor array ends at the first one whose Name is 0.
    while (descriptor.Name != 0) {
        budget.entry();
        import_library library;
        library.name = image.string_from_rva(descriptor.Name, import_error, &budget.bytes);
        library.timestamp = descriptor.TimeDateStamp;
        library.rva_to_iat = descriptor.FirstThunk;
        library.rva_to_lookup_table = descriptor.OriginalFirstThunk;

        // Name hints and ordinals come from the lookup table (OriginalFirstThunk), or from the IAT
        // itself when that is 0.
        const Entry first_address = image.value_from_rva<Entry>(descriptor.FirstThunk);
        const Entry first_lookup = descriptor.OriginalFirstThunk != 0
                                       ? image.value_from_rva<Entry>(descriptor.OriginalFirstThunk)
                                       : first_address;
        const std::uint32_t lookup_table =
            descriptor.OriginalFirstThunk != 0 ? descriptor.OriginalFirstThunk : descriptor.FirstThunk;
        // If either table's first entry is 0, the library is listed with no functions.
        if (first_address != 0 && first_lookup != 0) {
            // Walks the IAT until a zero entry, reading the lookup table at the same index.
            for (std::uint32_t k = 0;; ++k) {
                const Entry address = image.value_from_rva<Entry>(descriptor.FirstThunk + k * width);
                if (address == 0) break;
                budget.entry();
                imported_function function;
                function.iat_va = address;
                const Entry lookup = image.value_from_rva<Entry>(lookup_table + k * width);
                if (lookup & ordinal_flag) {
                    // An ordinal import keeps only the low 16 bits.
                    function.ordinal = static_cast<std::uint16_t>(lookup & 0xFFFF);
                } else {
                    // The name starts 2 bytes after name_rva, so name_rva + 2 must fit in 32 bits:
                    // 0xFFFFFFFD is the largest accepted, and any 8-byte thunk above 32 bits is
                    // rejected too.
                    if (lookup > 0xFFFFFFFDu) throw pe_exception(import_error);
                    const auto name_rva = static_cast<std::uint32_t>(lookup);
                    // A 2-byte hint precedes the name.
                    function.name = image.string_from_rva(name_rva + 2, import_error, &budget.bytes);
                    function.hint = image.value_from_rva<std::uint16_t>(name_rva);
                }
                library.functions.push_back(std::move(function));
            }
        }

        // Descriptors are 20 bytes; the guard stops d + 20 from wrapping (0xFFFFFFEB + 20 =
        // 0xFFFFFFFF).
        if (d > 0xFFFFFFEBu) throw pe_exception(import_error);
        d += 20;
        // The next descriptor is read before this library is stored; if that read throws, the
        // whole walk throws and no list is returned.
        descriptor = image.value_from_rva<image_import_descriptor>(d);
        libraries.push_back(std::move(library));
    }
    return libraries;
}

}  // namespace

imported_functions_list get_imported_functions_32(const pe_base& image) { return walk_imports<std::uint32_t>(image); }
imported_functions_list get_imported_functions_64(const pe_base& image) { return walk_imports<std::uint64_t>(image); }

// Chooses the thunk width from the image's PE type, 0 meaning PE32.
imported_functions_list get_imported_functions(const pe_base& image) {
    return image.get_properties().get_pe_type() == 0 ? get_imported_functions_32(image)
                                                      : get_imported_functions_64(image);
}

// Fills info, when given, before any table check, so it is set even when the walk later throws.
exported_functions_list get_exported_functions(const pe_base& image, export_info* info) {
    const pe_properties& props = image.get_properties();
    exported_functions_list exports;
    if (!props.directory_exists(pe_win::image_directory_entry_export)) return exports;

    auto fail = [] { throw pe_exception(export_error); };
    walk_budget budget{export_error};
    const std::uint32_t d = props.get_directory_rva(pe_win::image_directory_entry_export);
    // The whole directory structure must lie inside the data at its RVA.
    if (image.section_data_length_from_rva(d) < sizeof(image_export_directory)) fail();
    const auto dir = image.value_from_rva<image_export_directory>(d);

    if (info) {
        info->characteristics = dir.Characteristics;
        info->major_version = dir.MajorVersion;
        info->minor_version = dir.MinorVersion;
        info->name = image.string_from_rva(dir.Name, export_error, &budget.bytes);
        info->number_of_functions = dir.NumberOfFunctions;
        info->number_of_names = dir.NumberOfNames;
        info->ordinal_base = dir.Base;
        info->rva_of_functions = dir.AddressOfFunctions;
        info->rva_of_names = dir.AddressOfNames;
        info->rva_of_name_ordinals = dir.AddressOfNameOrdinals;
        info->timestamp = dir.TimeDateStamp;
    }
    // A directory with no functions gives an empty list.
    if (dir.NumberOfFunctions == 0) return exports;

    // The table sums compared with 0xFFFFFFFF are taken in 64 bits, or they could never exceed it.
    // The directory's end is a 32-bit sum, as the model's training data had it: a bogus Size
    // (kernel32.dll carries 0xFFFFFFF0) wraps, never exceeds 0xFFFFFFFF and keeps the exports.
    // That is safe because every read below is bounds-checked on its own.
    const std::uint64_t functions = dir.NumberOfFunctions, names = dir.NumberOfNames;
    const std::uint32_t directory_size = props.get_directory_size(pe_win::image_directory_entry_export);
    const std::uint32_t directory_end = d + directory_size;
    // Names may not outnumber functions; the name and name-ordinal tables are both present or both
    // absent; the function table must exist; counts are bounded, and each table's end must fit in
    // 32 bits.
    if (names > functions || (dir.AddressOfNames == 0) != (dir.AddressOfNameOrdinals == 0) ||
        dir.AddressOfFunctions == 0 || functions >= 0x3FFFFFFF || names > 0x3FFFFFFF ||
        dir.AddressOfFunctions + 4 * functions > 0xFFFFFFFFull || dir.AddressOfNames + 4 * names > 0xFFFFFFFFull ||
        dir.AddressOfNameOrdinals + 4 * functions > 0xFFFFFFFFull)
        fail();

    // Each table must lie wholly inside the data at its RVA: 4 bytes per function address, 2 per
    // name ordinal and 4 per name pointer.
    if (image.section_data_length_from_rva(dir.AddressOfFunctions) < 4 * functions) fail();
    if (dir.AddressOfNames != 0) {
        if (image.section_data_length_from_rva(dir.AddressOfNameOrdinals) < 2 * names) fail();
        if (image.section_data_length_from_rva(dir.AddressOfNames) < 4 * names) fail();
    }

    // The name-ordinal table is read once, as far as the searches reach: for every index it keeps
    // the first j naming it, so each search gives the j (or meets the failing read) that a scan
    // from j = 0 would.
    constexpr std::uint32_t unseen = ~std::uint32_t{0};
    std::vector<std::uint32_t> first_name;
    std::uint32_t scanned = 0;
    // Resumes the scan where the last search stopped, so the table is read at most once. For
    // example, with ordinals [3, 1, 3], find_name(1) records 3→0 and returns 1; find_name(3) then
    // answers 0 from memory; and find_name(2) scans the last entry and returns unseen.
    auto find_name = [&](std::uint32_t index) -> std::uint32_t {
        // Indexes of 0x10000 or more cannot be cached and fall through to the scan, which finds
        // nothing once it is done.
        if (index < first_name.size() && first_name[index] != unseen) return first_name[index];
        while (scanned < names) {
            budget.entry();
            const std::uint32_t j = scanned;
            const auto value = image.value_from_rva<std::uint16_t>(dir.AddressOfNameOrdinals + 2 * j);
            ++scanned;
            // The 65536-slot table, one per possible 16-bit value, is allocated only once a name
            // ordinal is actually read.
            if (first_name.empty()) first_name.assign(0x10000, unseen);
            // Only the first j naming an index is recorded, matching a scan from 0.
            if (first_name[value] == unseen) first_name[value] = j;
            if (value == index) return j;
        }
        return unseen;
    };

    for (std::uint32_t i = 0; i < functions; ++i) {
        budget.entry();
        const auto f = image.value_from_rva<std::uint32_t>(dir.AddressOfFunctions + 4 * i);
        // A zero address is an unused slot and yields no export.
        if (f == 0) continue;
        // The ordinal Base + i must fit in 16 bits; for example, Base 1 with i 0xFFFF fails.
        if (std::uint64_t{dir.Base} + i > 0xFFFF) fail();
        exported_function function;
        function.ordinal = static_cast<std::uint16_t>(dir.Base + i);
        function.rva = f;
        // The search runs over the function's index i, not over its ordinal.
        const std::uint32_t j = find_name(i);
        if (j != unseen) {
            budget.entry();
            const auto name_rva = image.value_from_rva<std::uint32_t>(dir.AddressOfNames + 4 * j);
            function.name = image.string_from_rva(name_rva, export_error, &budget.bytes);
            function.has_name = !function.name.empty();
            // The name ordinal recorded is the function's index, which is what the table held for
            // it.
            function.name_ordinal = static_cast<std::uint16_t>(i);
            // 32-bit bounds, like the directory's end above.
            if (static_cast<std::uint32_t>(d + 4) <= f && f < directory_end) {
                function.forwarded_name = image.string_from_rva(f, export_error, &budget.bytes);
                function.is_forwarded = !function.forwarded_name.empty();
            }
        }
        // Unnamed functions are listed with their ordinal and RVA only.
        exports.push_back(std::move(function));
    }
    return exports;
}

}  // namespace pe_image
