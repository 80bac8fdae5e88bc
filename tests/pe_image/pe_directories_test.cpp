/*
 * Tests the import and export directory readers on images made in memory by pe_builder, then
 * altered with pe_file's put and set helpers so that one rule breaks at a time. Each test loads
 * the file through pe_test::load and then either checks the parsed lists against the offsets the
 * builder reports, or checks the message that get_imported_functions or get_exported_functions
 * throws, taken as text by thrown_by. A table-scan copy of the export walk, compared through a
 * flat string form, is checked against the real walk on chosen directory sizes and on randomly
 * scrambled tables. Several tests build huge or shared tables to check that the walks stop with an
 * error instead of running unbounded.
 */
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

using namespace pe_image;
using namespace pe_fixtures;
using pe_test::load;
using pe_test::thrown_by;
using field = pe_file::field;
using sf = pe_file::section_field;

namespace {

// The builder appends ".idata" after the given ".text", so the import section is always index 1
// and sections.back() here. The libraries are taken by value so they can be moved into the
// builder.
pe_file with_imports(pe_kind kind, std::vector<import_library_spec> libs) {
    pe_builder b(kind);
    b.add_section(".text", std::string(0x40, '\xC3'), scn_text);
    for (auto& l : libs) b.add_import(std::move(l));
    return b.build();
}

// Loading must succeed (reported but not fatal), so the returned text names only what
// get_imported_functions threw.
std::string imports_thrown(const pe_file& f) {
    const auto r = load(f);
    EXPECT_FALSE(r.failed) << r.error;
    return thrown_by([&] { get_imported_functions(*r.image); });
}

}  // namespace

TEST(PeImports, ByNameAndByOrdinalForBothKinds) {
    for (pe_kind kind : {pe_kind::pe32, pe_kind::pe32_plus}) {
        SCOPED_TRACE(kind == pe_kind::pe32 ? "PE32" : "PE32+");
        // KERNEL32 gets timestamp 0x1234, checked below; USER32 keeps the default 0.
        import_library_spec k32{"KERNEL32.dll", {by_name("CreateFileW", 0x10), by_ordinal(17), by_name("ReadFile", 7)}, 0x1234};
        import_library_spec user{"USER32.dll", {by_name("MessageBoxW", 3)}};
        const pe_file f = with_imports(kind, {k32, user});
        const auto r = load(f);
        ASSERT_FALSE(r.failed) << r.error;
        const auto libs = get_imported_functions(*r.image);
        ASSERT_EQ(libs.size(), 2u);
        EXPECT_EQ(libs[0].name, "KERNEL32.dll");
        EXPECT_EQ(libs[0].timestamp, 0x1234u);
        EXPECT_EQ(libs[0].rva_to_iat, f.iat_rvas[0]);
        EXPECT_EQ(libs[0].rva_to_lookup_table, f.lookup_rvas[0]);
        ASSERT_EQ(libs[0].functions.size(), 3u);
        EXPECT_EQ(libs[0].functions[0].name, "CreateFileW");
        EXPECT_EQ(libs[0].functions[0].hint, 0x10);
        EXPECT_EQ(libs[0].functions[0].ordinal, 0);
        EXPECT_EQ(libs[0].functions[1].name, "");
        EXPECT_EQ(libs[0].functions[1].ordinal, 17);
        EXPECT_EQ(libs[0].functions[1].hint, 0);
        // An ordinal import sets the entry's top bit: bit 31 of PE32's 4-byte entries, bit 63 of
        // PE32+'s 8-byte ones. Unbound, the address entry equals the lookup entry, so ordinal 17
        // reads 0x80000011 in PE32.
        const std::uint64_t flag = kind == pe_kind::pe32 ? 0x80000000ull : 0x8000000000000000ull;
        EXPECT_EQ(libs[0].functions[1].iat_va, flag | 17);
        EXPECT_EQ(libs[0].functions[2].name, "ReadFile");
        EXPECT_EQ(libs[1].name, "USER32.dll");
        ASSERT_EQ(libs[1].functions.size(), 1u);
        EXPECT_EQ(libs[1].functions[0].name, "MessageBoxW");
        EXPECT_EQ(libs[1].functions[0].hint, 3);
    }
}

