/*
 * Tests the header-property layer in its 32-bit and 64-bit forms. It covers image-base widths,
 * VA/RVA conversion with range checks, data-directory access and removal, directory stripping, the
 * defaults from create_pe and duplication, and stack and heap size widths. It also checks the
 * values that a loaded image reports. Some tests build properties objects directly. Others load
 * fixture files edited through pe_fixtures and read them back through pe_test::load, whose result
 * carries failed, error and image. Thrown errors are compared as text prefixed with their numeric
 * code.
 */
#include <gtest/gtest.h>

#include "test_support.h"

using namespace pe_image;
using pe_test::thrown_by;

// The 32-bit form keeps only the low half of a 64-bit base, so (1<<32)+0x400000 reads back from
// p32 as 0x400000 through both getters. The 64-bit form keeps the whole value and reports its low
// half through get_image_base_32.
TEST(PeProperties, ImageBaseWidths) {
    pe_properties_32 p32;
    p32.set_image_base(0x400000);
    EXPECT_EQ(p32.get_image_base_64(), 0x400000u);
    p32.set_image_base_64((1ull << 32) + 0x400000);
    EXPECT_EQ(p32.get_image_base_32(), 0x400000u);
    EXPECT_EQ(p32.get_image_base_64(), 0x400000u);

    pe_properties_64 p64;
    const std::uint64_t base = (1ull << 32) + 0x400000;
    p64.set_image_base_64(base);
    EXPECT_EQ(p64.get_image_base_32(), 0x400000u);
    EXPECT_EQ(p64.get_image_base_64(), base);
    p64.set_image_base(0x10000);
    EXPECT_EQ(p64.get_image_base_64(), 0x10000u);
}

