/*
 * Creates extractors with CreatePEInfoExtractor over files built by the pe_fixtures builder, then
 * checks the measures it reports, the log lines that LogCapture collects and the JSON that
 * SaveJson writes. Extract turns the factory's base pointer into the concrete type. JsonOf writes
 * the document to a temporary file and reads it back. A JSON document exists only when the
 * extractor was created with json set to true. The cases are a missing file, non-regular files
 * (POSIX only), non-PE input, damaged images, a broken import directory, the choice of entry
 * section and the hashed import bins.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include <rapidjson/document.h>

#ifndef _WIN32
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "pe/features/pe_info_extractor.h"
#include "pe/features/raw_measures.h"
#include "test_support.h"

using namespace pe_fixtures;

namespace {

// Releases the base pointer before it wraps the same object in the derived type, so only one owner
// ever deletes it. The static_cast relies on the factory building a PEInfoExtractor for these
// inputs.
std::unique_ptr<PEInfoExtractor> Extract(const std::wstring& path, bool json = false) {
    std::unique_ptr<PEInfoBase> base = CreatePEInfoExtractor(path, json);
    return std::unique_ptr<PEInfoExtractor>(static_cast<PEInfoExtractor*>(base.release()));
}

// Writes the document under the given name in the temp directory and reads it back in binary mode,
// so the returned text is byte for byte what the writer produced.
std::string JsonOf(PEInfoBase& info, const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() / name;
    info.SaveJson(platform::ToWide(path.string()).c_str());
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened gives two error lines ending "exists no" and no parse-error flag,
// because parsing never started. Its size is zero and its entry name is empty.
TEST(Extractor, MissingFile) {
    LogCapture log;
    // A backslash separates here on every system.
    const std::wstring path = platform::ToWide(std::filesystem::temp_directory_path().string() + "\\pef_nope.exe");
    auto info = Extract(path, true);
    EXPECT_FALSE(info->IsParsed());
    EXPECT_FALSE(info->GetParseError());
    EXPECT_EQ(0u, info->GetFileSize());
    EXPECT_EQ("", info->GetEntrySectionName());
    ASSERT_EQ(2u, log.Lines().size()) << log.Joined();
    EXPECT_EQ(L"[e] File stream is not open! File " + path + L" exists no!", log.Lines()[0]);
    EXPECT_EQ(L"[e] Image not open corectly: " + path + L" ! Exists no.", log.Lines()[1]);
    // The path as a JSON string: Windows paths hold backslashes, which the writer escapes.
    std::string extra;
    for (char c : platform::ToUtf8(path)) {
        if (c == '\\' || c == '"') extra += '\\';
        extra += c;
    }
    // A file that never opened still gets a document, but it holds only the version and the path
    // under "extra".
    EXPECT_EQ("{\"version\":\"1.2\",\"extra\":\"" + extra + "\"}", JsonOf(*info, "pef_missing.json"));
}

pe_file SampleImage(pe_kind kind);

#ifndef _WIN32
// Runs body on its own thread; when it has not returned after a minute the FIFO gets a
// writer, which releases an open that waits for one, so a fault fails here instead of hanging.
template <typename Body>
bool FinishesWithoutAWriter(const std::string& fifo, Body body) {
    // std::launch::async forces a separate thread, so wait_for can time out while body is still
    // blocked in an open call.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    // Opening a FIFO to write blocks until a reader exists. The stuck body is that reader, so both
    // opens complete and body can return.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);  // reads then see the end of the data
    // Waits for body to return so that the references the lambda captured stay valid until this
    // function ends.
    done.wait();
    return false;
}

// A FIFO, a listening socket, a directory, /dev/null and /dev/zero each exist but are not regular
// files. Each must fail at once the way a missing file does, with "exists yes" in both log lines.
// The directory name carries the pid so parallel runs do not collide, and remove_all first clears
// what an earlier run left behind.
TEST(Extractor, NoRegularFileFailsAtOnceLikeAMissingFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("pef_special_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string socketPath = (dir / "socket").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zero from the value-initialized address
    // ends the path.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 1));

    for (const std::string& target : {fifo, socketPath, (dir / "folder").string(), std::string("/dev/null"),
                                      std::string("/dev/zero")}) {
        SCOPED_TRACE(target);
        LogCapture log;
        const std::wstring path = platform::ToWide(target);
        std::unique_ptr<PEInfoExtractor> info;
        ASSERT_TRUE(FinishesWithoutAWriter(fifo, [&] { info = Extract(path, true); })) << "the open waited";
        EXPECT_FALSE(info->IsParsed());
        EXPECT_FALSE(info->GetParseError());
        EXPECT_EQ(0u, info->GetFileSize());
        ASSERT_EQ(2u, log.Lines().size()) << log.Joined();
        EXPECT_EQ(L"[e] File stream is not open! File " + path + L" exists yes!", log.Lines()[0]);
        EXPECT_EQ(L"[e] Image not open corectly: " + path + L" ! Exists yes.", log.Lines()[1]);
        rapidjson::Document d;
        // The document for these inputs is valid JSON with only the two members version and extra.
        ASSERT_FALSE(d.Parse(JsonOf(*info, "pef_special.json").c_str()).HasParseError());
        EXPECT_EQ(2u, d.MemberCount());
    }
    close(listener);
    std::filesystem::remove_all(dir);
}

// Counts the entries in /proc/self/fd. The iterator holds a descriptor of its own while it counts,
// but it does so on both calls, so comparing two counts is unaffected.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(Extractor, CreationLeftByAnotherExceptionReleasesTheFileAndImage) {
    // A log sink that throws stands in for any failure that is not the parser's own; the
    // damaged image makes the first line come after the file is open and the image loaded.
    struct SinkFailure : std::runtime_error {
        SinkFailure() : std::runtime_error("sink failed") {}
    };
    const std::wstring path = WriteTemp(SampleImage(pe_kind::pe32).cut_at(pe_file::cut::inside_section_table),
                                        "pef_throwing_sink.exe");
    const size_t before = OpenDescriptors();
    // The sink throws on its first log line. With the cut image, that line is logged after the
    // file is opened and the image is loaded, so the exception leaves creation halfway through, in
    // both JSON modes.
    SetPeLogSink([](const wchar_t*) { throw SinkFailure(); });
    for (bool json : {false, true}) EXPECT_THROW(CreatePEInfoExtractor(path, json), SinkFailure);
    // Clears the throwing sink before the descriptor count and before later tests log anything.
    SetPeLogSink(nullptr);
    EXPECT_EQ(before, OpenDescriptors()) << "the file was left open";
}
#endif

// Plain text and an empty file both fail while the image loads. The first line reports a std
// exception, the parse-error flag is set and the second line says the file exists.
TEST(Extractor, NotAPeFileAndEmptyFile) {
    for (const std::string& content : {std::string("just some text, not a program\n"), std::string()}) {
        LogCapture log;
        pe_file f;
        f.bytes = content;
        auto info = Extract(WriteTemp(f, "pef_text.txt"));
        EXPECT_FALSE(info->IsParsed());
        EXPECT_TRUE(info->GetParseError());
        ASSERT_EQ(2u, log.Lines().size()) << log.Joined();
        EXPECT_EQ(0u, log.Lines()[0].rfind(L"[e] std exception throw ", 0)) << log.Joined();
        EXPECT_TRUE(Contains(log.Joined(), "! Exists yes.")) << log.Joined();
    }
}

// Each of the five searched patterns appears once in .text. The .rdata section holds
// zero-separated strings. The third section has an empty name and the fourth a name that fills all
// eight bytes. Two import libraries have mixed-case names and one import is by ordinal. Of the
// three exports, the middle one has no name.
pe_file SampleImage(pe_kind kind) {
    pe_builder b(kind);
    b.add_section(".text", std::string(600, '\x90') + "MZ c:\\Temp http://x https://y HKEY_LOCAL", scn_text);
    // The explicit length of 37 keeps the embedded zero bytes that a C-string constructor would
    // stop at.
    b.add_section(".rdata", std::string("Hello, strings live here\0abcd\0xyzzy!", 37), scn_rdata);
    b.add_section("", std::string(64, '\x11'), scn_data);
    // Eight characters fill the section name field with no terminating zero.
    b.add_section("8charsXY", std::string(100, '\0'), scn_data);
    import_library_spec k32;
    k32.name = "KERNEL32.dll";
    k32.functions = {by_name("CreateFileW"), by_ordinal(17)};
    b.add_import(k32);
    import_library_spec user;
    user.name = "User32.DLL";
    user.functions = {by_name("MessageBoxW")};
    b.add_import(user);
    export_spec e;
    e.functions = {{0x1000, "Alpha", ""}, {0x1010, "", ""}, {0x1020, "Beta", ""}};
    b.exports(e);
    return b.build();
}

TEST(Extractor, MeasuresSectionsImportsExportsAndRawBytes) {
    for (pe_kind kind : {pe_kind::pe32, pe_kind::pe32_plus}) {
        LogCapture log;
        const pe_file f = SampleImage(kind);
        auto info = Extract(WriteTemp(f, "pef_sample.exe"));
        ASSERT_TRUE(info->IsParsed());
        EXPECT_FALSE(info->GetParseError());
        EXPECT_TRUE(log.Lines().empty()) << log.Joined();

        // GetPeType reports 0 for PE32 and 1 for PE32+.
        EXPECT_EQ(kind == pe_kind::pe32 ? 0 : 1, info->GetPeType());
        EXPECT_EQ(int16_t(f.get(pe_file::field::number_of_sections)), info->GetNumberOfSections());
        EXPECT_EQ(1, info->GetEmptyNameSections());
        EXPECT_EQ(0, info->GetBrokenSections());
        EXPECT_EQ(".text", info->GetEntrySectionName());
        EXPECT_EQ(scn_text, info->GetEntrySectionCharacteristics());
        EXPECT_EQ(1, info->GetRxSections());
        // Offset 36 in a section header is its characteristics word, and bit 31 is the writable
        // flag. The expected count is read from the built bytes rather than fixed.
        int writable = 0;  // the fixture's .idata is writable too
        for (uint32_t k = 0; k < f.get(pe_file::field::number_of_sections); ++k)
            writable += (f.get32(f.section_header_offset(k) + 36) & 0x80000000u) != 0;
        EXPECT_GE(writable, 2);
        EXPECT_EQ(writable, info->GetWritableSections());

        // Imports count functions (CreateFileW, #17, MessageBoxW), not libraries. Exports count
        // all three entries, including the unnamed one.
        EXPECT_EQ(3, info->GetNumberOfImports());
        EXPECT_EQ(3, info->GetNumberOfExports());
        float libs[256] = {}, imports[1024] = {}, exports[128] = {};
        // Library keys are lower-cased names. Import keys are "library:function" or
        // "library:#ordinal". Only named exports are hashed, so the unnamed export adds nothing to
        // the export bins.
        HashFeatureIntoBins("kernel32.dll", libs, 256);
        HashFeatureIntoBins("user32.dll", libs, 256);
        HashFeatureIntoBins("kernel32.dll:CreateFileW", imports, 1024);
        HashFeatureIntoBins("kernel32.dll:#17", imports, 1024);
        HashFeatureIntoBins("user32.dll:MessageBoxW", imports, 1024);
        HashFeatureIntoBins("Alpha", exports, 128);
        HashFeatureIntoBins("Beta", exports, 128);
        const FeatureRecord& r = info->Record();
        EXPECT_EQ(0, std::memcmp(libs, r.librariesHashed, sizeof libs));
        EXPECT_EQ(0, std::memcmp(imports, r.importsHashed, sizeof imports));
        EXPECT_EQ(0, std::memcmp(exports, r.exportsHashed, sizeof exports));

        EXPECT_EQ(f.bytes.size(), info->GetFileSize());
        uint64_t sum = 0;
        for (uint32_t v : r.byteHistogram) sum += v;
        // The histogram total equals the file size, so every byte is counted exactly once.
        EXPECT_EQ(f.bytes.size(), sum) << "the whole file is scanned";
        // Patterns 0 to 3 each occur once, inside .text. Pattern 4 also matches the DOS header,
        // which gives at least two.
        EXPECT_GE(info->GetPatternCount(4), 2) << "the DOS header's MZ and the one in .text";
        EXPECT_EQ(1, info->GetPatternCount(0));
        EXPECT_EQ(1, info->GetPatternCount(1));
        EXPECT_EQ(1, info->GetPatternCount(2));
        EXPECT_EQ(1, info->GetPatternCount(3));
    }
}

// An entry at 0x2000 falls in .two, at index 1. An entry at 0x100000 lies in no section, and the
// test expects .x3 at index 2, the first section built with scn_text. With only a data section,
// the result is an empty name, characteristics 0 and index -1.
TEST(Extractor, EntrySectionChoice) {
    struct Case {
        uint32_t entry;  // 0: in the second section
        std::string name;
        int16_t position;
    } cases[] = {{0x2000, ".two", 1}, {0x100000, ".x3", 2}};
    for (const Case& c : cases) {
        pe_builder b;
        b.add_section(".one", "aaaa", scn_data).add_section(".two", "bbbb", scn_rdata);
        b.add_section(".x3", "cccc", scn_text).add_section(".x4", "dddd", scn_text);
        b.entry_point(c.entry);
        auto info = Extract(WriteTemp(b.build(), "pef_entry.exe"));
        ASSERT_TRUE(info->IsParsed());
        EXPECT_EQ(c.name, info->GetEntrySectionName());
        EXPECT_EQ(c.position, info->Record().entrySectionIndex);
    }
    pe_builder none;
    none.add_section(".d", "x", scn_data).entry_point(0x100000);
    auto info = Extract(WriteTemp(none.build(), "pef_entry_none.exe"));
    EXPECT_EQ("", info->GetEntrySectionName());
    EXPECT_EQ(0u, info->GetEntrySectionCharacteristics());
    EXPECT_EQ(-1, info->Record().entrySectionIndex);
}

TEST(Extractor, BrokenImportDirectoryIsLoggedAndTheNextStepsRun) {
    LogCapture log;
    pe_file f = SampleImage(pe_kind::pe32_plus);
    // Point the first descriptor's name outside every section.
    f.put32_at_rva(f.import_descriptor_rvas[0] + 12, 0x7FFF0000);
    auto info = Extract(WriteTemp(f, "pef_badimp.exe"), true);
    ASSERT_TRUE(info->IsParsed());
    // Exactly one log line: the import failure is caught and logged, and the export and raw steps
    // still run.
    ASSERT_EQ(1u, log.Lines().size()) << log.Joined();
    EXPECT_EQ(0u, log.Lines()[0].rfind(L"[e] PEInfoExtractor::ImportsInfo pe_exception ", 0)) << log.Joined();
    EXPECT_EQ(0, info->GetNumberOfImports());
    EXPECT_EQ(3, info->GetNumberOfExports()) << "exports still measured";
    EXPECT_EQ(f.bytes.size(), info->GetFileSize()) << "raw bytes still measured";
    const std::string doc = JsonOf(*info, "pef_badimp.json");
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(doc.c_str()).HasParseError()) << doc;
    // The imports key stays in the document as an empty array, and the other keys follow it.
    EXPECT_EQ(0u, d["imports"].Size());
    EXPECT_EQ(3u, d["exports"].Size());
    EXPECT_TRUE(d.HasMember("raw"));
}

TEST(Extractor, LongLibraryNameWithManyOrdinalImportsHashesEveryKey) {
    // Hashing each "library:#n" key whole would cost the library name's length per import
    // (about 50 GB of hashing here); the values must equal those of exactly that.
    import_library_spec lib;
    // The name is 4 + (262144 - 8) + 4 = 262144 characters long.
    lib.name = "Long" + std::string(256 * 1024 - 8, 'x') + ".DLL";
    const uint32_t count = 200000, distinct = 97;
    // Ordinals repeat over 1..97. With the by-name import and the two in A.dll, that makes count +
    // 3 imports.
    for (uint32_t k = 0; k < count; ++k) lib.functions.push_back(by_ordinal(uint16_t(1 + k % distinct)));
    lib.functions.push_back(by_name("ByName"));
    import_library_spec shortLib;
    shortLib.name = "A.dll";
    shortLib.functions = {by_name("F"), by_ordinal(3)};
    pe_builder b;
    b.add_import(lib).add_import(shortLib);
    auto info = Extract(WriteTemp(b.build(), "pef_longlib.exe"));
    ASSERT_TRUE(info->IsParsed());
    ASSERT_EQ(int32_t(count + 3), info->GetNumberOfImports());

    std::string lower = lib.name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    float want[1024] = {}, libs[256] = {};
    // Each distinct key hashed whole once; its +-1.0 repeated per import is exact in floats.
    for (uint32_t n = 1; n <= distinct; ++n) {
        float one[1024] = {};
        HashFeatureIntoBins(lower + ":#" + std::to_string(n), one, 1024);
        // 200000 = 97 × 2061 + 83, so ordinals 1 to 83 occur 2062 times and ordinals 84 to 97
        // occur 2061 times. The test n - 1 < 83 picks the first group.
        const uint32_t times = count / distinct + (n - 1 < count % distinct ? 1 : 0);
        // Every bin stays an integer below 2^24 in magnitude, so both these products and the sums
        // are exact, and the comparison below can demand equality.
        for (int k = 0; k < 1024; ++k) want[k] += one[k] * float(times);
    }
    HashFeatureIntoBins(lower + ":ByName", want, 1024);
    HashFeatureIntoBins("a.dll:F", want, 1024);
    HashFeatureIntoBins("a.dll:#3", want, 1024);
    HashFeatureIntoBins(lower, libs, 256);
    HashFeatureIntoBins("a.dll", libs, 256);
    // Exact float equality per bin: the extractor's result must match whole-key hashing bit for
    // bit, not merely approximately.
    for (int k = 0; k < 1024; ++k) ASSERT_EQ(want[k], info->Record().importsHashed[k]) << "bin " << k;
    EXPECT_EQ(0, std::memcmp(libs, info->Record().librariesHashed, sizeof libs));
}

// Every cut still counts as parsed and yields valid JSON. A cut inside the last section is
// expected to mark at least one broken section. Earlier cuts set the parse-error flag and log the
// parse failure first.
TEST(Extractor, DamagedFilesAreMeasuredAsFarAsTheyGo) {
    const pe_file f = SampleImage(pe_kind::pe32);
    for (pe_file::cut c : {pe_file::cut::inside_data_directories, pe_file::cut::inside_section_table,
                           pe_file::cut::inside_last_section}) {
        LogCapture log;
        auto info = Extract(WriteTemp(f.cut_at(c), "pef_cut.exe"), true);
        ASSERT_TRUE(info->IsParsed()) << int(c);
        const std::string doc = JsonOf(*info, "pef_cut.json");
        rapidjson::Document d;
        EXPECT_FALSE(d.Parse(doc.c_str()).HasParseError()) << doc;
        if (c == pe_file::cut::inside_last_section) {
            EXPECT_GE(info->GetBrokenSections(), 1);
        } else {
            EXPECT_TRUE(info->GetParseError());
            EXPECT_EQ(0u, log.Lines().at(0).rfind(L"[e] Image not parse correctly ", 0)) << log.Joined();
        }
    }
}

// The cut image leaves nothing to scan: the histogram stays empty and a zero-length error is
// logged. The image with a gap between sections is scanned whole from the start.
TEST(Extractor, RawScanStartsWhereTheLoaderLeftTheStream) {
    // A short read leaves the stream at the end of the file; a failed value check puts it
    // back at the start. The scan takes either position as it finds it.
    pe_builder gap;
    gap.add_section(".one", std::string(300, 'a'), scn_text);
    section_spec second;
    second.name = ".two";
    second.data = std::string(300, 'b');
    // 0x5000 leaves a gap after .one's 300 bytes. Setting size_of_image to 0x8000 makes the image
    // cover the second section.
    second.virtual_address = 0x5000;  // not where the first section ends
    gap.add_section(second).size_of_image(0x8000);
    const struct {
        const char* what;
        pe_file file;
        bool wholeFileScanned;
    } cases[] = {
        {"cut inside the section table", SampleImage(pe_kind::pe32).cut_at(pe_file::cut::inside_section_table), false},
        {"sections not contiguous", gap.build(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto info = Extract(WriteTemp(c.file, "pef_stream_pos.exe"));
        ASSERT_TRUE(info->IsParsed());
        EXPECT_TRUE(info->GetParseError());
        EXPECT_EQ(c.file.bytes.size(), info->GetFileSize());
        uint64_t scanned = 0;
        for (uint32_t v : info->Record().byteHistogram) scanned += v;
        EXPECT_EQ(c.wholeFileScanned ? c.file.bytes.size() : 0u, scanned);
        EXPECT_EQ(!c.wholeFileScanned,
                  Contains(log.Joined(), "[e] PEInfoExtractor::RawInfo pe_exception Data length is zero"))
            << log.Joined();
    }
}

// Besides key order, the test checks that pe_type reads PE64 for PE32+, that the histogram arrays
// have fixed lengths and that import names are lower-cased with ordinals written as "#n". It then
// checks that an extractor created without JSON writes no file.
TEST(Extractor, JsonDocumentKeysInOrder) {
    auto info = Extract(WriteTemp(SampleImage(pe_kind::pe32_plus), "pef_doc.exe"), true);
    const std::string doc = JsonOf(*info, "pef_doc.json");
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(doc.c_str()).HasParseError()) << doc;
    const char* keys[] = {"version", "extra", "info", "sections", "sections_info", "imports", "exports", "raw"};
    size_t k = 0;
    for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it, ++k) {
        ASSERT_LT(k, 8u);
        EXPECT_STREQ(keys[k], it->name.GetString());
    }
    EXPECT_EQ(8u, k);
    EXPECT_STREQ("PE64", d["info"]["pe_type"].GetString());
    EXPECT_EQ(256u, d["raw"]["byte_histo"].Size());
    EXPECT_EQ(96u, d["raw"]["char_histo"].Size());
    EXPECT_EQ(2u, d["imports"][0]["functions"].Size());
    EXPECT_STREQ("#17", d["imports"][0]["functions"][1].GetString());
    EXPECT_STREQ("kernel32.dll", d["imports"][0]["name"].GetString());
    EXPECT_EQ('}', doc.back());
    auto plain = Extract(WriteTemp(SampleImage(pe_kind::pe32_plus), "pef_doc2.exe"), false);
    const auto none = std::filesystem::temp_directory_path() / "pef_nodoc.json";
    // Removes any earlier file so the check after SaveJson sees only what this call did.
    std::filesystem::remove(none);
    plain->SaveJson(platform::ToWide(none.string()).c_str());
    EXPECT_FALSE(std::filesystem::exists(none)) << "no writer, no document";
}

}  // namespace