TEST(PeImports, AbsentOrEmptyDirectories) {
    pe_file f = with_imports(pe_kind::pe32_plus, {{"A.dll", {by_name("F")}}});
    pe_file no_va = f;
    // A directory with RVA 0 counts as absent even though its size, 0x28, is not zero.
    no_va.set_directory(1, 0, 0x28);
    EXPECT_TRUE(get_imported_functions(*load(no_va).image).empty());
    pe_file one_dir = f;
    // With one data directory entry, entry 1 (imports) does not exist.
    one_dir.set(field::number_of_rva_and_sizes, 1);
    EXPECT_TRUE(get_imported_functions(*load(one_dir).image).empty());
    pe_file no_name = f;
    // Offset 12 of the 20-byte descriptor is Name; a zero Name ends the descriptor list before its
    // first library.
    no_name.put32_at_rva(f.import_descriptor_rvas[0] + 12, 0);
    EXPECT_TRUE(get_imported_functions(*load(no_name).image).empty());
    // A library whose first address or lookup entry is 0 is listed without functions.
    pe_file no_iat = f;
    // The file is PE32+, so each table entry is 8 bytes wide and is cleared with put64.
    no_iat.put64_at_rva(f.iat_rvas[0], 0);
    auto libs = get_imported_functions(*load(no_iat).image);
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_TRUE(libs[0].functions.empty());
    pe_file no_lookup = f;
    no_lookup.put64_at_rva(f.lookup_rvas[0], 0);
    libs = get_imported_functions(*load(no_lookup).image);
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_TRUE(libs[0].functions.empty());
}

TEST(PeImports, LookupAndAddressTables) {
    // Without a lookup table the names come from the address table.
    import_library_spec plain{"A.dll", {by_name("Alpha", 1), by_ordinal(2)}};
    // The builder then writes OriginalFirstThunk as 0, which the reader reports as
    // rva_to_lookup_table 0.
    plain.no_lookup_table = true;
    auto libs = get_imported_functions(*load(with_imports(pe_kind::pe32, {plain})).image);
    ASSERT_EQ(libs[0].functions.size(), 2u);
    EXPECT_EQ(libs[0].rva_to_lookup_table, 0u);
    EXPECT_EQ(libs[0].functions[0].name, "Alpha");
    EXPECT_EQ(libs[0].functions[1].ordinal, 2);

    // Bound: names from the lookup table, addresses as bound.
    import_library_spec bound{"B.dll", {by_name("Beta", 1), by_name("Gamma", 2)}};
    bound.bound = true;
    bound.functions[0].bound_address = 0x7FFA12340000ull;
    bound.functions[1].bound_address = 0x7FFA12340010ull;
    libs = get_imported_functions(*load(with_imports(pe_kind::pe32_plus, {bound})).image);
    ASSERT_EQ(libs[0].functions.size(), 2u);
    // The builder gives a bound library the 0xFFFFFFFF timestamp although the spec leaves
    // timestamp at 0.
    EXPECT_EQ(libs[0].timestamp, 0xFFFFFFFFu);
    EXPECT_EQ(libs[0].functions[1].name, "Gamma");
    EXPECT_EQ(libs[0].functions[1].iat_va, 0x7FFA12340010ull);

    // The address table decides the length: a zero lookup entry reads a name at RVA 2 and a hint at RVA 0.
    pe_file longer = with_imports(pe_kind::pe32, {{"C.dll", {by_name("One"), by_name("Two")}}});
    // PE32 entries are 4 bytes, so +4 is the second lookup entry. Its zero is taken as a hint/name
    // RVA of 0: the hint comes from the first two header bytes, "MZ", read little-endian as
    // 0x5A4D.
    longer.put32_at_rva(longer.lookup_rvas[0] + 4, 0);
    libs = get_imported_functions(*load(longer).image);
    ASSERT_EQ(libs[0].functions.size(), 2u);
    EXPECT_EQ(libs[0].functions[1].name, "");
    EXPECT_EQ(libs[0].functions[1].hint, 0x5A4D);
}

