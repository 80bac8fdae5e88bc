/*
 * Tests LoadPeImage and the reader behind it, from the DOS header probe through the NT headers,
 * data directories, section table checks, section data and header data to RVA lookups on the
 * result. Input that fails before the PE signature and magic are accepted makes LoadPeImage throw
 * a code-prefixed pe_exception, and no image is returned. Later failures return the partial image
 * together with error text, which pe_test::load exposes as failed, error and position_after.
 * Fixture files from pe_builder are edited field by field with set, set_section, cut_at or put*
 * before loading. Further tests pin down the stream position after failures, buffer sharing and
 * freeing for large files, and saved fuzz inputs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "test_support.h"

using namespace pe_image;
using namespace pe_fixtures;
using pe_test::load;
using pe_test::thrown_by;
using field = pe_file::field;
using sf = pe_file::section_field;

namespace {

// Builds .text with 0x300 bytes and .data with 0x40 bytes. The 19-byte stub between the DOS header
// and the NT headers is what the reader later returns as the rich overlay.
pe_file two_section_image(pe_kind kind = pe_kind::pe32_plus) {
    return pe_builder(kind)
        .dos_stub(std::string("stub-and-rich-bytes", 19))
        .add_section(".text", std::string(0x300, '\x90'), scn_text)
        .add_section(".data", std::string(0x40, '\x11'), scn_data)
        .build();
}

}  // namespace

TEST(PeReader, ReadsCompleteImagesOfBothKinds) {
    for (pe_kind kind : {pe_kind::pe32, pe_kind::pe32_plus}) {
        SCOPED_TRACE(kind == pe_kind::pe32 ? "PE32" : "PE32+");
        const pe_file file = two_section_image(kind);
        auto stream = file.stream();
        const auto r = load(stream);
        ASSERT_FALSE(r.failed) << r.error;
        const pe_base& img = *r.image;
        EXPECT_EQ(img.get_properties().get_pe_type(), kind == pe_kind::pe32 ? 0 : 1);
        EXPECT_EQ(img.get_dos_header().e_magic, 0x5A4D);
        EXPECT_EQ(img.get_dos_header().e_lfanew, static_cast<std::int32_t>(file.nt_offset));
        // The rich overlay is every byte from the end of the 64-byte DOS header up to the NT
        // headers.
        EXPECT_EQ(img.get_rich_overlay().str(), file.bytes.substr(64, file.nt_offset - 64));
        ASSERT_EQ(img.get_sections().size(), 2u);
        const section& text = img.get_sections()[0];
        EXPECT_EQ(text.get_name(), ".text");
        EXPECT_FALSE(text.is_broken());
        // Worked example: .text's 0x300 bytes round up to 0x400 at file alignment 0x200, and
        // .data's 0x40 bytes round up to 0x200.
        EXPECT_EQ(text.raw_data.size(), 0x400u);  // SizeOfRawData, file-aligned
        EXPECT_EQ(text.raw_data.str(), file.bytes.substr(file.sections[0].pointer_to_raw_data, 0x400));
        // old_size keeps the never_grown marker until a lookup grows the section.
        EXPECT_EQ(text.old_size, section::never_grown);
        EXPECT_EQ(img.get_sections()[1].raw_data.str(), file.bytes.substr(file.sections[1].pointer_to_raw_data, 0x200));
        // Headers run up to the first section's data.
        EXPECT_EQ(img.get_headers_data().str(), file.bytes.substr(0, file.sections[0].pointer_to_raw_data));
        // 0x3000 covers the headers page plus one 0x1000 page for each of the two sections.
        EXPECT_EQ(img.get_properties().get_size_of_image(), 0x3000u);
        EXPECT_EQ(img.get_properties().get_number_of_rvas_and_sizes(), 16u);
        // A position of 0 shows the stream was put back where loading started.
        EXPECT_EQ(r.position_after, 0);
        EXPECT_TRUE(stream.good());
    }
}

// Each case breaks the image at or before the signature and magic checks, where LoadPeImage throws
// instead of returning a partial image.
TEST(PeReader, NonPeInputThrowsAndYieldsNoImage) {
    const pe_file good = two_section_image();
    struct bad_case {
        const char* what;
        std::function<void(pe_file&)> change;
        const char* expected;
    } cases[] = {
        {"empty file", [](pe_file& f) { f.bytes.clear(); }, "2: Unable to read IMAGE_DOS_HEADER"},
        {"shorter than 64 bytes", [](pe_file& f) { f = f.cut_at(pe_file::cut::inside_dos_header); },
         "2: Unable to read IMAGE_DOS_HEADER"},
        {"no MZ", [](pe_file& f) { f.put16(0, 0x4D5A); }, "2: IMAGE_DOS_HEADER signature is incorrect"},
        {"negative e_lfanew", [](pe_file& f) { f.set_e_lfanew(-8); }, "3: Cannot reach IMAGE_NT_HEADERS"},
        {"e_lfanew past the end", [](pe_file& f) { f.set_e_lfanew(0x7FFFFFF0); }, "3: Cannot reach IMAGE_NT_HEADERS"},
        {"cut inside NT headers", [](pe_file& f) { f = f.cut_at(pe_file::cut::inside_nt_headers); },
         "4: Error reading IMAGE_NT_HEADERS"},
        {"no PE signature", [](pe_file& f) { f.set(field::signature, 0x00004551); }, "7: Incorrect PE signature"},
        {"unknown magic", [](pe_file& f) { f.set(field::magic, 0x107); }, "7: Incorrect PE signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pe_file f = good;
        c.change(f);
        auto stream = f.stream();
        std::shared_ptr<pe_base> image;
        // The assignment never completes, so image stays null. thrown_by yields the message with
        // its numeric code in front.
        EXPECT_EQ(thrown_by([&] {
                      std::optional<std::string> text;
                      image = LoadPeImage(stream, &text);
                  }),
                  c.expected);
        EXPECT_EQ(image, nullptr);
        // The probe clears the stream's state; a failed stream refused the seek back.
        EXPECT_TRUE(stream.good());
    }
}

// Once signature and magic pass, each later failure returns the image built so far, with the error
// text in load's result. The fields sections, headers_length and directories_read record how far
// reading got.
TEST(PeReader, ReaderFailuresReturnThePartialImageAndText) {
    struct stage_case {
        const char* what;
        std::function<void(pe_file&)> change;
        const char* text;
        // The number of section headers kept before the failure: a table cut partway keeps its one
        // complete entry.
        std::size_t sections;
        // The header data stays empty in every case here.
        std::uint64_t headers_length;
        bool directories_read;
    } cases[] = {
        {"directories cut", [](pe_file& f) { f = f.cut_at(pe_file::cut::inside_data_directories); },
         "Error reading DATA_DIRECTORY headers", 0, 0, false},
        {"97 sections", [](pe_file& f) { f.set(field::number_of_sections, 97); }, "Incorrect number of sections", 0, 0, true},
        {"section alignment 0x1001", [](pe_file& f) { f.set(field::section_alignment, 0x1001); },
         "Incorrect section alignment", 0, 0, true},
        {"file alignment 0x300", [](pe_file& f) { f.set(field::file_alignment, 0x300); }, "Incorrect file alignment", 0, 0, true},
        {"size of image 0", [](pe_file& f) { f.set(field::size_of_image, 0); }, "Incorrect size of image", 0, 0, true},
        {"section table past the end",
         [](pe_file& f) { f.set(field::size_of_optional_header, 0xFFF0); }, "Cannot reach section headers", 0, 0, true},
        {"cut in section table", [](pe_file& f) { f = f.cut_at(pe_file::cut::inside_section_table); },
         "Error reading section header", 1, 0, true},
        {"headers over first section", [](pe_file& f) { f.set(field::size_of_headers, 0x1001); },
         "Incorrect size of headers", 2, 0, true},
        {"gap between sections", [](pe_file& f) { f.set_section(1, sf::virtual_address, 0x3000); },
         "Section table is incorrect", 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pe_file f = two_section_image();
        // Directory 12 gets an entry, so directory_exists(12) shows whether the data directories
        // were read before the failure.
        f.set_directory(12, 0x1100, 0x1C);
        c.change(f);
        const auto r = load(f);
        ASSERT_NE(r.image, nullptr);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, c.text);
        EXPECT_EQ(r.image->get_dos_header().e_magic, 0x5A4D);
        EXPECT_EQ(r.image->get_properties().get_pe_signature(), 0x00004550u);
        EXPECT_EQ(r.image->get_sections().size(), c.sections);
        EXPECT_EQ(r.image->get_headers_data().size(), c.headers_length);
        EXPECT_EQ(r.image->get_properties().directory_exists(12), c.directories_read);
    }
}

// A misaligned e_lfanew still passes the probe, but the reader stops right after the DOS header,
// keeping no signature, sections or rich overlay.
TEST(PeReader, MisalignedNtHeadersKeepOnlyTheDosHeader) {
    pe_file f = two_section_image();
    // Move the NT headers to 0x42: the probe still finds them, the reader refuses them.
    const std::string nt = f.bytes.substr(f.nt_offset, f.size_of_headers - f.nt_offset - 8);
    f.put_bytes(0x42, nt);
    f.set_e_lfanew(0x42);
    const auto r = load(f);
    ASSERT_NE(r.image, nullptr);
    EXPECT_EQ(r.error, "PE header is not DWORD-aligned");
    EXPECT_EQ(r.image->get_dos_header().e_lfanew, 0x42);
    EXPECT_EQ(r.image->get_properties().get_pe_signature(), 0u);
    EXPECT_TRUE(r.image->get_sections().empty());
    EXPECT_TRUE(r.image->get_rich_overlay().empty());
    EXPECT_EQ(r.position_after, 0);
}

TEST(PeReader, StreamPositionAfterFailureFollowsTheFailingOperation) {
    // A value check puts the stream back where loading started.
    pe_file f = two_section_image();
    f.set(field::section_alignment, 3);
    auto stream = f.stream();
    EXPECT_EQ(load(stream).position_after, 0);
    // A short read leaves it at the end of the file.
    const pe_file cut = two_section_image().cut_at(pe_file::cut::inside_section_table);
    auto cut_stream = cut.stream();
    const auto r = load(cut_stream);
    EXPECT_EQ(r.error, "Error reading section header");
    EXPECT_EQ(r.position_after, static_cast<std::streamoff>(cut.bytes.size()));
    // Loading from a later position seeks back to it.
    std::string shifted = std::string(16, 'x') + two_section_image().bytes;
    // The DOS header is found at offset 16, but e_lfanew is applied from offset 0 and so lands 16
    // bytes before the real NT headers. Loading throws, and the stream is returned to 16.
    std::istringstream s(shifted, std::ios::binary);
    s.seekg(16);
    ASSERT_THROW(LoadPeImage(s, nullptr), pe_exception);  // positions inside the file are absolute
    EXPECT_EQ(static_cast<std::streamoff>(s.tellg()), 16);
}

// These cases show the accepted pairs: file alignment 0x200 under section alignment 0x1000, or
// both equal (0x100/0x100, 0x1000/0x1000). Rejected are 0x100 under 0x1000, file alignment above
// section alignment, and section alignment 0 or 0x1800. The pair 0/0 passes both alignment checks
// and fails later on the image size.
TEST(PeReader, AlignmentRules) {
    struct alignment_case {
        std::uint32_t file, section;
        const char* error;  // "" when accepted
    } cases[] = {
        {0x200, 0x1000, ""},
        {0x100, 0x1000, "Incorrect file alignment"},
        {0x100, 0x100, ""},
        {0x200, 0, "Incorrect file alignment"},
        {0, 0, "Incorrect size of image"},
        {0x2000, 0x1000, "Incorrect file alignment"},
        {0x1000, 0x1000, ""},
        {0x200, 0x1800, "Incorrect section alignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.file << "/" << c.section);
        pe_file f = pe_builder().add_section(".text", std::string(0x10, '\xC3'), scn_text).build();
        f.set(field::file_alignment, c.file);
        f.set(field::section_alignment, c.section);
        const auto r = load(f);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(PeReader, DirectoryCountIsCappedAndZeroReadsNone) {
    pe_file f = two_section_image();
    // A count of 0x20 is capped at 16, so entry 15 is still read while index 16 throws.
    f.set(field::number_of_rva_and_sizes, 0x20);
    f.set_directory(15, 0x1234, 8);
    auto r = load(f);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.image->get_properties().get_number_of_rvas_and_sizes(), 16u);
    EXPECT_EQ(r.image->get_properties().get_directory_rva(15), 0x1234u);
    EXPECT_THROW(r.image->get_properties().get_directory_rva(16), pe_exception);

    // A count of 0 reads no entries at all, yet the section table still loads.
    pe_file none = pe_builder().number_of_rva_and_sizes(0).directory(1, 0, 0).build();
    r = load(none);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.image->get_properties().get_number_of_rvas_and_sizes(), 0u);
    EXPECT_FALSE(r.image->get_properties().directory_exists(0));
    EXPECT_EQ(r.image->get_sections().size(), 1u);
}

// 96 entries are accepted, whereas 97 fails with "Incorrect number of sections" in the
// staged-failure test.
TEST(PeReader, NinetySixSectionsAreRead) {
    pe_builder b;
    for (int i = 0; i < 96; ++i) b.add_section(".s" + std::to_string(i), std::string(8, static_cast<char>(i)));
    const auto r = load(b.build());
    EXPECT_FALSE(r.failed) << r.error;
    ASSERT_EQ(r.image->get_sections().size(), 96u);
    EXPECT_EQ(r.image->get_sections()[95].get_name(), ".s95");
    EXPECT_EQ(r.image->get_sections()[95].raw_data[7], 95);
}

// Only the third section is damaged. It stays in the table with its SizeOfRawData as adjusted by
// the reader, its data may be dropped, and the first two sections stay intact.
TEST(PeReader, BrokenSectionsAreKeptAndReadingGoesOn) {
    struct section_case {
        const char* what;
        std::function<void(pe_file&)> change;  // applied to the last of three sections
        bool broken;
        std::uint32_t size_of_raw_data;  // as kept
        // The bytes raw_data holds after loading, 0 when the data was dropped.
        std::uint64_t data_size;
    } cases[] = {
        {"both sizes 0", [](pe_file& f) { f.set_section(2, sf::virtual_size, 0); f.set_section(2, sf::size_of_raw_data, 0); },
         true, 0, 0},
        {"raw 0x400 over virtual 0x100", [](pe_file& f) { f.set_section(2, sf::virtual_size, 0x100); }, false, 0x400, 0x400},
        {"virtual 0 lowers raw size to 0", [](pe_file& f) { f.set_section(2, sf::virtual_size, 0); }, false, 0, 0},
        {"data past end of file", [](pe_file& f) { f.set_section(2, sf::pointer_to_raw_data, 0x10000); }, true, 0x400, 0},
        {"address plus size past 4 GiB",
         [](pe_file& f) { f.set_section(2, sf::virtual_address, 0xFFFFF000); f.set_section(2, sf::virtual_size, 0x2000); },
         true, 0x400, 0},
        {"raw pointer plus size past 4 GiB",
         [](pe_file& f) { f.set_section(2, sf::pointer_to_raw_data, 0xFFFFFE00); }, true, 0x400, 0},
        {"virtual size above 2 GiB", [](pe_file& f) { f.set_section(2, sf::virtual_size, 0x80000001); }, true, 0x400, 0},
        {"raw size above 2 GiB", [](pe_file& f) { f.set_section(2, sf::size_of_raw_data, 0x80000001); }, true, 0x80000001, 0},
        {"virtual extent past image", [](pe_file& f) { f.set_section(2, sf::virtual_size, 0x5000); }, true, 0x400, 0},
        {"raw size past image with virtual size 0 is dropped first",
         [](pe_file& f) { f.set_section(2, sf::virtual_size, 0); f.set_section(2, sf::size_of_raw_data, 0x3000); },
         false, 0, 0},
    };
    // In the last case the reader first lowers SizeOfRawData to 0 because the virtual size is 0,
    // so the 0x3000 raw size never reaches the image-extent check and the section is not broken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pe_file f = pe_builder()
                        .add_section(".text", std::string(0x200, '\x90'), scn_text)
                        .add_section(".rdata", std::string(0x200, 'r'))
                        .add_section(".data", std::string(0x400, 'd'), scn_data)
                        .build();
        f.put32(f.section_header_offset(3), 0);  // nothing after the table
        c.change(f);
        const auto r = load(f);
        ASSERT_EQ(r.image->get_sections().size(), 3u);
        const section& s = r.image->get_sections()[2];
        EXPECT_EQ(s.is_broken(), c.broken);
        EXPECT_EQ(s.header.SizeOfRawData, c.size_of_raw_data);
        EXPECT_EQ(s.raw_data.size(), c.data_size);
        EXPECT_FALSE(r.image->get_sections()[0].is_broken());
        EXPECT_FALSE(r.image->get_sections()[1].is_broken());
        EXPECT_EQ(r.image->get_sections()[1].raw_data.size(), 0x200u);
    }
}

// The broken middle section keeps its slot, and reading goes on to .c.
TEST(PeReader, ZeroSizeSectionInTheMiddleDoesNotStopTheTable) {
    pe_file f = pe_builder()
                    .add_section(".a", std::string(0x10, 'a'))
                    .add_section(".b", std::string(0x10, 'b'))
                    .add_section(".c", std::string(0x10, 'c'))
                    .build();
    f.set_section(1, sf::virtual_size, 0);
    f.set_section(1, sf::size_of_raw_data, 0);
    const auto r = load(f);
    ASSERT_EQ(r.image->get_sections().size(), 3u);
    EXPECT_TRUE(r.image->get_sections()[1].is_broken());
    EXPECT_TRUE(r.image->get_sections()[1].empty());
    EXPECT_EQ(r.image->get_sections()[2].raw_data[0], 'c');
    // The broken section's zero extent leaves a gap in the chain.
    EXPECT_EQ(r.error, "Section table is incorrect");
}

TEST(PeReader, HeadersStopAtTheFirstSectionData) {
    // No section with data: the headers run to SizeOfHeaders or the end of the file.
    pe_file f = pe_builder().add_section(".bss", "").build();
    f.set_section(0, sf::virtual_size, 0x100);
    auto r = load(f);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.image->get_headers_data().size(), f.size_of_headers);

    pe_file small = f;
    // SizeOfHeaders of 0x1000 lies past the end of this small file, so the header data stops at
    // the file's end.
    small.set(field::size_of_headers, 0x1000);
    r = load(small);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(r.image->get_headers_data().size(), small.bytes.size());
}

TEST(PeReader, HeadersPastTheFileFailAfterReadingWhatIsThere) {
    // FileAlignment 0x10000 rounds the data start down to 0 while PointerToRawData lies past the end.
    pe_file f = pe_builder().section_alignment(0x10000).file_alignment(0x10000)
                    .add_section(".text", std::string(0x40, '\xC3'), scn_text).build().truncated(0x400);
    f.set_section(0, sf::pointer_to_raw_data, 0xFFF0);
    f.set_section(0, sf::size_of_raw_data, 0x200);
    f.set(field::size_of_headers, 0x10000);
    const auto r = load(f);
    EXPECT_EQ(r.error, "Error reading file");
    // The header length comes from PointerToRawData 0xFFF0. Only the 0x400 bytes in the file are
    // stored and the rest read as zero, and the short read is what leaves the error text and the
    // stream at the end.
    const byte_string& headers = r.image->get_headers_data();
    EXPECT_EQ(headers.size(), 0xFFF0u);
    EXPECT_EQ(headers.stored_size(), 0x400u);
    EXPECT_EQ(headers[0], 'M');
    EXPECT_EQ(headers[0xFFEF], 0);
    EXPECT_EQ(r.position_after, static_cast<std::streamoff>(f.bytes.size()));
}

TEST(PeReader, OverlappingSectionsShareOneCopyOfTheFile) {
    pe_builder b;
    b.add_section(".base", std::string(0x2000, 'z'));
    pe_file f = b.build();
    // 95 more table entries would not fit before the data; rebuild with room for 96.
    pe_builder many;
    section_spec first;
    first.name = ".s0";
    first.data = std::string(0x2000, 'q');
    many.add_section(first);
    for (int i = 1; i < 96; ++i) {
        section_spec s;
        s.name = ".s" + std::to_string(i);
        s.pointer_to_raw_data = 0;  // filled below
        s.size_of_raw_data = 0x2000;
        s.virtual_size = 0x2000;
        many.add_section(s);
    }
    f = many.build();
    // Every later entry is pointed at the first section's file data after the build, so a single
    // stored buffer backs all 96 sections.
    for (std::uint32_t i = 1; i < 96; ++i) f.set_section(i, sf::pointer_to_raw_data, f.sections[0].pointer_to_raw_data);
    const auto r = load(f);
    EXPECT_FALSE(r.failed) << r.error;
    ASSERT_EQ(r.image->get_sections().size(), 96u);
    const unsigned char* shared = r.image->get_sections()[0].raw_data.stored_data();
    for (const section& s : r.image->get_sections()) {
        EXPECT_FALSE(s.is_broken());
        EXPECT_EQ(s.raw_data.size(), 0x2000u);
        EXPECT_EQ(s.raw_data.stored_data(), shared);
        EXPECT_EQ(s.raw_data[0x1FFF], 'q');
    }
}

TEST(PeReader, HugeVirtualSizesCostNoMemory) {
    // A broken section with a 4 GiB-scale extent grows only logically.
    pe_file f = pe_builder().add_section(".text", std::string(0x10, '\xC3'), scn_text)
                    .add_section(".big", std::string(0x20, 'b')).build();
    f.set_section(1, sf::virtual_size, 0xFFFFC001);
    const auto r = load(f);
    const section& big = r.image->get_sections()[1];
    ASSERT_TRUE(big.is_broken());
    EXPECT_TRUE(big.raw_data.empty());
    // Reading far inside the extent returns zero without storing anything.
    EXPECT_EQ(r.image->value_from_rva<std::uint32_t>(0x2000 + 0x80000000u), 0u);
    // 0xFFFFC001 rounded up to the 0x1000 section alignment is 0xFFFFD000, the logical size after
    // that lookup. old_size 0 records the size before the growth.
    EXPECT_EQ(big.raw_data.size(), 0xFFFFD000u);
    EXPECT_EQ(big.raw_data.stored_size(), 0u);
    EXPECT_EQ(big.old_size, 0u);
    EXPECT_TRUE(big.empty());
}

TEST(PeReader, RvaLookups) {
    const pe_file f = two_section_image();
    const auto r = load(f);
    const pe_base& img = *r.image;
    // With this builder the header data is 0x400 bytes, matching SizeOfHeaders.
    const auto headers = static_cast<std::uint32_t>(img.get_headers_data().size());
    ASSERT_EQ(headers, f.size_of_headers);
    // A value ending exactly at the end of the headers is looked up in the sections.
    EXPECT_EQ(thrown_by([&] { img.value_from_rva<std::uint32_t>(headers - 4); }),
              "21: No section found by presented address");
    EXPECT_EQ(img.value_from_rva<std::uint32_t>(headers - 5), f.get32(headers - 5));
    EXPECT_EQ(img.value_from_rva<std::uint16_t>(0), 0x5A4D);
    // section_data_length_from_rva counts bytes from the RVA to the end of what is mapped there.
    // For example, 0x1100 in .text leaves 0x1000 - 0x100 = 0xF00, 0x2FFF is the last byte of
    // .data's extent, and 0x3000 lies past every section.
    EXPECT_EQ(img.section_data_length_from_rva(0x10), headers - 0x10);
    EXPECT_EQ(img.section_data_length_from_rva(0x1100), 0xF00u);
    EXPECT_EQ(img.section_data_length_from_rva(0x2FFF), 1u);
    EXPECT_EQ(thrown_by([&] { img.section_data_length_from_rva(0x3000); }), "21: No section found by presented address");
    EXPECT_EQ(&img.section_from_rva(0x2000), &img.get_sections()[1]);

    // Reading the zero-filled part of the extent grows the section once; empty() still speaks of the file data.
    const section& data = img.get_sections()[1];
    EXPECT_EQ(data.raw_data.size(), 0x200u);
    // An 8-byte read at 0x2800, past .data's 0x200 stored bytes, grows it to its 0x1000 virtual
    // extent.
    EXPECT_EQ(img.value_from_rva<std::uint64_t>(0x2800), 0u);
    EXPECT_EQ(data.raw_data.size(), 0x1000u);
    EXPECT_EQ(data.old_size, 0x200u);
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(img.value_from_rva<std::uint32_t>(0x2000), 0x11111111u);
    // Four bytes from 0x2FFE would cross the 0x3000 end of the extent, which gives code 24.
    EXPECT_EQ(thrown_by([&] { img.value_from_rva<std::uint32_t>(0x2FFE); }),
              "24: RVA and requested data size does not exist inside section");
    // section_data_from_rva returns the section's buffer and the offset inside it, here 0x2004 -
    // 0x2000 = 4.
    const auto at = img.section_data_from_rva(0x2004);
    EXPECT_EQ(at.bytes, &data.raw_data);
    EXPECT_EQ(at.offset, 4u);
}

TEST(PeReader, OverlappingSectionLookupTakesTheFirstInTableOrder) {
    pe_file f = pe_builder()
                    .add_section(".a", std::string(0x100, 'a'))
                    .add_section(".b", std::string(0x100, 'b'))
                    .add_section(".c", std::string(0x100, 'c'))
                    .build();
    f.set_section(1, sf::virtual_size, 0x3000);  // .b spans 0x2000..0x5000, over .c at 0x3000
    f.set_section(2, sf::virtual_address, 0x4800);
    f.set(field::size_of_image, 0x6000);
    const auto r = load(f);
    EXPECT_EQ(r.error, "Section table is incorrect");
    const pe_base& img = *r.image;
    // 0x4900 and 0x4FFF lie inside both .b (up to 0x5000) and .c (from 0x4800). .b wins because it
    // comes first in the table, and only from 0x5000 on does .c alone cover the address.
    EXPECT_EQ(img.section_from_rva(0x4900).get_name(), ".b");
    EXPECT_EQ(img.section_from_rva(0x4FFF).get_name(), ".b");
    EXPECT_EQ(img.section_from_rva(0x5000).get_name(), ".c");
    EXPECT_EQ(img.section_from_rva(0x1000).get_name(), ".a");
    EXPECT_EQ(img.section_from_rva(0x2000).get_name(), ".b");
    EXPECT_EQ(img.value_from_rva<std::uint8_t>(0x2000), 'b');
    // Headers data stays empty after section_table_incorrect: everything below the first section is unmapped.
    EXPECT_THROW(img.section_from_rva(0x10), pe_exception);
}

TEST(PeReader, StreamSizeAndDosHeader) {
    std::istringstream s(std::string(100, 'x'));
    s.seekg(10);
    // get_stream_size measures the whole stream whatever the position and seeks back to 10
    // afterwards. A failed stream gives -1.
    EXPECT_EQ(get_stream_size(s), 100);
    EXPECT_EQ(static_cast<std::streamoff>(s.tellg()), 10);
    s.setstate(std::ios::failbit);
    EXPECT_EQ(get_stream_size(s), -1);

    std::istringstream eof_stream("MZ");
    char c;
    // Reading to the end sets eofbit and failbit, so read_dos_header refuses the stream with code
    // 1.
    while (eof_stream.get(c)) {}
    image_dos_header h{};
    EXPECT_EQ(thrown_by([&] { read_dos_header(eof_stream, h); }), "1: PE file stream is bad or closed.");
}

TEST(PeReader, AlignUp) {
    // align_up rounds up to a multiple of the alignment in 32 bits: 0xFFFFF001 would become
    // 0x100000000 and wraps to 0. An alignment of 0 gives 0.
    EXPECT_EQ(align_up(0, 0x1000), 0u);
    EXPECT_EQ(align_up(1, 0x1000), 0x1000u);
    EXPECT_EQ(align_up(0x1000, 0x1000), 0x1000u);
    EXPECT_EQ(align_up(0xFFFFF001, 0x1000), 0u);  // wraps in 32 bits
    EXPECT_EQ(align_up(0x1234, 0), 0u);
}

namespace {

// A stream whose reads stop at `limit` although seeks and its size reach the whole buffer, as a
// file does whose later blocks cannot be read.
class failing_buffer : public std::streambuf {
public:
    // place(0) sets up the get area before the first read.
    failing_buffer(std::string data, std::size_t limit) : data_(std::move(data)), limit_(limit) { place(0); }

protected:
    // Serves only bytes already in the get area. At the limit it returns eof, which fails the
    // stream's read.
    int_type underflow() override { return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof(); }
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
        // Offsets are taken from the start, the current position or the end of the whole buffer
        // rather than the limit, so seeks and size queries see the full length.
        const off_type base = dir == std::ios::beg ? 0 : dir == std::ios::cur ? gptr() - eback() : off_type(data_.size());
        return seekpos(pos_type(base + off), std::ios::in);
    }
    pos_type seekpos(pos_type pos, std::ios::openmode) override {
        // Positions outside 0..size are refused with -1, as a real file refuses them.
        if (off_type(pos) < 0 || off_type(pos) > off_type(data_.size())) return pos_type(off_type(-1));
        place(static_cast<std::size_t>(off_type(pos)));
        return pos;
    }

private:
    void place(std::size_t at) {
        char* b = data_.data();
        // The get area ends at the limit, capped to the data size but never before at. A seek
        // beyond the limit therefore leaves an empty area rather than an inverted one.
        setg(b, b + at, b + std::max(at, std::min(limit_, data_.size())));
    }
    std::string data_;
    std::size_t limit_;
};

}  // namespace

TEST(PeReader, UnreadableSectionDataLeavesTheStreamFailed) {
    pe_file f = pe_builder()
                    .add_section(".a", std::string(0x200, 'a'))
                    .add_section(".b", std::string(0x400, 'b'))
                    .add_section(".c", std::string(0x200, 'c'))
                    .build();
    // The limit falls 0x100 bytes into .b's file data.
    const std::size_t limit = f.sections[1].pointer_to_raw_data + 0x100;
    failing_buffer buffer(f.bytes, limit);
    std::istream stream(&buffer);
    const auto r = load(stream);
    ASSERT_EQ(r.image->get_sections().size(), 3u);
    const auto& secs = r.image->get_sections();
    EXPECT_FALSE(secs[0].is_broken());
    EXPECT_EQ(secs[0].raw_data[0x1FF], 'a');
    // The failed read keeps the bytes it got, zeros after.
    EXPECT_TRUE(secs[1].is_broken());
    EXPECT_EQ(secs[1].raw_data.size(), 0x400u);
    EXPECT_EQ(secs[1].raw_data.stored_size(), 0x100u);
    EXPECT_EQ(secs[1].raw_data[0xFF], 'b');
    EXPECT_EQ(secs[1].raw_data[0x100], 0);
    // The failed stream refuses the seek back: the next header reads as zeros.
    EXPECT_TRUE(secs[2].is_broken());
    EXPECT_EQ(secs[2].header.VirtualAddress, 0u);
    EXPECT_EQ(secs[2].get_name(), "");
    EXPECT_EQ(r.error, "Section table is incorrect");
    EXPECT_EQ(r.position_after, static_cast<std::streamoff>(limit));
}

TEST(PeReader, FilesOfTensOfMebibytesAreReadWhole) {
    // Large files take their buffer from a different allocator: check every byte, the last one
    // included, with a file whose size is not a multiple of the page size.
    const pe_file f = make_large_image(pe_kind::pe32_plus, 4, 0x840000);
    ASSERT_GE(f.bytes.size(), std::size_t{32} << 20);
    ASSERT_NE(f.bytes.size() % 4096, 0u);
    auto stream = f.stream();
    const auto r = load(stream);
    ASSERT_FALSE(r.failed) << r.error;
    const auto& secs = r.image->get_sections();
    ASSERT_EQ(secs.size(), f.sections.size());
    for (std::size_t i = 0; i < secs.size(); ++i) {
        SCOPED_TRACE(secs[i].get_name());
        EXPECT_FALSE(secs[i].is_broken());
        EXPECT_TRUE(secs[i].raw_data.stored_view() ==
                    std::string_view(f.bytes).substr(f.sections[i].pointer_to_raw_data, f.sections[i].size_of_raw_data));
    }
    const auto& last = f.sections.back();
    // The last section ends exactly at the end of the file, so the check above covers the final
    // byte.
    EXPECT_EQ(std::uint64_t{last.pointer_to_raw_data} + last.size_of_raw_data, f.bytes.size());
    EXPECT_EQ(r.image->get_headers_data().str(), f.bytes.substr(0, f.sections[0].pointer_to_raw_data));
    EXPECT_EQ(r.position_after, 0);

    // A read that stops inside a large section keeps what it got, zeros after.
    const std::size_t limit = f.sections[2].pointer_to_raw_data + 0x123457;
    failing_buffer buffer(f.bytes, limit);
    std::istream failing(&buffer);
    const auto cut = load(failing);
    ASSERT_EQ(cut.image->get_sections().size(), f.sections.size());
    const section& partial = cut.image->get_sections()[2];
    EXPECT_TRUE(partial.is_broken());
    EXPECT_EQ(partial.raw_data.size(), f.sections[2].size_of_raw_data);
    EXPECT_EQ(partial.raw_data.stored_size(), 0x123457u);
    EXPECT_TRUE(partial.raw_data.stored_view() == std::string_view(f.bytes).substr(f.sections[2].pointer_to_raw_data, 0x123457));
    EXPECT_EQ(partial.raw_data[0x123457], 0);
    EXPECT_FALSE(cut.image->get_sections()[1].is_broken());
    EXPECT_EQ(cut.position_after, static_cast<std::streamoff>(limit));
}

#ifdef __linux__
TEST(PeReader, ALargeFilesBufferIsGivenBackWhenTheImageGoes) {
    // Pool threads each dump or evaluate a file at once: what one of them keeps for its next
    // file must stay small, or sixteen dumps of a 96 MiB file held 1.5 GiB for good.
    const pe_file f = make_large_image(pe_kind::pe32_plus, 4, 6 << 20);
    auto stream = f.stream();
    // The load runs in a thread of its own, so the second measurement shows what that thread keeps
    // once the image is gone.
    std::thread([&] {
        // The second field of /proc/self/statm is resident pages, multiplied here by the page
        // size.
        auto resident = [] {
            std::ifstream statm("/proc/self/statm");
            std::uint64_t size = 0, pages = 0;
            statm >> size >> pages;
            return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        };
        const std::uint64_t before = resident();
        {
            const auto r = load(stream);
            ASSERT_FALSE(r.failed) << r.error;
            ASSERT_TRUE(r.image->read_whole_file(stream, f.bytes.size()));
        }
        // Growth of up to 8 MiB is tolerated. More means the large buffer was kept after the image
        // went.
        EXPECT_LT(resident(), before + (std::uint64_t{8} << 20))
            << "of a " << (f.bytes.size() >> 20) << " MiB file's buffer, this thread still holds "
            << ((resident() - before) >> 20) << " MiB";
    }).join();
}
#endif

TEST(PeReader, SavedFuzzInputsLoadAndWalk) {
    // Inputs that once crashed or hung a fuzz target; each must load (or be refused) and walk.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(OSTRIK_PE_REGRESSIONS_DIR)) {
        // Skips anything that isn't a regular file, and names starting with '.'.
        if (!entry.is_regular_file() || entry.path().filename().string().rfind('.', 0) == 0) continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::shared_ptr<pe_base> image;
        try {
            std::optional<std::string> text;
            image = LoadPeImage(in, &text);
        } catch (const pe_exception&) {
            // A refused input passes. Only a crash, a hang or an exception other than pe_exception
            // fails.
            continue;
        }
        // The import and export walkers may throw pe_exception on damaged tables, so those
        // exceptions are ignored.
        try { get_imported_functions(*image); } catch (const pe_exception&) {}
        try { get_exported_functions(*image); } catch (const pe_exception&) {}
    }
    // At least one input must exist, or the loop would pass without testing anything.
    EXPECT_GT(files, 0u);
}
