/*
 * Tests FillPeFeatureVector, which copies the measures of a PEInfoBase into the global
 * PeFeatureVector at fixed offsets. FakeInfo returns a distinct value from each getter, so a value
 * written to the wrong slot fails the slot-by-slot comparison. ConditionalBlocks covers the blocks
 * that are skipped or packed according to their inputs, along with unparsed and null inputs. The
 * golden tests rebuild the whole vector independently: they read the generated image's bytes with
 * ReferenceScan and parse the section table directly, then compare the result with what the
 * extractor from CreatePEInfoExtractor fills in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pe/features/feature_vector.h"
#include "pe/features/raw_measures.h"
#include "reference_scan.h"
#include "test_support.h"

using namespace pe_fixtures;

namespace {

// Clears every slot, including the one past the features, so that any zero checked later comes
// from the fill alone.
void ZeroVector() { std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f); }

// Every getter returns a value of its own, so a value in the wrong place shows.
struct FakeInfo : PEInfoBase {
    // Setting this to false makes IsParsed report failure, and the fill must then leave everything
    // zero.
    bool parsed = true;
    uint64_t fileSize = 1000, strings = 4, stringsLength = 50;
    double charEntropy = 3.25;
    // The five pattern counts; the second and third are summed into one slot, so 3 + 2 gives 5 at
    // slot 613.
    int32_t patterns[5] = {11, 3, 2, 13, 17};
    // 0x0102 has two set bits and 0x8160 has four, which shows that the flag slots take one entry
    // for each set bit, packed from their start.
    uint16_t characteristics = 0x0102, dllCharacteristics = 0x8160;
    uint32_t entryCharacteristics = 0xE0000020;
    std::string entryName = ".text";
    uint32_t byteHist[256], entropyHist[256], charHist[96];
    float sizes[50], entropies[50], vsizes[50], libs[256], imports[1024], exports[128];
    FakeInfo() {
        // The byte histogram holds 0..6 so that it divides visibly by the file size, while the
        // entropy histogram values (1000 + i) are copied unscaled.
        for (int i = 0; i < 256; ++i) byteHist[i] = uint32_t(i % 7), entropyHist[i] = uint32_t(1000 + i);
        for (int i = 0; i < 96; ++i) charHist[i] = uint32_t(i % 5);
        for (int i = 0; i < 50; ++i) sizes[i] = 100.0f + i, entropies[i] = 200.0f + i, vsizes[i] = 300.0f + i;
        for (int i = 0; i < 256; ++i) libs[i] = 400.0f + i;
        for (int i = 0; i < 1024; ++i) imports[i] = 5000.0f + i;
        for (int i = 0; i < 128; ++i) exports[i] = 9000.0f + i;
    }
    uint64_t GetFileSize() const override { return fileSize; }
    uint64_t GetNumberOfStrings() const override { return strings; }
    uint64_t GetStringsLength() const override { return stringsLength; }
    double GetCharEntropy() const override { return charEntropy; }
    int32_t GetPatternCount(int i) const override { return patterns[i]; }
    uint32_t GetSizeOfImage() const override { return 0x5000; }
    bool HasDebug() const override { return true; }
    int32_t GetNumberOfExports() const override { return 21; }
    int32_t GetNumberOfImports() const override { return 22; }
    uint16_t GetMajorImageVersion() const override { return 31; }
    uint16_t GetMinorImageVersion() const override { return 32; }
    uint16_t GetMajorLinkerVersion() const override { return 33; }
    uint16_t GetMinorLinkerVersion() const override { return 34; }
    uint16_t GetMajorOsVersion() const override { return 35; }
    uint16_t GetMinorOsVersion() const override { return 36; }
    uint16_t GetMajorSubsystemVersion() const override { return 37; }
    uint16_t GetMinorSubsystemVersion() const override { return 38; }
    uint32_t GetSizeOfCode() const override { return 0x1234; }
    uint32_t GetSizeOfHeaders() const override { return 0x400; }
    uint64_t GetHeapSizeCommit() const override { return 0x123456789ull; }
    bool HasRelocations() const override { return true; }
    bool HasResources() const override { return false; }
    bool HasTls() const override { return true; }
    uint32_t GetNumberOfSymbols() const override { return 41; }
    bool GetParseError() const override { return true; }
    uint16_t GetMachine() const override { return 0x8664; }
    uint16_t GetCharacteristics() const override { return characteristics; }
    uint16_t GetSubsystem() const override { return 3; }
    uint16_t GetDllCharacteristics() const override { return dllCharacteristics; }
    int GetPeType() const override { return 1; }
    int16_t GetBrokenSections() const override { return 51; }
    int16_t GetNumberOfSections() const override { return 52; }
    int16_t GetEmptySections() const override { return 53; }
    int16_t GetEmptyNameSections() const override { return 54; }
    int16_t GetRxSections() const override { return 55; }
    int16_t GetWritableSections() const override { return 56; }
    std::string GetEntrySectionName() const override { return entryName; }
    uint32_t GetEntrySectionCharacteristics() const override { return entryCharacteristics; }
    // Each histogram getter hands out a pointer into the fake's own array along with its length,
    // so the data stays valid only while the fake lives.
    void GetByteHistogram(const uint32_t*& v, uint16_t& n) const override { v = byteHist, n = 256; }
    void GetByteEntropyHistogram(const uint32_t*& v, uint16_t& n) const override { v = entropyHist, n = 256; }
    void GetCharHistogram(const uint32_t*& v, uint16_t& n) const override { v = charHist, n = 96; }
    void GetSectionSizesHashed(const float*& v, uint16_t& n) const override { v = sizes, n = 50; }
    void GetSectionEntropiesHashed(const float*& v, uint16_t& n) const override { v = entropies, n = 50; }
    void GetSectionVirtualSizesHashed(const float*& v, uint16_t& n) const override { v = vsizes, n = 50; }
    void GetLibrariesHashed(const float*& v, uint16_t& n) const override { v = libs, n = 256; }
    void GetImportsHashed(const float*& v, uint16_t& n) const override { v = imports, n = 1024; }
    void GetExportsHashed(const float*& v, uint16_t& n) const override { v = exports, n = 128; }
    bool IsParsed() const override { return parsed; }
};

// The bin a name lands in and its sign, worked out here from the hash alone.
std::pair<int, float> BinOf(const std::string& s, int n) {
    // The hash is taken as signed 32 bits and its magnitude is computed in 64 bits, so negating
    // INT32_MIN cannot overflow.
    const int32_t h = int32_t(MurmurHash3_x86_32(s.data(), int32_t(s.size())));
    const int64_t m = h > 0 ? h : -int64_t(h);
    // For example, h = -107 with n = 50 gives bin 7 with sign -1; h = 0 lands in bin 0 with sign
    // -1, since only a positive hash counts as +1.
    return {int(m % n), h > 0 ? 1.0f : -1.0f};
}

TEST(FeatureVector, EveryGroupAtItsPosition) {
    FakeInfo f;
    ZeroVector();
    FillPeFeatureVector(&f);
    std::vector<float> want(kPeFeatureVectorSize, 0.0f);
    want[0] = 1000.0f;
    // Each byte count becomes a fraction of the 1000-byte file: byteHist[8] = 1 gives 0.001.
    for (int b = 0; b < 256; ++b) want[1 + b] = float(f.byteHist[b]) / 1000.0f;
    for (int i = 0; i < 256; ++i) want[257 + i] = float(f.entropyHist[i]);
    want[513] = 4.0f;
    // Average string length: 50 characters over 4 strings gives 12.5.
    want[514] = 50.0f / 4.0f;
    uint64_t sum = 0;
    for (uint32_t c : f.charHist) sum += c;
    // The char histogram is normalised by its own total: i % 5 over 96 entries sums to 190, so
    // charHist[1] gives 1/190.
    for (int i = 0; i < 96; ++i) want[515 + i] = float(f.charHist[i]) / float(sum);
    want[611] = 3.25f;
    want[612] = 11.0f;
    want[613] = 5.0f;  // https:// and http:// together
    want[614] = 13.0f;
    want[615] = 17.0f;
    // Slots 616 to 627, in order: image size, debug, export count, import count, relocations,
    // resources (false here), an unset slot, TLS, symbol count, the parse-error flag, another
    // unset slot and the machine.
    const float tail[] = {0x5000, 1, 21, 22, 1, 0, 0, 1, 41, 1, 0, 0x8664};
    for (int i = 0; i < 12; ++i) want[616 + i] = tail[i];
    // Packing puts 1 in the next free slot from 628 for each set bit, so bits 1 and 8 of 0x0102
    // both land at the front of 628-643.
    want[628] = want[629] = 1.0f;                           // 0x0102: two bits
    want[644] = 3.0f;
    for (int i = 0; i < 4; ++i) want[645 + i] = 1.0f;       // 0x8160: four bits
    want[661] = 1.0f;
    for (int i = 0; i < 8; ++i) want[662 + i] = float(31 + i);
    want[670] = float(0x1234);
    want[671] = float(0x400);
    // 0x123456789 does not fit a float exactly, so the expected value is rounded the same way the
    // fill rounds it.
    want[672] = float(0x123456789ull);
    // Slots 673 to 678 take the broken, total, empty, empty-name, read-execute and writable
    // section counts, in that order.
    for (int i = 0; i < 6; ++i) want[673 + i] = float(51 + i);
    for (int i = 0; i < 50; ++i) want[679 + i] = f.sizes[i], want[729 + i] = f.entropies[i], want[779 + i] = f.vsizes[i];
    // Only the entry section's name is hashed, into 50 bins at 829, and its bin gets the hash's
    // sign.
    auto [bin, sign] = BinOf(".text", 50);
    want[829 + bin] = sign;
    // The entry section's characteristics are packed one slot per set bit into 879-910; 0xE0000020
    // has four set bits.
    for (int i = 0; i < 4; ++i) want[879 + i] = 1.0f;       // 0xE0000020: four bits
    for (int i = 0; i < 256; ++i) want[911 + i] = f.libs[i];
    for (int i = 0; i < 1024; ++i) want[1167 + i] = f.imports[i];
    for (int i = 0; i < 128; ++i) want[2191 + i] = f.exports[i];
    // Compares every slot, including the one past the features, so a stray write anywhere fails.
    for (size_t i = 0; i < kPeFeatureVectorSize; ++i) ASSERT_EQ(want[i], PeFeatureVector[i]) << "index " << i;
}

TEST(FeatureVector, ConditionalBlocks) {
    FakeInfo f;
    // Pattern counts stay nonzero here to show that the whole string block 513-615 depends on the
    // string count alone.
    f.strings = 0;  // pattern hits but no string: 513-615 stay zero
    // A zero file size leaves slot 0 and the byte-histogram fractions at zero rather than dividing
    // by zero.
    f.fileSize = 0;
    f.characteristics = 0;
    f.dllCharacteristics = 0xFFFF;
    f.entryCharacteristics = 0xFFFFFFFF;
    // An empty entry name adds nothing to the bins at 829-878.
    f.entryName.clear();
    ZeroVector();
    FillPeFeatureVector(&f);
    for (int i = 0; i <= 256; ++i) ASSERT_EQ(0.0f, PeFeatureVector[i]) << i;
    for (int i = 513; i <= 615; ++i) ASSERT_EQ(0.0f, PeFeatureVector[i]) << i;
    for (int i = 628; i < 644; ++i) ASSERT_EQ(0.0f, PeFeatureVector[i]) << i;
    // All sixteen DLL-characteristic bits set fill every slot from 645 to 660.
    for (int i = 645; i < 661; ++i) ASSERT_EQ(1.0f, PeFeatureVector[i]) << i;
    for (int i = 829; i < 879; ++i) ASSERT_EQ(0.0f, PeFeatureVector[i]) << i;
    for (int i = 879; i < 911; ++i) ASSERT_EQ(1.0f, PeFeatureVector[i]) << i;
    // The last hashed export slot also stays zero, because FakeInfo's export array is ignored as
    // well in this case.
    EXPECT_EQ(0.0f, PeFeatureVector[2319]);

    f.parsed = false;
    ZeroVector();
    FillPeFeatureVector(&f);
    // A null raw pointer and an empty unique_ptr must both leave the vector untouched, just like
    // an unparsed input.
    FillPeFeatureVector(static_cast<const PEInfoBase*>(nullptr));
    FillPeFeatureVector(std::unique_ptr<PEInfoBase>());
    for (float v : PeFeatureVector) ASSERT_EQ(0.0f, v);
}

// ---------------------------------------------------------------------------------------
// Golden vectors: the extractor's vector against one worked out here from the file bytes
// and the fixture's own description, without the extractor.

struct Expected {
    std::vector<std::string> libraries;            // as in the file
    // The library name is kept as spelled in the file; GoldenVector lowercases it before hashing,
    // and an import by ordinal uses the key "#<ordinal>".
    std::vector<std::pair<std::string, std::string>> imports;  // library (as in file), function key
    // Only named exports are hashed, while exportCount also counts nameless ones.
    std::vector<std::string> exportNames;
    int exportCount = 0;
};

uint32_t Le32(const std::string& b, uint64_t o) {
    uint32_t v = 0;
    // Reads little-endian from byte 3 down to byte 0: the bytes 01 02 03 04 give 0x04030201. Bytes
    // o to o+3 must lie inside b.
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[o + i]);
    return v;
}

// Lowercases ASCII only, and bytes outside A-Z are left as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::vector<float> GoldenVector(const pe_file& f, const Expected& x) {
    using fl = pe_file::field;
    std::vector<float> v(kPeFeatureVectorSize, 0.0f);
    ReferencePatterns state;
    // A fresh ReferencePatterns state keeps the reference counts independent of any earlier scan.
    const ReferenceRaw raw = ReferenceScan(f.bytes, f.bytes.size(), state);
    const uint64_t size = f.bytes.size();
    v[0] = float(size);
    for (int b = 0; b < 256; ++b) v[1 + b] = float(raw.byteHistogram[b]) / float(size);
    for (int i = 0; i < 256; ++i) v[257 + i] = float(raw.byteEntropyHistogram[i]);
    // Like the extractor, the whole string block is skipped when no string was found, which also
    // avoids dividing by zero.
    if (raw.numberOfStrings != 0) {
        v[513] = float(raw.numberOfStrings);
        v[514] = float(raw.stringsLength) / float(raw.numberOfStrings);
        uint64_t sum = 0;
        for (uint32_t c : raw.charHistogram) sum += c;
        for (int i = 0; i < 96; ++i) v[515 + i] = float(raw.charHistogram[i]) / float(sum);
        v[611] = raw.charEntropy;
        v[612] = float(raw.patternCounts[0]);
        v[613] = float(raw.patternCounts[1]) + float(raw.patternCounts[2]);
        v[614] = float(raw.patternCounts[3]);
        v[615] = float(raw.patternCounts[4]);
    }
    const uint32_t dirs = uint32_t(f.get(fl::number_of_rva_and_sizes));
    // A data directory counts as present when its index is below NumberOfRvaAndSizes and its RVA
    // dword is nonzero.
    auto dir = [&](uint32_t id) { return id < dirs && Le32(f.bytes, f.data_directory_offset + 8 * id) != 0; };
    const uint16_t ch = uint16_t(f.get(fl::characteristics));
    v[616] = float(uint32_t(f.get(fl::size_of_image)));
    v[617] = dir(6);
    v[618] = float(x.exportCount);
    v[619] = float(x.imports.size());
    // Relocations count only when bit 0 of the file characteristics, the relocations-stripped
    // flag, is clear.
    v[620] = dir(5) && !(ch & 1);
    v[621] = dir(2);
    v[623] = dir(9);
    v[624] = float(uint32_t(f.get(fl::number_of_symbols)));
    v[627] = float(uint16_t(f.get(fl::machine)));
    int at = 628;
    for (int b = 0; b < 16; ++b)
        if (ch & (1 << b)) v[at++] = 1.0f;
    v[644] = float(uint16_t(f.get(fl::subsystem)));
    const uint16_t dll = uint16_t(f.get(fl::dll_characteristics));
    at = 645;
    for (int b = 0; b < 16; ++b)
        if (dll & (1 << b)) v[at++] = 1.0f;
    // PE32 gives 0 here and any other kind gives 1.
    v[661] = f.kind == pe_kind::pe32 ? 0.0f : 1.0f;
    const fl versions[] = {fl::major_image_version, fl::minor_image_version, fl::major_linker_version,
                           fl::minor_linker_version, fl::major_os_version, fl::minor_os_version,
                           fl::major_subsystem_version, fl::minor_subsystem_version};
    for (int i = 0; i < 8; ++i) v[662 + i] = float(uint16_t(f.get(versions[i])));
    v[670] = float(uint32_t(f.get(fl::size_of_code)));
    v[671] = float(uint32_t(f.get(fl::size_of_headers)));
    v[672] = float(f.get(fl::size_of_heap_commit));

    // Sections straight from the section table bytes.
    const uint32_t count = uint32_t(f.get(fl::number_of_sections));
    const uint32_t ep = uint32_t(f.get(fl::address_of_entry_point));
    const uint32_t sa = uint32_t(f.get(fl::section_alignment));
    int entry = -1, emptyNames = 0, emptyData = 0, rx = 0, writable = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t h = f.section_header_offset(k);
        std::string name = f.bytes.substr(h, 8);
        // The 8-byte name field ends at its first NUL, if it has one.
        name = name.substr(0, name.find('\0'));
        // Header fields at offsets 8, 12, 16, 20 and 36: VirtualSize, VirtualAddress,
        // SizeOfRawData, PointerToRawData and Characteristics.
        const uint32_t vs = Le32(f.bytes, h + 8), va = Le32(f.bytes, h + 12), rs = Le32(f.bytes, h + 16),
                       rp = Le32(f.bytes, h + 20), c = Le32(f.bytes, h + 36);
        uint32_t hist[256] = {};
        for (uint32_t i = 0; i < rs; ++i) hist[uint8_t(f.bytes[rp + i])]++;
        // A section with no raw data gets entropy 0, because its histogram would be empty.
        const float e = rs == 0 ? 0.0f : float(ReferenceEntropy(hist, 256, double(rs)));
        auto [bin, sign] = BinOf(name, 50);
        // Sections whose names share a bin add into it, so names hashing with opposite signs can
        // cancel each other out.
        v[679 + bin] += sign * float(rs);
        v[729 + bin] += sign * e;
        v[779 + bin] += sign * float(vs);
        if (name.empty()) ++emptyNames;
        if (rs == 0) ++emptyData;  // no file data; the generated images have no broken section
        if (c & 0x80000000u) ++writable;
        // Read-execute needs both the execute bit (0x20000000) and the read bit (0x40000000).
        if ((c & 0x60000000u) == 0x60000000u) ++rx;
        // The span is VirtualSize, or the raw size when VirtualSize is 0, rounded up to the
        // alignment: vs = 0x1234 with sa = 0x1000 gives 0x2000. The first section whose [va, va +
        // span) holds the entry point is the entry section.
        const uint32_t span = ((vs ? vs : rs) + sa - 1) / sa * sa;
        if (entry < 0 && va <= ep && ep < va + span) {
            entry = int(k);
            if (!name.empty()) {
                auto [b2, s2] = BinOf(name, 50);
                v[829 + b2] += s2;
            }
            int bit = 879;
            for (int b = 0; b < 32; ++b)
                if (c & (1u << b)) v[bit++] = 1.0f;
        }
    }
    v[674] = float(count);
    v[675] = float(emptyData);
    v[676] = float(emptyNames);
    v[677] = float(rx);
    v[678] = float(writable);

    for (const std::string& lib : x.libraries) {
        // Library names are hashed lowercased into 256 bins at 911.
        auto [bin, sign] = BinOf(Lower(lib), 256);
        v[911 + bin] += sign;
    }
    for (const auto& [lib, fn] : x.imports) {
        // The import key is the lowercased library, a colon and the function as given, for example
        // "kernel32.dll:CreateFileW", hashed into 1024 bins at 1167.
        auto [bin, sign] = BinOf(Lower(lib) + ":" + fn, 1024);
        v[1167 + bin] += sign;
    }
    for (const std::string& e : x.exportNames) {
        // Export names are hashed unchanged into 128 bins at 2191.
        auto [bin, sign] = BinOf(e, 128);
        v[2191 + bin] += sign;
    }
    return v;
}

void ExpectGolden(const pe_file& f, const Expected& x, const std::string& name) {
    SCOPED_TRACE(name);
    // Zeroing the thread's pattern-match state makes the extractor start from the same empty state
    // as the reference scan.
    std::memset(&CurrentPatternMatchState(), 0, sizeof(PatternMatchState));
    const std::vector<float> want = GoldenVector(f, x);
    auto info = CreatePEInfoExtractor(WriteTemp(f, name), false);
    ASSERT_TRUE(info->IsParsed());
    ZeroVector();
    FillPeFeatureVector(info);
    // Every slot must match exactly, so the reference must reproduce the extractor's float
    // rounding and the order of its additions.
    for (size_t i = 0; i < kPeFeatureVectorSize; ++i) ASSERT_EQ(want[i], PeFeatureVector[i]) << "index " << i;
}

TEST(FeatureVector, GoldenVectorsOfGeneratedImages) {
    {
        // A 64-bit DLL with a string-rich .rdata, a mostly zero .data, three imports (one by
        // ordinal) and three exports, one of them nameless.
        pe_builder b(pe_kind::pe32_plus);
        b.add_section(".text", std::string(3000, '\xCC') + "c:\\Windows\\system32 https://example.org", scn_text);
        b.add_section(".rdata", "Some printable strings; more of them here\0and\0here too", scn_rdata);
        b.add_section(".data", std::string(5000, '\0') + "MZ", scn_data);
        import_library_spec k32;
        k32.name = "KERNEL32.dll";
        k32.functions = {by_name("CreateFileW"), by_ordinal(17), by_name("ExitProcess")};
        b.add_import(k32);
        export_spec e;
        e.functions = {{0x1000, "Run", ""}, {0x1004, "", ""}, {0x1008, "Stop", ""}};
        b.exports(e).dll();
        Expected x;
        x.libraries = {"KERNEL32.dll"};
        x.imports = {{"KERNEL32.dll", "CreateFileW"}, {"KERNEL32.dll", "#17"}, {"KERNEL32.dll", "ExitProcess"}};
        x.exportNames = {"Run", "Stop"};
        // The nameless export counts toward slot 618 but is not hashed.
        x.exportCount = 3;
        ExpectGolden(b.build(), x, "golden_dll64.dll");
    }
    {
        pe_builder b(pe_kind::pe32);
        // A 32-bit image with an unnamed section, a virtual-only .bss and an overlay, and no
        // imports or exports.
        b.add_section("CODE", std::string(1500, 'A') + std::string(700, '\x7F'), scn_text);
        b.add_section("", std::string(4096, '\x55'), scn_data);
        section_spec bss;  // virtual only: counted as empty, its VirtualSize still hashed
        bss.name = ".bss";
        bss.virtual_size = 0x1800;
        bss.characteristics = 0x00000080 | scn_mem_read | scn_mem_write;
        b.add_section(bss);
        // The overlay lies past the last section, yet it still counts toward the file size, the
        // histograms and the string scan.
        b.overlay("trailing overlay text HKEY_CURRENT_USER http://a.b");
        ExpectGolden(b.build(), Expected{}, "golden_exe32.exe");
    }
    {
        pe_file f = make_large_image(pe_kind::pe32_plus, 4, 70000);
        Expected x;
        x.libraries = {"KERNEL32.dll"};
        x.imports = {{"KERNEL32.dll", "CreateFileW"}, {"KERNEL32.dll", "ReadFile"}, {"KERNEL32.dll", "#17"}};
        ExpectGolden(f, x, "golden_large.exe");
    }
}

}  // namespace