TEST(PeImports, InconsistentTablesThrow) {
    const pe_file f = with_imports(pe_kind::pe32_plus, {{"A.dll", {by_name("Alpha", 1)}}});
    // A PE32+ lookup entry of 2^32 has its top bit clear and is no valid name RVA.
    pe_file wide = f;
    // 2^32 has bit 63 clear, so it is taken as a name RVA, but it does not fit in 32 bits.
    wide.put64_at_rva(f.lookup_rvas[0], 1ull << 32);
    EXPECT_EQ(imports_thrown(wide), "29: Incorrect import directory");
    pe_file wide32 = f;
    // This value fits in 32 bits, yet the expected error is 29, not the "no section" error 21 of
    // the far Name below.
    wide32.put64_at_rva(f.lookup_rvas[0], 0xFFFFFFFEull);
    EXPECT_EQ(imports_thrown(wide32), "29: Incorrect import directory");
    // Library name outside every section and the headers.
    pe_file far_name = f;
    // 0x900000 lies past every section and the headers, so the lookup fails with 21 rather than
    // 29.
    far_name.put32_at_rva(f.import_descriptor_rvas[0] + 12, 0x900000);
    EXPECT_EQ(imports_thrown(far_name), "21: No section found by presented address");
    // A name that runs to the end of the section's extent without a NUL.
    pe_file unterminated = f;
    // idata is a reference into f, whose section list the copies below do not change.
    const auto& idata = f.sections.back();
    const std::uint32_t last = idata.virtual_address + 0x1000 - 8;
    // Grow section 1 (".idata") to 0x1000 bytes both mapped and in the file, and pad the file to
    // match, so the last 8 bytes of the extent are real file data.
    unterminated.set_section(1, sf::virtual_size, 0x1000);
    unterminated.set_section(1, sf::size_of_raw_data, 0x1000);
    unterminated.bytes.resize(idata.pointer_to_raw_data + 0x1000, '\0');
    unterminated.put_bytes(unterminated.offset_of_rva(last), "ABCDEFGH");
    // The library Name points at eight non-NUL bytes that end exactly at the end of the extent.
    unterminated.put32_at_rva(f.import_descriptor_rvas[0] + 12, last);
    EXPECT_EQ(imports_thrown(unterminated), "29: Incorrect import directory");
    // Name one byte before the end of the extent: fewer than 2 bytes to read.
    pe_file short_name = unterminated;
    // At last + 7 only one byte is left, fewer than the two the name read needs.
    short_name.put32_at_rva(f.import_descriptor_rvas[0] + 12, last + 7);
    EXPECT_EQ(imports_thrown(short_name), "29: Incorrect import directory");
    // Descriptor table running off the end of its section.
    pe_file off_end = f;
    // The extent ends at virtual_address + 0x1000, so a descriptor starting 8 bytes before it
    // lacks 12 of its 20 bytes: error 24.
    off_end.set_directory(1, idata.virtual_address + 0x1000 - 8, 20);
    EXPECT_EQ(imports_thrown(off_end), "24: RVA and requested data size does not exist inside section");
}

TEST(PeImports, DescriptorsInTheZeroFilledExtentEndTheList) {
    pe_file f = with_imports(pe_kind::pe32, {{"A.dll", {by_name("Alpha")}}});
    // Copy the one descriptor to the last 20 bytes of the section's file data: the terminating
    // descriptor then lies in the zero-filled rest of the virtual extent.
    const std::uint32_t idata = static_cast<std::uint32_t>(f.sections.size() - 1);
    const auto& s = f.sections[idata];
    // Virtual size 0x100 above the raw size makes the extent end in bytes that exist only as zero
    // fill.
    f.set_section(idata, sf::virtual_size, s.size_of_raw_data + 0x100);
    // moved is the start of the last 20 bytes of the section's file data.
    const std::uint32_t moved = s.virtual_address + s.size_of_raw_data - 20;
    f.put_bytes(f.offset_of_rva(moved), f.bytes.substr(f.offset_of_rva(f.import_descriptor_rvas[0]), 20));
    // The directory's size 20 covers only the moved descriptor; the walk still reads the next one,
    // from the zero fill, as the terminator.
    f.set_directory(1, moved, 20);
    const auto r = load(f);
    ASSERT_FALSE(r.failed) << r.error;
    const auto libs = get_imported_functions(*r.image);
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].functions[0].name, "Alpha");
    // The walk grew the section to its extent; empty() still speaks of the file data.
    const section& sec = r.image->get_sections()[idata];
    // raw_data now holds the whole 0x1000-byte extent while old_size keeps the file's raw size.
    EXPECT_EQ(sec.raw_data.size(), 0x1000u);
    EXPECT_EQ(sec.old_size, s.size_of_raw_data);
}

