/*
 * Builds synthetic PE32 and PE32+ images in memory for tests and lets a test read, patch, truncate
 * and save them. pe_builder::build lays out the DOS header, NT headers, section table and
 * sections. It fills the generated import and export sections only after every section is placed,
 * because their contents hold RVAs. The result is a pe_file holding the bytes plus the offsets and
 * RVAs of the parts it made. Its field setters, section setters and cut offsets use those to find
 * structures, and write_temp saves the bytes into a per-process temporary folder.
 */
#include "tests/pe_fixtures/pe_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pe_fixtures {

namespace {

// Rounds x up to a multiple of a, and an alignment of 0 leaves x as is; for example align(352,
// 512) is 512 and align(512, 512) stays 512.
std::uint32_t align(std::uint32_t x, std::uint32_t a) { return a == 0 ? x : (x + a - 1) / a * a; }

// Writes the low width bytes of v little-endian, growing the buffer with zero bytes when the write
// runs past its end.
void put_le(std::string& b, std::uint64_t offset, std::uint64_t v, int width) {
    if (b.size() < offset + width) b.resize(offset + width, '\0');
    for (int i = 0; i < width; ++i) b[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads width bytes little-endian; bytes past the end of the buffer count as zero, so reads of a
// truncated image never throw here.
std::uint64_t get_le(const std::string& b, std::uint64_t offset, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        if (offset + i < b.size()) v |= std::uint64_t{static_cast<unsigned char>(b[offset + i])} << (8 * i);
    return v;
}

// Where a header field lives, as a byte offset from the start of the NT headers and a width in
// bytes.
struct field_place {
    std::uint32_t offset;  // from the NT headers
    int width;
};

// Maps a field to its place for PE32 (plus false) or PE32+ (plus true). The optional header starts
// 24 bytes in, after the 4-byte signature and the 20-byte file header. The 64-bit layout widens
// image_base and the four stack and heap sizes to 8 bytes, which moves number_of_rva_and_sizes
// from optional offset 92 to 108.
field_place place_of(pe_file::field f, bool plus) {
    using fl = pe_file::field;
    const std::uint32_t o = 24;  // optional header
    switch (f) {
    case fl::signature: return {0, 4};
    case fl::machine: return {4, 2};
    case fl::number_of_sections: return {6, 2};
    case fl::time_date_stamp: return {8, 4};
    case fl::pointer_to_symbol_table: return {12, 4};
    case fl::number_of_symbols: return {16, 4};
    case fl::size_of_optional_header: return {20, 2};
    case fl::characteristics: return {22, 2};
    case fl::magic: return {o + 0, 2};
    case fl::major_linker_version: return {o + 2, 1};
    case fl::minor_linker_version: return {o + 3, 1};
    case fl::size_of_code: return {o + 4, 4};
    case fl::address_of_entry_point: return {o + 16, 4};
    case fl::base_of_code: return {o + 20, 4};
    // PE32 has a 4-byte field before image_base, so its 4-byte image base sits at 28; PE32+ lacks
    // that field and puts an 8-byte image base at 24.
    case fl::image_base: return plus ? field_place{o + 24, 8} : field_place{o + 28, 4};
    case fl::section_alignment: return {o + 32, 4};
    case fl::file_alignment: return {o + 36, 4};
    case fl::major_os_version: return {o + 40, 2};
    case fl::minor_os_version: return {o + 42, 2};
    case fl::major_image_version: return {o + 44, 2};
    case fl::minor_image_version: return {o + 46, 2};
    case fl::major_subsystem_version: return {o + 48, 2};
    case fl::minor_subsystem_version: return {o + 50, 2};
    case fl::size_of_image: return {o + 56, 4};
    case fl::size_of_headers: return {o + 60, 4};
    case fl::checksum: return {o + 64, 4};
    case fl::subsystem: return {o + 68, 2};
    case fl::dll_characteristics: return {o + 70, 2};
    case fl::size_of_stack_reserve: return plus ? field_place{o + 72, 8} : field_place{o + 72, 4};
    case fl::size_of_stack_commit: return plus ? field_place{o + 80, 8} : field_place{o + 76, 4};
    case fl::size_of_heap_reserve: return plus ? field_place{o + 88, 8} : field_place{o + 80, 4};
    case fl::size_of_heap_commit: return plus ? field_place{o + 96, 8} : field_place{o + 84, 4};
    case fl::number_of_rva_and_sizes: return plus ? field_place{o + 108, 4} : field_place{o + 92, 4};
    }
    // Reached only for a value outside the enumerators.
    throw std::logic_error("unknown field");
}

// The contents of a generated section, built once its RVA is known.
struct blob {
    std::string bytes;
    void put(std::uint64_t offset, std::uint64_t v, int width) { put_le(bytes, offset, v, width); }
    // Appends s with a terminating NUL and returns the offset where it starts, which callers add
    // to the section RVA.
    std::uint32_t add_string(const std::string& s) {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes += s;
        bytes.push_back('\0');
        return at;
    }
    // Pads with zeros to the next multiple of a.
    void align_to(std::uint32_t a) { bytes.resize(align(static_cast<std::uint32_t>(bytes.size()), a), '\0'); }
};

// Offsets inside data are section-relative; descriptors, iats, lookups and iat_begin are RVAs, one
// per library in each of the three lists. directory_size covers the descriptor table including its
// zero terminator.
struct import_result {
    blob data;
    std::uint32_t directory_size = 0;
    std::vector<std::uint32_t> descriptors, iats, lookups;
    std::uint32_t iat_begin = 0, iat_size = 0;
};

// Lays out, in order, the descriptor table, one lookup table per library, every IAT back to back,
// then hint/name entries and library names. Sizes come from the spec alone, so a call with rva 0
// gives the same length as the call with the real RVA. Example for PE32+ with two libraries of 1
// and 2 functions: descriptors fill 0 to 60, lookups start at 64 and 80, IATs at 104 and 120, and
// the IAT range is 40 bytes.
import_result build_imports(const std::vector<import_library_spec>& libs, bool plus, std::uint32_t rva) {
    const int w = plus ? 8 : 4;
    // The top bit of an entry marks an import by ordinal; which bit that is depends on the entry
    // width.
    const std::uint64_t flag = plus ? 0x8000000000000000ull : 0x80000000ull;
    import_result r;
    blob& b = r.data;
    // 20 bytes per descriptor plus one all-zero descriptor that ends the table.
    const std::uint32_t descriptors = static_cast<std::uint32_t>(libs.size() + 1) * 20;
    b.bytes.assign(descriptors, '\0');
    r.directory_size = descriptors;
    std::vector<std::uint32_t> lookup_at(libs.size(), 0), iat_at(libs.size(), 0);
    for (std::size_t l = 0; l < libs.size(); ++l) {
        // A library flagged no_lookup_table gets no lookup table; its descriptor then holds 0
        // there and only its IAT lists the imports.
        if (libs[l].no_lookup_table) continue;
        b.align_to(8);
        lookup_at[l] = static_cast<std::uint32_t>(b.bytes.size());
        b.bytes.resize(b.bytes.size() + (libs[l].functions.size() + 1) * w, '\0');
    }
    // The IATs follow all lookup tables as one contiguous block, so the single range iat_begin,
    // iat_size covers them for the IAT directory.
    b.align_to(8);
    r.iat_begin = rva + static_cast<std::uint32_t>(b.bytes.size());
    for (std::size_t l = 0; l < libs.size(); ++l) {
        iat_at[l] = static_cast<std::uint32_t>(b.bytes.size());
        // Each table holds one entry per function plus a zero entry that ends it; resize leaves
        // that last entry zero.
        b.bytes.resize(b.bytes.size() + (libs[l].functions.size() + 1) * w, '\0');
    }
    r.iat_size = rva + static_cast<std::uint32_t>(b.bytes.size()) - r.iat_begin;
    for (std::size_t l = 0; l < libs.size(); ++l) {
        const auto& lib = libs[l];
        for (std::size_t k = 0; k < lib.functions.size(); ++k) {
            const auto& f = lib.functions[k];
            std::uint64_t entry;
            if (f.by_ordinal) {
                entry = flag | f.ordinal;
            } else {
                // A hint/name entry is a 2-byte hint followed by the NUL-terminated name, starting
                // on an even offset.
                b.align_to(2);
                const auto at = static_cast<std::uint32_t>(b.bytes.size());
                b.put(at, f.hint, 2);
                b.add_string(f.name);
                entry = rva + at;
            }
            if (!lib.no_lookup_table) b.put(lookup_at[l] + k * w, entry, w);
            std::uint64_t address = entry;
            // A bound library's IAT holds addresses rather than copies of the lookup entries: the
            // given bound_address, or when that is 0, a made-up one spaced 0x10 apart, 0x7FF00010
            // for the first function.
            if (lib.bound) address = f.bound_address ? f.bound_address : 0x7FF00000ull + 0x10 * (k + 1);
            b.put(iat_at[l] + k * w, address, w);
        }
        const std::uint32_t name = b.add_string(lib.name);
        const std::uint32_t d = static_cast<std::uint32_t>(l) * 20;
        const std::uint32_t lookup_rva = lib.no_lookup_table ? 0 : rva + lookup_at[l];
        b.put(d + 0, lookup_rva, 4);
        // A bound library without an explicit timestamp gets 0xFFFFFFFF; an unbound one keeps its
        // timestamp as given, 0 included.
        b.put(d + 4, lib.bound ? (lib.timestamp ? lib.timestamp : 0xFFFFFFFFu) : lib.timestamp, 4);
        b.put(d + 8, 0, 4);
        b.put(d + 12, rva + name, 4);
        b.put(d + 16, rva + iat_at[l], 4);
        r.descriptors.push_back(rva + d);
        r.iats.push_back(rva + iat_at[l]);
        r.lookups.push_back(lookup_rva);
    }
    return r;
}

// functions, names and ordinals are the RVAs of the export address, name pointer and ordinal
// tables; names and ordinals are 0 when there are no names.
struct export_result {
    blob data;
    std::uint32_t functions = 0, names = 0, ordinals = 0;
};

// Lays out the 40-byte export directory, the address table, the name pointer table and the ordinal
// table, then the DLL name, the export names and any forwarder strings. Example with 3 functions
// and 2 names: addresses at 40, name pointers at 52, ordinals at 60, strings from 64. Nothing in
// the layout depends on rva, so the length is the same for any rva.
export_result build_exports(const export_spec& e, std::uint32_t rva) {
    export_result r;
    blob& b = r.data;
    // Explicit names are used as given, in their given order. Otherwise every named function is
    // listed in function order with its index as its ordinal, and unnamed functions get no name
    // entry.
    std::vector<std::pair<std::string, std::uint16_t>> names = e.names;
    if (names.empty())
        for (std::size_t i = 0; i < e.functions.size(); ++i)
            if (!e.functions[i].name.empty()) names.emplace_back(e.functions[i].name, static_cast<std::uint16_t>(i));
    const auto nf = static_cast<std::uint32_t>(e.functions.size());
    const auto nn = static_cast<std::uint32_t>(names.size());
    b.bytes.assign(40, '\0');
    r.functions = 40;
    r.names = r.functions + 4 * nf;
    r.ordinals = r.names + 4 * nn;
    b.bytes.resize(r.ordinals + 2 * nn, '\0');
    const std::uint32_t dll = b.add_string(e.dll_name);
    for (std::uint32_t j = 0; j < nn; ++j) {
        const std::uint32_t at = b.add_string(names[j].first);
        b.put(r.names + 4 * j, rva + at, 4);
        // The ordinal table stores each given value as is; base is neither added nor subtracted.
        b.put(r.ordinals + 2 * j, names[j].second, 2);
    }
    for (std::uint32_t i = 0; i < nf; ++i) {
        std::uint32_t f = e.functions[i].rva;
        // A forwarder replaces the function's rva with the RVA of its string, which lies inside
        // this section and so inside the export directory range set by build.
        if (!e.functions[i].forwarder.empty()) f = rva + b.add_string(e.functions[i].forwarder);
        b.put(r.functions + 4 * i, f, 4);
    }
    b.put(0, e.characteristics, 4);
    b.put(4, e.timestamp, 4);
    b.put(8, e.major_version, 2);
    b.put(10, e.minor_version, 2);
    b.put(12, rva + dll, 4);
    b.put(16, e.base, 4);
    b.put(20, nf, 4);
    b.put(24, nn, 4);
    b.put(28, rva + r.functions, 4);
    b.put(32, nn ? rva + r.names : 0, 4);
    b.put(36, nn ? rva + r.ordinals : 0, 4);
    // From here on the three table offsets are RVAs for the caller.
    r.functions += rva;
    r.names = nn ? r.names + rva : 0;
    r.ordinals = nn ? r.ordinals + rva : 0;
    return r;
}

}  // namespace

// The put helpers grow bytes as needed; the get helpers read missing bytes as zero.
void pe_file::put8(std::uint64_t offset, std::uint8_t v) { put_le(bytes, offset, v, 1); }
void pe_file::put16(std::uint64_t offset, std::uint16_t v) { put_le(bytes, offset, v, 2); }
void pe_file::put32(std::uint64_t offset, std::uint32_t v) { put_le(bytes, offset, v, 4); }
void pe_file::put64(std::uint64_t offset, std::uint64_t v) { put_le(bytes, offset, v, 8); }
void pe_file::put_bytes(std::uint64_t offset, const std::string& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}
std::uint16_t pe_file::get16(std::uint64_t offset) const { return static_cast<std::uint16_t>(get_le(bytes, offset, 2)); }
std::uint32_t pe_file::get32(std::uint64_t offset) const { return static_cast<std::uint32_t>(get_le(bytes, offset, 4)); }
std::uint64_t pe_file::get64(std::uint64_t offset) const { return get_le(bytes, offset, 8); }

// Maps an RVA to a file offset through the first section whose raw data holds it, counting
// size_of_raw_data, not virtual size. RVAs below size_of_headers map to themselves, and anything
// else throws out_of_range.
std::uint64_t pe_file::offset_of_rva(std::uint32_t rva) const {
    for (const auto& s : sections)
        if (rva >= s.virtual_address && rva - s.virtual_address < s.size_of_raw_data)
            return s.pointer_to_raw_data + (rva - s.virtual_address);
    if (rva < size_of_headers) return rva;
    throw std::out_of_range("RVA has no file data in the fixture");
}

// Uses the layout of the file's kind and returns an absolute file offset.
std::uint64_t pe_file::offset_of(field f) const { return nt_offset + place_of(f, kind == pe_kind::pe32_plus).offset; }

void pe_file::set(field f, std::uint64_t value) {
    const field_place p = place_of(f, kind == pe_kind::pe32_plus);
    put_le(bytes, nt_offset + p.offset, value, p.width);
}

std::uint64_t pe_file::get(field f) const {
    const field_place p = place_of(f, kind == pe_kind::pe32_plus);
    return get_le(bytes, nt_offset + p.offset, p.width);
}

// Writes entry id at 8 bytes per entry from the directory start, whatever number_of_rva_and_sizes
// says.
void pe_file::set_directory(std::uint32_t id, std::uint32_t rva, std::uint32_t size) {
    put32(data_directory_offset + 8ull * id, rva);
    put32(data_directory_offset + 8ull * id + 4, size);
}

void pe_file::set_section(std::uint32_t index, section_field f, std::uint32_t value) {
    // Offsets of the fields within a 40-byte section header, indexed by the section_field value.
    static constexpr std::uint32_t at[] = {8, 12, 16, 20, 36};
    put32(section_header_offset(index) + at[static_cast<int>(f)], value);
    // The placed-section copy is kept in step so offset_of_rva and offset_of_cut see patched
    // values. Characteristics have no copy, and an index past the placed sections patches only the
    // bytes.
    if (index < sections.size()) {
        auto& s = sections[index];
        if (f == section_field::virtual_size) s.virtual_size = value;
        if (f == section_field::virtual_address) s.virtual_address = value;
        if (f == section_field::size_of_raw_data) s.size_of_raw_data = value;
        if (f == section_field::pointer_to_raw_data) s.pointer_to_raw_data = value;
    }
}

void pe_file::set_section_name(std::uint32_t index, const std::string& name) {
    // The header name field is exactly 8 bytes: longer names are cut, shorter ones padded with
    // NUL.
    std::string field = name.substr(0, 8);
    field.resize(8, '\0');
    put_bytes(section_header_offset(index), field);
}

// Returns a file offset inside the chosen structure, meant as a size for truncated.
std::uint64_t pe_file::offset_of_cut(cut c) const {
    const bool plus = kind == pe_kind::pe32_plus;
    const std::uint32_t dirs = static_cast<std::uint32_t>(get(field::number_of_rva_and_sizes));
    switch (c) {
    case cut::inside_dos_header: return 32;
    case cut::inside_nt_headers: return nt_offset + 60;
    // The fixed optional header part ends 136 or 120 bytes into the NT headers. Adding 4 bytes per
    // directory, at most 16, gives the middle of the directory table: nt_offset + 184 for PE32
    // with 16 directories.
    case cut::inside_data_directories: return nt_offset + (plus ? 136 : 120) + 4ull * std::min(dirs, 16u);
    case cut::inside_section_table: {
        const std::uint32_t n = static_cast<std::uint32_t>(get(field::number_of_sections));
        // 20 bytes into the last header, halfway through its 40; with no sections the first
        // header's place is used.
        return section_header_offset(n ? n - 1 : 0) + 20;
    }
    case cut::inside_last_section: {
        if (sections.empty()) throw std::logic_error("no section to cut");
        const auto& s = sections.back();
        // Halfway through the last section's raw data.
        return s.pointer_to_raw_data + s.size_of_raw_data / 2;
    }
    }
    throw std::logic_error("unknown cut");
}

// Returns a copy with only its bytes cut; a size at or above the current length leaves them whole,
// and placed sections and recorded offsets stay as they were.
pe_file pe_file::truncated(std::uint64_t size) const {
    pe_file copy = *this;
    if (copy.bytes.size() > size) copy.bytes.resize(size);
    return copy;
}

namespace {

// Tests of one suite run as parallel processes that reuse file names: each process writes its
// fixtures into a folder of its own, removed when the process ends.
struct fixture_folder {
    std::filesystem::path path;
    fixture_folder() {
        std::random_device rd;
        char name[40];
        // Two random 32-bit values as 16 hex digits keep the folders of parallel processes apart.
        std::snprintf(name, sizeof name, "ostrik-fixtures-%08x%08x", rd(), rd());
        path = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path);
    }
    ~fixture_folder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during exit.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

std::string pe_file::write_temp(const std::string& file_name) const {
    // Created on the first call and destroyed, with its folder, at normal process exit.
    static const fixture_folder folder;
    const auto path = folder.path / file_name;
    // trunc replaces an earlier fixture of the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write fixture file " + path.string());
    return path.string();
}

pe_builder::pe_builder(pe_kind kind)
    : kind_(kind), image_base_(kind == pe_kind::pe32_plus ? 0x140000000ull : 0x400000ull) {}

pe_builder& pe_builder::add_section(std::string name, std::string data, std::uint32_t characteristics) {
    section_spec s;
    s.name = std::move(name);
    s.data = std::move(data);
    s.characteristics = characteristics;
    return add_section(std::move(s));
}

// build applies these after the generated directories, in the order given, so they override them
// and a later entry with the same id wins.
pe_builder& pe_builder::directory(std::uint32_t id, std::uint32_t rva, std::uint32_t size) {
    directories_.push_back({id, {rva, size}});
    return *this;
}

// Works in passes: collect sections, compute the header layout, place every section, generate
// import and export contents at their RVAs, then write headers, section data and overlay.
// Generated sections come after the user's, .idata before .edata, and the contents pass relies on
// that order.
pe_file pe_builder::build() const {
    const bool plus = kind_ == pe_kind::pe32_plus;
    pe_file f;
    f.kind = kind_;
    f.section_alignment = section_alignment_;
    f.file_alignment = file_alignment_;

    std::vector<section_spec> secs = sections_;
    // An image with no sections gets a 16-byte .text section, so the entry point and base_of_code
    // have a section to point at.
    if (secs.empty()) {
        section_spec text;
        text.name = ".text";
        text.data = std::string("\x55\x48\x89\xE5\x31\xC0\x5D\xC3\xCC\xCC\xCC\xCC\xCC\xCC\xCC\xCC", 16);
        text.characteristics = scn_text;
        secs.push_back(text);
    }
    const std::size_t user_sections = secs.size();
    const bool has_imports = !imports_.empty();
    const bool has_exports = exports_.has_value();
    // Sizes of generated sections do not depend on where they land.
    if (has_imports) {
        section_spec s;
        s.name = ".idata";
        // Built at RVA 0 only to get its size; the real contents replace it once the section is
        // placed.
        s.data = build_imports(imports_, plus, 0).data.bytes;
        s.characteristics = scn_data;
        secs.push_back(s);
    }
    if (has_exports) {
        section_spec s;
        s.name = ".edata";
        s.data = build_exports(*exports_, 0).data.bytes;
        s.characteristics = scn_rdata;
        secs.push_back(s);
    }

    const std::uint32_t dirs = number_of_rva_and_sizes_;
    const std::uint32_t opt_fixed = plus ? 112 : 96;
    const std::uint32_t stub = static_cast<std::uint32_t>(dos_stub_.size());
    // The NT headers follow the 64-byte DOS header and the stub, 8-aligned; with no stub they
    // start at 64, the optional header at 88 and, in PE32, the directories at 184.
    f.nt_offset = align(64 + stub, 8);
    f.optional_header_offset = f.nt_offset + 24;
    f.data_directory_offset = f.optional_header_offset + opt_fixed;
    const std::uint16_t opt_size =
        size_of_optional_header_.value_or(static_cast<std::uint16_t>(opt_fixed + 8 * std::min(dirs, 16u)));
    f.section_table_offset = f.optional_header_offset + opt_size;
    const std::uint32_t table_end = f.section_table_offset + 40 * static_cast<std::uint32_t>(secs.size());
    // Example: PE32, no stub, 16 directories and one section put the table at 312 to 352, which a
    // file alignment of 512 rounds to 512.
    const std::uint32_t headers_span = align(table_end, file_alignment_);
    f.size_of_headers = size_of_headers_.value_or(headers_span);

    // Placement.
    std::uint32_t va = align(std::max(headers_span, f.size_of_headers), section_alignment_);
    // Raw data starts at the larger of the header span and the overridden size_of_headers rounded
    // to the file alignment. The first virtual address above takes the larger of the two and
    // rounds it to the section alignment.
    std::uint32_t raw = std::max(headers_span, align(f.size_of_headers, file_alignment_));
    for (std::size_t i = 0; i < secs.size(); ++i) {
        const auto& s = secs[i];
        pe_file::placed_section p{};
        p.virtual_address = s.virtual_address.value_or(va);
        // Virtual size defaults to the data length but never 0, so an empty section still takes
        // address space.
        p.virtual_size = s.virtual_size.value_or(std::max<std::uint32_t>(static_cast<std::uint32_t>(s.data.size()), 1));
        const std::uint32_t raw_span = align(static_cast<std::uint32_t>(s.data.size()), file_alignment_);
        if (s.pointer_to_raw_data) {
            p.pointer_to_raw_data = *s.pointer_to_raw_data;
        } else {
            // A section without data gets pointer 0 and does not advance raw; an explicit pointer
            // leaves raw unchanged too.
            p.pointer_to_raw_data = raw_span ? raw : 0;
            raw += raw_span;
        }
        p.size_of_raw_data = s.size_of_raw_data.value_or(raw_span);
        f.sections.push_back(p);
        // The next default address follows this section's own address, so an explicit address also
        // shifts every later default one. Only an explicit virtual size of 0 falls back to the raw
        // size.
        const std::uint32_t extent = p.virtual_size ? p.virtual_size : p.size_of_raw_data;
        va = p.virtual_address + align(extent, section_alignment_);
    }
    // By default the image ends where a next section would start.
    const std::uint32_t size_of_image = size_of_image_.value_or(va);

    // Generated contents, now that their RVAs are known.
    import_result imports;
    export_result exps;
    std::size_t next_generated = user_sections;
    if (has_imports) {
        // Generated sections sit right after the user sections, imports first, and next_generated
        // walks them in that order.
        const std::uint32_t rva = f.sections[next_generated].virtual_address;
        imports = build_imports(imports_, plus, rva);
        secs[next_generated].data = imports.data.bytes;
        f.import_directory_rva = rva;
        f.import_directory_size = imports.directory_size;
        f.import_descriptor_rvas = imports.descriptors;
        f.iat_rvas = imports.iats;
        f.lookup_rvas = imports.lookups;
        ++next_generated;
    }
    if (has_exports) {
        const std::uint32_t rva = f.sections[next_generated].virtual_address;
        exps = build_exports(*exports_, rva);
        secs[next_generated].data = exps.data.bytes;
        f.export_directory_rva = rva;
        f.export_directory_size = static_cast<std::uint32_t>(exps.data.bytes.size());
        f.export_functions_rva = exps.functions;
        f.export_names_rva = exps.names;
        f.export_ordinals_rva = exps.ordinals;
    }

    std::string& b = f.bytes;
    // Only the header span is allocated here; section data extends the buffer later, and any gap
    // stays zero.
    b.assign(headers_span, '\0');
    put_le(b, 0, 0x5A4D, 2);
    put_le(b, 60, f.nt_offset, 4);
    if (stub) std::copy(dos_stub_.begin(), dos_stub_.end(), b.begin() + 64);

    using fl = pe_file::field;
    f.set(fl::signature, 0x00004550);
    f.set(fl::machine, plus ? 0x8664 : 0x14C);
    f.set(fl::number_of_sections, secs.size());
    f.set(fl::time_date_stamp, 0x5F000000);
    f.set(fl::size_of_optional_header, opt_size);
    // Bit 0x2000 is added only for a DLL; the other bits depend only on the kind.
    std::uint16_t characteristics = 0x0002 | (plus ? 0x0020 : 0x0100);
    if (dll_) characteristics |= 0x2000;
    f.set(fl::characteristics, characteristics);
    f.set(fl::magic, plus ? 0x20B : 0x10B);
    f.set(fl::major_linker_version, 14);
    f.set(fl::minor_linker_version, 0);
    std::uint32_t code_size = 0;
    // size_of_code sums the raw sizes of every section carrying the scn_code bit, generated ones
    // included.
    for (std::size_t i = 0; i < secs.size(); ++i)
        if (secs[i].characteristics & scn_code) code_size += f.sections[i].size_of_raw_data;
    f.set(fl::size_of_code, code_size);
    // Without an explicit entry point the entry is the first section's start, which is also
    // base_of_code.
    f.set(fl::address_of_entry_point, entry_point_.value_or(f.sections.front().virtual_address));
    f.set(fl::base_of_code, f.sections.front().virtual_address);
    f.set(fl::image_base, image_base_);
    f.set(fl::section_alignment, section_alignment_);
    f.set(fl::file_alignment, file_alignment_);
    f.set(fl::major_os_version, 6);
    f.set(fl::major_image_version, 0);
    f.set(fl::major_subsystem_version, 6);
    f.set(fl::size_of_image, size_of_image);
    f.set(fl::size_of_headers, f.size_of_headers);
    f.set(fl::subsystem, 3);
    f.set(fl::dll_characteristics, plus ? 0x8160 : 0x0140);
    f.set(fl::size_of_stack_reserve, 0x100000);
    f.set(fl::size_of_stack_commit, 0x1000);
    f.set(fl::size_of_heap_reserve, 0x100000);
    f.set(fl::size_of_heap_commit, 0x1000);
    f.set(fl::number_of_rva_and_sizes, dirs);
    if (has_imports) {
        f.set_directory(1, f.import_directory_rva, f.import_directory_size);
        // Directory 12 gets the IAT block from build_imports, separate from the descriptor table
        // in directory 1.
        f.set_directory(12, imports.iat_begin, imports.iat_size);
    }
    if (has_exports) f.set_directory(0, f.export_directory_rva, f.export_directory_size);
    // Written last, so explicit directories override the generated ones.
    for (const auto& d : directories_) f.set_directory(d.first, d.second.first, d.second.second);

    for (std::size_t i = 0; i < secs.size(); ++i) {
        const auto idx = static_cast<std::uint32_t>(i);
        const auto& p = f.sections[i];
        f.set_section_name(idx, secs[i].name);
        f.set_section(idx, pe_file::section_field::virtual_size, p.virtual_size);
        f.set_section(idx, pe_file::section_field::virtual_address, p.virtual_address);
        f.set_section(idx, pe_file::section_field::size_of_raw_data, p.size_of_raw_data);
        f.set_section(idx, pe_file::section_field::pointer_to_raw_data, p.pointer_to_raw_data);
        f.set_section(idx, pe_file::section_field::characteristics, secs[i].characteristics);
    }
    // Data is copied after all headers are written. A section at an explicit pointer is copied
    // unpadded; a placed one also pads the file to its full aligned raw size.
    for (std::size_t i = 0; i < secs.size(); ++i) {
        const auto& s = secs[i];
        if (s.data.empty()) continue;
        const std::uint64_t at = f.sections[i].pointer_to_raw_data;
        f.put_bytes(at, s.data);
        if (!s.pointer_to_raw_data) {
            const std::uint64_t padded = at + align(static_cast<std::uint32_t>(s.data.size()), file_alignment_);
            if (b.size() < padded) b.resize(padded, '\0');
        }
    }
    // The overlay goes at the current end of the file, after all section data.
    b += overlay_;
    return f;
}

// Each section gets pseudo-random data from a shift-and-xor generator seeded by its index, so
// builds repeat exactly while sections differ from each other.
pe_file make_large_image(pe_kind kind, std::uint32_t sections, std::uint32_t bytes_per_section) {
    pe_builder builder(kind);
    for (std::uint32_t i = 0; i < sections; ++i) {
        std::string data(bytes_per_section, '\0');
        std::uint32_t x = 0x9E3779B9u * (i + 1);
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        // Only the first section is code.
        builder.add_section(".s" + std::to_string(i), std::move(data), i == 0 ? scn_text : scn_data);
    }
    // One library with two named imports and one by ordinal, so each large image also carries an
    // .idata section.
    builder.add_import({"KERNEL32.dll", {by_name("CreateFileW", 1), by_name("ReadFile", 2), by_ordinal(17)}});
    return builder.build();
}

pe_file make_export_heavy_dll(pe_kind kind, std::uint32_t count) {
    export_spec e;
    e.dll_name = "heavy.dll";
    e.functions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        export_function_spec fn;
        // RVAs ascend with i, so the sort below keeps the order and i stays each function's
        // address table slot.
        fn.rva = 0x1000 + 16 * i;
        fn.name = "ExportedFunction_" + std::to_string(i);
        e.functions.push_back(std::move(fn));
    }
    std::sort(e.functions.begin(), e.functions.end(),
              [](const export_function_spec& a, const export_function_spec& b) { return a.rva < b.rva; });
    // Names sorted as a linker sorts them, pointing back at their functions.
    for (std::uint32_t i = 0; i < count; ++i) e.names.emplace_back(e.functions[i].name, static_cast<std::uint16_t>(i));
    // Pairs sort by name first, byte by byte, so ExportedFunction_10 comes before
    // ExportedFunction_2; each name keeps the index of its function.
    std::sort(e.names.begin(), e.names.end());
    section_spec text;
    text.name = ".text";
    text.data = std::string(64, '\xCC');
    text.characteristics = scn_text;
    text.virtual_size = 16 * count + 64;  // every function RVA lies in code, none in the directory
    return pe_builder(kind).dll().add_section(std::move(text)).exports(std::move(e)).build();
}

}  // namespace pe_fixtures