TEST(PeProperties, AddressConversions) {
    pe_properties_64 p64;
    const std::uint64_t base = (1ull << 32) + 0x400000;
    p64.set_image_base_64(base);
    // va_to_rva subtracts the base and requires the difference to fit 0..0xFFFFFFFF, otherwise it
    // throws code 27. With the false argument the check is skipped, and base - 0x1000 wraps to
    // 0xFFFFF000.
    EXPECT_EQ(p64.va_to_rva(base + 0x1000), 0x1000u);
    EXPECT_EQ(thrown_by([&] { p64.va_to_rva(base - 0x1000); }), "27: Incorrect address conversion");
    EXPECT_EQ(p64.va_to_rva(base - 0x1000, false), 0xFFFFF000u);
    // Offset 0xFFFFFFFF is the largest accepted, and one more (0x100000000) no longer fits an RVA.
    EXPECT_EQ(thrown_by([&] { p64.va_to_rva(std::uint64_t{base + 0x100000000ull}); }), "27: Incorrect address conversion");
    EXPECT_EQ(p64.va_to_rva(std::uint64_t{base + 0xFFFFFFFFull}), 0xFFFFFFFFu);
    EXPECT_EQ(p64.rva_to_va_32(0x1000), 0x401000u);  // low half of ImageBase
    EXPECT_EQ(p64.rva_to_va_64(0x1000), base + 0x1000);

    pe_properties_32 p32;
    p32.set_image_base(0xFFFF0000);
    // rva_to_va_32 throws when base plus RVA passes 32 bits: 0xFFFF0000 + 0x10000 is 0x100000000,
    // while 0xFFFF lands exactly on 0xFFFFFFFF. rva_to_va_64 returns the full sum with no such
    // limit.
    EXPECT_EQ(thrown_by([&] { p32.rva_to_va_32(0x10000); }), "27: Incorrect address conversion");
    EXPECT_EQ(p32.rva_to_va_32(0xFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(p32.rva_to_va_64(0x10000), 1ull << 32);
    EXPECT_EQ(p32.va_to_rva(std::uint32_t{0xFFFF1000}), 0x1000u);
    // A VA below the 32-bit base is refused just as on the 64-bit form.
    EXPECT_EQ(thrown_by([&] { p32.va_to_rva(std::uint32_t{0x1000}); }), "27: Incorrect address conversion");
}

TEST(PeProperties, DirectoryAccess) {
    // Both widths run through a pe_properties base pointer, so every expectation in the loop must
    // hold for each of them.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        std::unique_ptr<pe_properties> p =
            kind ? std::unique_ptr<pe_properties>(new pe_properties_64) : std::unique_ptr<pe_properties>(new pe_properties_32);
        // Entries at or past number_of_rvas_and_sizes do not exist: directory_exists returns
        // false, and both getters and setters throw code 23.
        p->set_number_of_rvas_and_sizes(2);
        p->set_directory_rva(1, 0x2000);
        p->set_directory_size(1, 0x28);
        EXPECT_TRUE(p->directory_exists(1));
        EXPECT_EQ(p->get_directory_size(1), 0x28u);
        EXPECT_FALSE(p->directory_exists(2));
        EXPECT_EQ(thrown_by([&] { p->get_directory_rva(2); }), "23: Specified directory does not exist");
        EXPECT_EQ(thrown_by([&] { p->set_directory_size(2, 1); }), "23: Specified directory does not exist");
        // Raising the count exposes entries that read as zero. An entry counts as existing once
        // its RVA is nonzero.
        p->set_number_of_rvas_and_sizes(16);
        EXPECT_FALSE(p->directory_exists(6));
        EXPECT_EQ(p->get_directory_rva(6), 0u);
        p->set_directory_rva(6, 0x100);  // size plays no part
        EXPECT_TRUE(p->directory_exists(6));

        // Removing the relocations marks the image as stripped and not relocatable.
        p->set_directory_rva(5, 0x3000);
        // Removing entry 5 sets bit 0x0001 in the characteristics (0x2022 to 0x2023) and clears
        // 0x0040 in the DLL characteristics (0x0140 to 0x0100).
        p->set_characteristics(0x2022);
        p->set_dll_characteristics(0x0140);
        p->remove_directory(5);
        EXPECT_FALSE(p->directory_exists(5));
        EXPECT_EQ(p->get_characteristics(), 0x2023);
        EXPECT_EQ(p->get_dll_characteristics(), 0x0100);
        // Removing entry 0 clears bit 0x2000 (0x2023 to 0x0023).
        p->set_directory_rva(0, 0x4000);
        p->remove_directory(0);
        EXPECT_EQ(p->get_characteristics(), 0x0023);
        p->remove_directory(0);  // absent: nothing changes
        EXPECT_EQ(p->get_characteristics(), 0x0023);
    }
}

TEST(PeProperties, StripDataDirectories) {
    pe_properties_32 p;
    p.set_number_of_rvas_and_sizes(16);
    p.set_directory_rva(1, 0x2000);
    p.set_directory_rva(12, 0x3000);
    // The result is the new entry count. Without the flag it ends one past the last entry with an
    // RVA, so entry 12 gives 13. With the flag, entry 12 no longer holds the count, and entry 1
    // leaves 2.
    EXPECT_EQ(p.strip_data_directories(0, false), 13u);
    EXPECT_EQ(p.strip_data_directories(0, true), 2u);
    p.set_number_of_rvas_and_sizes(16);
    EXPECT_EQ(p.strip_data_directories(6, true), 5u);  // stops at i = min - 2 on empty entries
    p.set_number_of_rvas_and_sizes(16);
    // With entry 1 cleared as well, no entry keeps the count up and it drops to 0.
    p.set_directory_rva(1, 0);
    EXPECT_EQ(p.strip_data_directories(0, true), 0u);
}

TEST(PeProperties, CreateAndDuplicate) {
    pe_properties_64 p;
    // create_pe fills in a fresh 64-bit header. The first argument shows up as the section
    // alignment and the second as the subsystem; the other fields take the defaults checked below.
    p.create_pe(0x1000, 2);
    EXPECT_EQ(p.get_pe_signature(), 0x00004550u);
    EXPECT_EQ(p.get_machine(), 0x14C);
    EXPECT_EQ(p.get_size_of_optional_header(), 240);
    EXPECT_EQ(p.get_magic(), 0x20B);
    EXPECT_EQ(p.get_image_base_64(), 0x400000u);
    EXPECT_EQ(p.get_section_alignment(), 0x1000u);
    EXPECT_EQ(p.get_file_alignment(), 0x200u);
    EXPECT_EQ(p.get_size_of_headers(), 0x400u);
    EXPECT_EQ(p.get_subsystem(), 2);
    EXPECT_EQ(p.get_stack_size_reserve_64(), 0x100000u);
    EXPECT_EQ(p.get_heap_size_commit_64(), 0x1000u);
    EXPECT_EQ(p.get_number_of_rvas_and_sizes(), 16u);
    // duplicate copies the whole NT header byte for byte and keeps the width, so get_pe_type still
    // gives 1 for the 64-bit form.
    auto copy = p.duplicate();
    EXPECT_EQ(std::memcmp(copy->get_nt_headers_ptr(), p.get_nt_headers_ptr(), p.get_sizeof_nt_header()), 0);
    EXPECT_EQ(copy->get_pe_type(), 1);

    pe_properties_32 q;
    q.create_pe(0x200, 3);
    EXPECT_EQ(q.get_size_of_optional_header(), 224);
    EXPECT_EQ(q.get_magic(), 0x10B);
    // The NT header size is 24 bytes plus the optional header: 24 + 224 = 248 for 32-bit and 24 +
    // 240 = 264 for 64-bit. get_needed_magic gives the magic each width expects.
    EXPECT_EQ(q.get_sizeof_nt_header(), 248u);
    EXPECT_EQ(q.get_sizeof_opt_headers(), 224u);
    EXPECT_EQ(p.get_sizeof_nt_header(), 264u);
    EXPECT_EQ(q.get_needed_magic(), 0x10B);
    EXPECT_EQ(p.get_needed_magic(), 0x20B);
}

TEST(PeProperties, StackAndHeapSizesOfBothWidths) {
    pe_properties_32 p32;
    // The 32-bit form stores stack and heap sizes in 32 bits, so 0x1_0000_2000 keeps only 0x2000.
    // The 64-bit form keeps the full value and reports its low half through the _32 getter.
    p32.set_heap_size_commit(std::uint64_t{0x1'0000'2000});
    EXPECT_EQ(p32.get_heap_size_commit_64(), 0x2000u);
    p32.set_stack_size_reserve(std::uint32_t{0xFFFFFFFF});
    EXPECT_EQ(p32.get_stack_size_reserve_64(), 0xFFFFFFFFu);

    pe_properties_64 p64;
    p64.set_heap_size_reserve(std::uint64_t{0x1'0000'2000});
    EXPECT_EQ(p64.get_heap_size_reserve_64(), 0x1'0000'2000u);
    EXPECT_EQ(p64.get_heap_size_reserve_32(), 0x2000u);
    p64.set_stack_size_commit(std::uint32_t{0x3000});
    EXPECT_EQ(p64.get_stack_size_commit_64(), 0x3000u);
}

TEST(PeProperties, GettersReadTheFileFields) {
    // Every field the extractor reads, through a loaded file of each kind.
    for (auto kind : {pe_fixtures::pe_kind::pe32, pe_fixtures::pe_kind::pe32_plus}) {
        SCOPED_TRACE(kind == pe_fixtures::pe_kind::pe32 ? "PE32" : "PE32+");
        using field = pe_fixtures::pe_file::field;
        pe_fixtures::pe_file f = pe_fixtures::pe_builder(kind).build();
        f.set(field::machine, 0x1234);
        f.set(field::time_date_stamp, 0x11223344);
        f.set(field::number_of_symbols, 0x55);
        f.set(field::characteristics, 0x2102);
        f.set(field::major_linker_version, 0xAB);
        f.set(field::minor_linker_version, 0xCD);
        f.set(field::size_of_code, 0x1200);
        f.set(field::major_os_version, 0x0A01);
        f.set(field::minor_os_version, 0x0B02);
        f.set(field::major_image_version, 0x0C03);
        f.set(field::minor_image_version, 0x0D04);
        f.set(field::major_subsystem_version, 0x0E05);
        f.set(field::minor_subsystem_version, 0x0F06);
        f.set(field::subsystem, 2);
        f.set(field::dll_characteristics, 0x8160);
        f.set(field::size_of_stack_reserve, 0x210000);
        f.set(field::size_of_stack_commit, 0x3000);
        f.set(field::size_of_heap_reserve, 0x220000);
        f.set(field::size_of_heap_commit, 0x4000);
        f.set(field::checksum, 0x77);
        f.set(field::address_of_entry_point, 0x1004);
        const auto r = pe_test::load(f);
        ASSERT_FALSE(r.failed) << r.error;
        const pe_properties& p = r.image->get_properties();
        EXPECT_EQ(p.get_machine(), 0x1234);
        EXPECT_EQ(p.get_time_date_stamp(), 0x11223344u);
        EXPECT_EQ(p.get_number_of_symbols(), 0x55u);
        EXPECT_EQ(p.get_characteristics(), 0x2102);
        EXPECT_EQ(p.get_major_linker_version(), 0xAB);
        EXPECT_EQ(p.get_minor_linker_version(), 0xCD);
        EXPECT_EQ(p.get_size_of_code(), 0x1200u);
        EXPECT_EQ(p.get_major_os_version(), 0x0A01);
        EXPECT_EQ(p.get_minor_os_version(), 0x0B02);
        EXPECT_EQ(p.get_major_image_version(), 0x0C03);
        EXPECT_EQ(p.get_minor_image_version(), 0x0D04);
        EXPECT_EQ(p.get_major_subsystem_version(), 0x0E05);
        EXPECT_EQ(p.get_minor_subsystem_version(), 0x0F06);
        EXPECT_EQ(p.get_subsystem(), 2);
        EXPECT_EQ(p.get_dll_characteristics(), 0x8160);
        EXPECT_EQ(p.get_stack_size_reserve_64(), 0x210000u);
        EXPECT_EQ(p.get_stack_size_commit_64(), 0x3000u);
        EXPECT_EQ(p.get_heap_size_reserve_64(), 0x220000u);
        EXPECT_EQ(p.get_heap_size_commit_64(), 0x4000u);
        EXPECT_EQ(p.get_checksum(), 0x77u);
        EXPECT_EQ(p.get_entry_point(), 0x1004u);
        // The default builder output has one section at 0x1000 with section alignment 0x1000. Only
        // the image base differs by width.
        EXPECT_EQ(p.get_number_of_sections(), 1);
        EXPECT_EQ(p.get_size_of_headers(), f.size_of_headers);
        EXPECT_EQ(p.get_section_alignment(), 0x1000u);
        EXPECT_EQ(p.get_base_of_code(), 0x1000u);
        EXPECT_EQ(p.get_image_base_64(), kind == pe_fixtures::pe_kind::pe32 ? 0x400000u : 0x140000000u);
    }
}

// A file cut inside the data directories fails to load but still yields an image holding what was
// read before the cut.
TEST(PeProperties, UnreadFieldsAreZero) {
    pe_fixtures::pe_file f = pe_fixtures::pe_builder().build();
    f = f.cut_at(pe_fixtures::pe_file::cut::inside_data_directories);
    const auto r = pe_test::load(f);
    ASSERT_TRUE(r.failed);
    const pe_properties& p = r.image->get_properties();
    // The default builder produces PE32+, so the magic read before the cut is 0x20B, and the
    // directory count was read too.
    EXPECT_EQ(p.get_magic(), 0x20B);
    EXPECT_EQ(p.get_number_of_rvas_and_sizes(), 16u);
    // Directories past the cut were never read.
    EXPECT_EQ(p.get_directory_rva(15), 0u);
    // Section headers follow the directories, so none were read.
    EXPECT_EQ(r.image->get_sections().size(), 0u);
}