TEST(PeImports, HostileTablesStayBounded) {
    // 300 descriptors all sharing one 4000-entry address table: 1.2 million entries.
    import_library_spec lib{"S.dll", {}};
    // Ordinals 1 to 4000, all by ordinal, so the shared table needs no name strings.
    for (int i = 0; i < 4000; ++i) lib.functions.push_back(by_ordinal(static_cast<std::uint16_t>(i + 1)));
    pe_builder b(pe_kind::pe32);
    b.add_section(".text", std::string(0x40, '\xC3'), scn_text);
    // Room for 300 descriptors plus a zeroed terminator, in section 1; ".idata" comes after it.
    b.add_section(".desc", std::string(301 * 20, '\0'));
    b.add_import(lib);
    pe_file g = b.build();
    const std::uint32_t desc_rva = g.sections[1].virtual_address;
    // Every copy reuses the generated descriptor's Name RVA, so all 300 name the same library.
    const std::uint32_t name = g.get32(g.offset_of_rva(g.import_descriptor_rvas[0] + 12));
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t at = desc_rva + 20 * i;
        // Offsets 0, 12 and 16 are OriginalFirstThunk, Name and FirstThunk; all point at the one
        // generated pair of tables.
        g.put32_at_rva(at, g.lookup_rvas[0]);
        g.put32_at_rva(at + 12, name);
        g.put32_at_rva(at + 16, g.iat_rvas[0]);
    }
    // Size 20 does not stop the walk, which goes on to the zero terminator after descriptor 299.
    g.set_directory(1, desc_rva, 20);
    const auto r = load(g);
    ASSERT_FALSE(r.failed) << r.error;
    // 300 × 4000 = 1.2 million entries is over the reader's budget.
    EXPECT_EQ(thrown_by([&] { get_imported_functions(*r.image); }), "29: Incorrect import directory");
    // The same table under 20 descriptors is walked in full.
    g.put32_at_rva(desc_rva + 20 * 20 + 12, 0);
    EXPECT_EQ(get_imported_functions(*load(g).image).size(), 20u);

    // 1000 functions whose names share one 128 KiB text: 128 MiB of names.
    import_library_spec many{"L.dll", {by_name(std::string(128 * 1024, 'N'))}};
    for (int i = 1; i < 1000; ++i) many.functions.push_back(by_name("y"));
    pe_file shared = with_imports(pe_kind::pe32_plus, {many});
    // The first lookup entry is the RVA of the 128 KiB name's hint/name entry (top bit clear).
    const std::uint64_t first = shared.get64(shared.offset_of_rva(shared.lookup_rvas[0]));
    auto share_names = [&](int count) {
        pe_file copy = shared;
        // Entries 1 to count-1 are pointed at that same name; entries are 8 bytes in PE32+.
        for (int k = 1; k < count; ++k) copy.put64_at_rva(copy.lookup_rvas[0] + 8 * k, first);
        return copy;
    };
    // 1000 × 128 KiB = 128 MiB of name text, over the budget.
    const auto heavy = load(share_names(1000));
    EXPECT_EQ(thrown_by([&] { get_imported_functions(*heavy.image); }), "29: Incorrect import directory");
    // Fewer of them stay within the budget.
    const auto light = load(share_names(100));
    const auto light_libs = get_imported_functions(*light.image);
    EXPECT_EQ(light_libs[0].functions[99].name.size(), 128u * 1024);
    EXPECT_EQ(light_libs[0].functions[100].name, "y");
}

namespace {

export_spec simple_exports() {
    export_spec e;
    e.dll_name = "sample.dll";
    e.base = 1;
    e.timestamp = 0x5EED;
    e.major_version = 2;
    e.minor_version = 3;
    // Four slots from base 1: named "Alpha" at 0x1000, an empty slot, ordinal-only 0x1020, and
    // "Fwd" forwarded to "OTHER.Beta". The empty slot is dropped, so the list gives ordinals 1, 3
    // and 4.
    e.functions = {{0x1000, "Alpha", ""}, {0, "", ""}, {0x1020, "", ""}, {0, "Fwd", "OTHER.Beta"}};
    return e;
}

pe_file with_exports(export_spec e, pe_kind kind = pe_kind::pe32_plus) {
    section_spec text;
    text.name = ".text";
    text.data = std::string(0x40, '\xC3');
    text.characteristics = scn_text;
    // The explicit virtual size 0x1000 fixes the ".text" extent; the builder places ".edata" after
    // it.
    text.virtual_size = 0x1000;
    return pe_builder(kind).dll().add_section(text).exports(std::move(e)).build();
}

std::string exports_thrown(const pe_file& f) {
    const auto r = load(f);
    EXPECT_FALSE(r.failed) << r.error;
    // nullptr: these callers need only the thrown text, not export_info.
    return thrown_by([&] { get_exported_functions(*r.image, nullptr); });
}

}  // namespace

TEST(PeExports, NamedOrdinalOnlyAndForwarded) {
    const pe_file f = with_exports(simple_exports());
    const auto r = load(f);
    ASSERT_FALSE(r.failed) << r.error;
    export_info info;
    const auto list = get_exported_functions(*r.image, &info);
    EXPECT_EQ(info.name, "sample.dll");
    EXPECT_EQ(info.timestamp, 0x5EEDu);
    EXPECT_EQ(info.major_version, 2);
    EXPECT_EQ(info.minor_version, 3);
    EXPECT_EQ(info.ordinal_base, 1u);
    EXPECT_EQ(info.number_of_functions, 4u);
    // Two names: "Alpha" and "Fwd"; slot 3 (ordinal 0x1020) has none.
    EXPECT_EQ(info.number_of_names, 2u);
    EXPECT_EQ(info.rva_of_functions, f.export_functions_rva);
    EXPECT_EQ(info.rva_of_names, f.export_names_rva);
    EXPECT_EQ(info.rva_of_name_ordinals, f.export_ordinals_rva);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ordinal, 1);
    EXPECT_EQ(list[0].rva, 0x1000u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_TRUE(list[0].has_name);
    EXPECT_EQ(list[0].name_ordinal, 0);
    EXPECT_FALSE(list[0].is_forwarded);
    EXPECT_EQ(list[1].ordinal, 3);
    EXPECT_FALSE(list[1].has_name);
    EXPECT_EQ(list[1].name, "");
    EXPECT_EQ(list[2].ordinal, 4);
    EXPECT_EQ(list[2].name, "Fwd");
    // name_ordinal is the index into the function table (slot 3), not the biased ordinal 4.
    EXPECT_EQ(list[2].name_ordinal, 3);
    EXPECT_TRUE(list[2].is_forwarded);
    EXPECT_EQ(list[2].forwarded_name, "OTHER.Beta");
}

TEST(PeExports, OrdinalBaseLimits) {
    export_spec e;
    e.base = 0xFFFF;
    e.functions = {{0x1000, "", ""}, {0x1010, "", ""}};
    // With base 0xFFFF the second slot would be ordinal 0x10000, past 16 bits.
    EXPECT_EQ(exports_thrown(with_exports(e)), "28: Incorrect export directory");
    // The ordinal check is made only for non-empty slots, so emptying the second leaves 0xFFFF
    // alone and valid.
    e.functions[1].rva = 0;
    const auto list = get_exported_functions(*load(with_exports(e)).image);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ordinal, 0xFFFF);
}

TEST(PeExports, NameSearchTakesTheFirstNameAndForwardingNeedsOne) {
    export_spec e;
    e.functions = {{0x1000, "", ""}, {0, "", "X.Y"}};
    e.names = {{"First", 0}, {"Second", 0}};
    pe_file f = with_exports(e);
    auto list = get_exported_functions(*load(f).image);
    ASSERT_EQ(list.size(), 2u);
    // Both names refer to function 0; the first in name-table order wins.
    EXPECT_EQ(list[0].name, "First");
    // An entry inside the directory without a name is not examined for forwarding.
    EXPECT_FALSE(list[1].is_forwarded);
    EXPECT_EQ(list[1].forwarded_name, "");
    // The builder still points slot 1 at its forwarder text inside the directory.
    EXPECT_GE(list[1].rva, f.export_directory_rva + 4);
    EXPECT_LT(list[1].rva, f.export_directory_rva + f.export_directory_size);
    // Name-ordinal values past the function table name nothing.
    e.names = {{"Stray", 7}, {"Real", 1}};
    list = get_exported_functions(*load(with_exports(e)).image);
    EXPECT_FALSE(list[0].has_name);
    EXPECT_EQ(list[1].name, "Real");
    EXPECT_TRUE(list[1].is_forwarded);
    EXPECT_EQ(list[1].forwarded_name, "X.Y");
}

TEST(PeExports, DirectoryChecks) {
    const pe_file base = with_exports(simple_exports());
    const std::uint32_t d = base.export_directory_rva;
    // Writes a 32-bit field of the export directory: Name is at 12, NumberOfFunctions 20,
    // NumberOfNames 24, AddressOfFunctions 28, AddressOfNames 32, AddressOfNameOrdinals 36.
    auto dir = [&](pe_file& f, std::uint32_t offset, std::uint32_t v) { f.put32_at_rva(d + offset, v); };
    // In the cases, 0x3FFFFFFF hits the function-count limit, and a table at 0xFFFFFFF8 ends past
    // 2^32. 0x400 functions need 4096 bytes, and a 40-byte directory 39 bytes before the extent
    // end is short by one. The "none" expectation is the zero-function case, which returns an
    // empty list without throwing.
    struct check_case {
        const char* what;
        std::function<void(pe_file&)> change;
        const char* expected;
    } cases[] = {
        {"more names than functions", [&](pe_file& f) { dir(f, 24, 5); }, "28: Incorrect export directory"},
        {"names without ordinals", [&](pe_file& f) { dir(f, 36, 0); }, "28: Incorrect export directory"},
        {"ordinals without names", [&](pe_file& f) { dir(f, 32, 0); }, "28: Incorrect export directory"},
        {"no function table", [&](pe_file& f) { dir(f, 28, 0); }, "28: Incorrect export directory"},
        {"0x3FFFFFFF functions", [&](pe_file& f) { dir(f, 20, 0x3FFFFFFF); }, "28: Incorrect export directory"},
        {"function table past 4 GiB", [&](pe_file& f) { dir(f, 28, 0xFFFFFFF8); }, "28: Incorrect export directory"},
        {"function table longer than its section", [&](pe_file& f) { dir(f, 20, 0x400); dir(f, 24, 0); dir(f, 32, 0); dir(f, 36, 0); },
         "28: Incorrect export directory"},
        {"directory in the last 39 bytes", [&](pe_file& f) { f.set_directory(0, d + 0x1000 - 39, 40); },
         "28: Incorrect export directory"},
        {"directory outside every section", [&](pe_file& f) { f.set_directory(0, 0x800000, 40); },
         "21: No section found by presented address"},
        {"function name outside", [&](pe_file& f) { f.put32_at_rva(f.export_names_rva, 0x900000); },
         "21: No section found by presented address"},
        {"no functions", [&](pe_file& f) { dir(f, 20, 0); dir(f, 24, 0); }, "none"},
        {"0x3FFFFFFE functions, zero table", [&](pe_file& f) { dir(f, 20, 0x3FFFFFFE); }, "28: Incorrect export directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pe_file f = base;
        c.change(f);
        EXPECT_EQ(exports_thrown(f), c.expected);
    }
}

TEST(PeExports, InfoIsFilledBeforeTheChecks) {
    pe_file f = with_exports(simple_exports());
    // AddressOfFunctions 0 fails the checks, which run after export_info is filled.
    f.put32_at_rva(f.export_directory_rva + 28, 0);  // no function table
    const auto r = load(f);
    export_info info;
    EXPECT_THROW(get_exported_functions(*r.image, &info), pe_exception);
    EXPECT_EQ(info.name, "sample.dll");
    EXPECT_EQ(info.number_of_functions, 4u);
    // A failing name read stops after the versions.
    f.put32_at_rva(f.export_directory_rva + 12, 0x900000);
    export_info partial;
    EXPECT_THROW(get_exported_functions(*load(f).image, &partial), pe_exception);
    EXPECT_EQ(partial.major_version, 2);
    EXPECT_EQ(partial.number_of_functions, 0u);
}

TEST(PeExports, ThirtyThousandNamedExports) {
    const pe_file f = make_export_heavy_dll(pe_kind::pe32_plus, 30000);
    const auto r = load(f);
    ASSERT_FALSE(r.failed) << r.error;
    const auto list = get_exported_functions(*r.image);
    ASSERT_EQ(list.size(), 30000u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i].name, "ExportedFunction_" + std::to_string(i));
        // Ordinal base 1 makes function i ordinal i + 1.
        ASSERT_EQ(list[i].ordinal, i + 1);
        ASSERT_FALSE(list[i].is_forwarded);
    }
}

namespace {

// The export walk as a scan of the name-ordinal table per function, for comparison.
exported_functions_list reference_exports(const pe_base& image) {
    const pe_properties& props = image.get_properties();
    exported_functions_list out;
    // Directory 0 is the export directory; without it there are no exports.
    if (!props.directory_exists(0)) return out;
    const pe_error error = pe_error::export_directory_incorrect;
    const std::uint32_t d = props.get_directory_rva(0);
    // The 40-byte directory header must lie wholly within the section data from d.
    if (image.section_data_length_from_rva(d) < 40) throw pe_exception(error);
    const auto dir = image.value_from_rva<image_export_directory>(d);
    // Zero functions returns empty before any other field is checked.
    if (dir.NumberOfFunctions == 0) return out;
    // 64-bit counts keep 4 * nf and the sums below from wrapping.
    const std::uint64_t nf = dir.NumberOfFunctions, nn = dir.NumberOfNames;
    const std::uint32_t size = props.get_directory_size(0);
    // Names and ordinals must be both present or both absent. Counts are capped, and each table's
    // end must stay below 2^32.
    if (nn > nf || (dir.AddressOfNames == 0) != (dir.AddressOfNameOrdinals == 0) || dir.AddressOfFunctions == 0 ||
        nf >= 0x3FFFFFFF || nn > 0x3FFFFFFF || dir.AddressOfFunctions + 4 * nf > 0xFFFFFFFFull ||
        dir.AddressOfNames + 4 * nn > 0xFFFFFFFFull || dir.AddressOfNameOrdinals + 4 * nf > 0xFFFFFFFFull)
        throw pe_exception(error);
    // The section data from the table's RVA must hold all nf 4-byte entries.
    if (image.section_data_length_from_rva(dir.AddressOfFunctions) < 4 * nf) throw pe_exception(error);
    if (dir.AddressOfNames) {
        if (image.section_data_length_from_rva(dir.AddressOfNameOrdinals) < 2 * nn) throw pe_exception(error);
        if (image.section_data_length_from_rva(dir.AddressOfNames) < 4 * nn) throw pe_exception(error);
    }
    for (std::uint32_t i = 0; i < nf; ++i) {
        const auto f = image.value_from_rva<std::uint32_t>(dir.AddressOfFunctions + 4 * i);
        if (!f) continue;
        // Checked per non-empty slot only: with base 0xFFFF, slot 0 gives ordinal 0xFFFF and slot
        // 1 would give 0x10000.
        if (std::uint64_t{dir.Base} + i > 0xFFFF) throw pe_exception(error);
        exported_function e;
        e.ordinal = static_cast<std::uint16_t>(dir.Base + i);
        e.rva = f;
        // A linear scan of the name-ordinal table; the break below keeps the first name that
        // refers to slot i.
        for (std::uint32_t j = 0; j < nn; ++j) {
            const auto v = image.value_from_rva<std::uint16_t>(dir.AddressOfNameOrdinals + 2 * j);
            if (v != i) continue;
            e.name = image.string_from_rva(image.value_from_rva<std::uint32_t>(dir.AddressOfNames + 4 * j), error);
            // A name read as empty leaves has_name false.
            e.has_name = !e.name.empty();
            e.name_ordinal = v;
            // Both bounds are taken modulo 2^32, so d + size may wrap. Only named slots reach this
            // test, so an unnamed slot is never forwarded.
            if (std::uint32_t(d + 4) <= f && f < std::uint32_t(d + size)) {
                e.forwarded_name = image.string_from_rva(f, error);
                e.is_forwarded = !e.forwarded_name.empty();
            }
            break;
        }
        out.push_back(e);
    }
    return out;
}

// Joins every field of every entry, so two walks compare as one string and any mismatch shows in
// full.
std::string describe(const exported_functions_list& list) {
    std::string s;
    for (const auto& e : list)
        s += std::to_string(e.ordinal) + "/" + std::to_string(e.rva) + "/" + e.name + "/" + std::to_string(e.has_name) +
             "/" + std::to_string(e.name_ordinal) + "/" + e.forwarded_name + "/" + std::to_string(e.is_forwarded) + ";";
    return s;
}

}  // namespace

TEST(PeExports, DirectoryEndIsA32BitSum) {
    // The directory's address plus its Size wraps in 32 bits: a bogus Size keeps every export
    // (as on kernel32.dll, Size 0xFFFFFFF0), and the forwarder range it bounds wraps with it.
    const pe_file base = with_exports(simple_exports());
    const std::uint32_t d = base.export_directory_rva;
    // The last listed export is "Fwd", whose RVA is its forwarder text inside the directory.
    const std::uint32_t forwarder_rva = [&] {
        const auto list = get_exported_functions(*load(base).image);
        return list.back().rva;
    }();
    ASSERT_GT(forwarder_rva, d + 4);
    // For Size 0xFFFFFFF0, d + Size wraps to d - 16, so the range [d + 4, d - 16) is empty and
    // "Fwd" is not forwarded. The "at" cases set the end on the text's first byte, which the
    // half-open range leaves out.
    const struct {
        const char* what;
        std::uint32_t size;
        bool forwarded;
    } cases[] = {
        {"as built", base.export_directory_size, true},
        {"kernel32's 0xFFFFFFF0", 0xFFFFFFF0u, false},
        {"end wraps to one past the forwarder text", 0u - d + forwarder_rva + 1, true},
        {"end wraps to the forwarder text", 0u - d + forwarder_rva, false},
        {"end one past the forwarder text", forwarder_rva + 1 - d, true},
        {"end at the forwarder text", forwarder_rva - d, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pe_file f = base;
        // Only Size changes, and the load must still succeed, so the walk alone decides.
        f.set_directory(0, d, c.size);
        const auto r = load(f);
        ASSERT_FALSE(r.failed) << r.error;
        const auto list = get_exported_functions(*r.image);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].name, "Alpha");
        EXPECT_EQ(list[2].name, "Fwd");
        EXPECT_EQ(list[2].is_forwarded, c.forwarded);
        EXPECT_EQ(list[2].forwarded_name, c.forwarded ? "OTHER.Beta" : "");
        EXPECT_EQ(describe(list), describe(reference_exports(*r.image)));
    }
}

TEST(PeExports, IndexedNameSearchMatchesTheTableScanOnScrambledTables) {
    // A fixed seed makes each round repeatable; the round number is printed on a mismatch.
    std::mt19937 rng(12345);
    const pe_file base = with_exports(simple_exports());
    int differing_outcomes = 0;
    for (int round = 0; round < 400; ++round) {
        pe_file f = base;
        export_spec e;
        const int functions = 1 + static_cast<int>(rng() % 12);
        const int names = static_cast<int>(rng() % (functions + 1));
        for (int i = 0; i < functions; ++i) {
            export_function_spec fn;
            // Slot kinds: 0 empty, 1 its own RVA, 2 a forwarder, 3 the shared RVA 0x1000.
            const int kind = static_cast<int>(rng() % 4);
            if (kind == 1) fn.rva = 0x1000 + 8 * i;
            if (kind == 2) fn.forwarder = "LIB.F" + std::to_string(i);
            if (kind == 3) fn.rva = 0x1000;
            e.functions.push_back(fn);
        }
        for (int j = 0; j < names; ++j)
            e.names.emplace_back("N" + std::to_string(j), static_cast<std::uint16_t>(rng() % (functions + 2)));
        f = with_exports(e);
        // Scramble a few words of the export section.
        const auto& edata = f.sections.back();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
            // Offsets from 40 bytes into the ".edata" file data up to 5 before its end, so each
            // 2-byte write stays inside it.
            const std::uint32_t at = edata.pointer_to_raw_data + 40 + rng() % (edata.size_of_raw_data - 44);
            f.put16(at, static_cast<std::uint16_t>(rng()));
        }
        const auto r = load(f);
        std::string mine, theirs;
        // Both sides turn a throw into text, so matching failures compare equal too.
        try { mine = describe(get_exported_functions(*r.image)); } catch (const pe_exception& x) { mine = std::string("throw ") + x.what(); }
        try { theirs = describe(reference_exports(*r.image)); } catch (const pe_exception& x) { theirs = std::string("throw ") + x.what(); }
        ASSERT_EQ(mine, theirs) << "round " << round;
        // Counts rounds whose outcome was a throw.
        differing_outcomes += mine.rfind("throw", 0) == 0;
    }
    EXPECT_GT(differing_outcomes, 0);  // the scrambling reaches the failure paths too
}

TEST(PeExports, HugeTablesInTheZeroFilledExtentStayBounded) {
    // 0x3FFFFFFE functions over a 4 GiB-scale zero extent: the walk gives up instead of running for minutes.
    pe_file f = with_exports(simple_exports());
    const std::uint32_t last = static_cast<std::uint32_t>(f.sections.size() - 1);
    // The last section's extent grows to 0x7FFFF000 bytes, almost all of it zero fill.
    f.set_section(last, sf::virtual_size, 0x7FFFF000);
    // SizeOfImage is raised to cover the grown section, so the load still succeeds.
    f.set(field::size_of_image, f.sections[last].virtual_address + 0x7FFFF000);
    // 0x10000000 functions fit the count limit, and their 1 GiB table fits both the extent and 32
    // bits.
    f.put32_at_rva(f.export_directory_rva + 20, 0x10000000);
    f.put32_at_rva(f.export_directory_rva + 24, 0);
    f.put32_at_rva(f.export_directory_rva + 32, 0);
    f.put32_at_rva(f.export_directory_rva + 36, 0);
    const auto r = load(f);
    ASSERT_FALSE(r.failed) << r.error;
    // The walk must throw 28 rather than step through the zero table.
    EXPECT_EQ(thrown_by([&] { get_exported_functions(*r.image); }), "28: Incorrect export directory");
}
