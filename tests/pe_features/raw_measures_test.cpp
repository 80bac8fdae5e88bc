/*
 * Checks the raw-byte scan (byte histogram, windowed byte-entropy histogram, printable-string
 * statistics and five pattern counts) against ReferenceScan, which computes the same measures one
 * byte at a time. Inputs are fed through a stream, through a padded buffer in memory, and through
 * a custom streambuf that produces more than 4 GiB without storing it. Pattern matching keeps a
 * per-thread PatternMatchState that carries partial matches from one scan into the next, so each
 * test zeroes it with ResetPatterns unless it is testing that carry. Later tests pin the entropy
 * helpers, MurmurHash3 and its prefix form, and the signed hashing of values into bins, using
 * KeyWithHash to build 4-byte keys with chosen hashes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "pe/features/raw_measures.h"
#include "pe/image/pe_exception.h"
#include "reference_scan.h"

namespace {

// Zeroes the whole state with memset, so every carried pattern position is 0 and the next scan
// starts with no partial match, as a default ReferencePatterns does.
void ResetPatterns() { std::memset(&CurrentPatternMatchState(), 0, sizeof(PatternMatchState)); }

// Runs the stream form of ScanRawBytes from offset start. fileSize is the whole string, so the
// bytes measured are fileSize minus the start, the same total the offset test hands to
// ReferenceScan.
FeatureRecord Scan(const std::string& bytes, uint64_t start = 0) {
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    in.seekg(std::streamoff(start));
    FeatureRecord r;
    r.fileSize = bytes.size();
    ScanRawBytes(r, in);
    EXPECT_EQ(uint64_t(in.tellg()), start) << "the scan returns the stream to its start";
    return r;
}

// ASSERT_EQ leaves only this helper on the first mismatch and the caller's loop moves on, while
// SCOPED_TRACE labels the failure with the case. charEntropy is compared exactly, so the float
// must match bit for bit.
void ExpectSame(const ReferenceRaw& want, const FeatureRecord& got, const std::string& what) {
    SCOPED_TRACE(what);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(want.byteHistogram[b], got.byteHistogram[b]) << "byte " << b;
    for (int b = 0; b < 256; ++b) ASSERT_EQ(want.byteEntropyHistogram[b], got.byteEntropyHistogram[b]) << "cell " << b;
    for (int c = 0; c < 96; ++c) ASSERT_EQ(want.charHistogram[c], got.charHistogram[c]) << "char " << c;
    for (int l = 0; l < 5; ++l) ASSERT_EQ(want.patternCounts[l], got.patternCounts[l]) << "pattern " << l;
    ASSERT_EQ(want.stringsLength, got.stringsLength);
    ASSERT_EQ(want.numberOfStrings, got.numberOfStrings);
    ASSERT_EQ(want.charEntropy, got.charEntropy);
}

// Data that looks like a PE: zero padding, code-like random bytes, text, and the five
// patterns (in both cases) scattered over every alignment.
std::string MixedData(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    // Besides the five patterns in both cases, the list holds near misses such as "MMZ", "cc:\\"
    // and "htt" that start a match and then fail or stop short.
    static const char* words[] = {"c:\\", "C:\\Windows", "https://", "HTTPS://x", "http://", "HKEY_", "hkey_",
                                  "MZ", "M", "Z", "MMZ", "htt", "cc:\\", "kernel32.dll", "abcd", "abcde"};
    std::string s;
    while (s.size() < size) {
        // NUL runs of up to 299 bytes, runs of one random byte up to 39, up to 199 random bytes,
        // up to 89 bytes in 0x20..0x7F, or a word. The default branch takes both 4 and 5, so words
        // come twice as often as each other kind.
        switch (rng() % 6) {
            case 0: s.append(rng() % 300, '\0'); break;
            case 1: s.append(rng() % 40, char(rng() % 256)); break;
            case 2:
                for (int k = int(rng() % 200); k > 0; --k) s.push_back(char(rng()));
                break;
            case 3:
                for (int k = int(rng() % 90); k > 0; --k) s.push_back(char(0x20 + rng() % 96));
                break;
            default: s.append(words[rng() % (sizeof words / sizeof *words)]);
        }
    }
    // Truncates the last piece, so a word can be cut at the end and leave a partial match in the
    // carried state.
    s.resize(size);
    return s;
}

TEST(RawScan, AgreesWithByteByByteDefinitionAcrossSizesAndAlignments) {
    // Sizes around the word (64), block/window step (1024), window (2048) and read chunk
    // (kRawScanChunk) boundaries, so runs, windows and partial matches cross every seam.
    const size_t sizes[] = {1, 4, 5, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3071, 3072, 3073,
                            65535, 65536, 65537, kRawScanChunk - 1, kRawScanChunk, kRawScanChunk + 1,
                            131072 + 1029, 2 * kRawScanChunk + 3, 300001};
    // The seed goes up once per variant, so the 24 sizes get 72 different inputs.
    uint32_t seed = 1;
    for (size_t size : sizes) {
        for (int variant = 0; variant < 3; ++variant, ++seed) {
            const std::string data = MixedData(size, seed);
            // ResetPatterns and a default ReferencePatterns both start from all-zero positions, so
            // the two scans begin alike.
            ResetPatterns();
            ReferencePatterns ref;
            ReferenceRaw want = ReferenceScan(data, data.size(), ref);
            FeatureRecord got = Scan(data);
            ExpectSame(want, got, "size " + std::to_string(size) + " seed " + std::to_string(seed));
            const PatternMatchState& st = CurrentPatternMatchState();
            // The positions left at the end feed the next scan on this thread, so they must agree
            // as well as the counts.
            for (int l = 0; l < 5; ++l) ASSERT_EQ(ref.pos[l], st.positions[l]) << "carried state " << l;
        }
    }
}

TEST(RawScan, StartsWhereTheStreamStandsAndCountsOnlyTheRest) {
    const std::string data = MixedData(5000, 99);
    ResetPatterns();
    ReferencePatterns ref;
    // The reference sees only the bytes from offset 700 on, told 4300 bytes, which is what remains
    // of the stream once it is positioned at 700.
    ReferenceRaw want = ReferenceScan(data.substr(700), data.size() - 700, ref);
    ExpectSame(want, Scan(data, 700), "from offset 700");
}

// The scan of bytes in memory, as the extractor runs it over the image's buffer: zero padding
// on both sides of the file, the file's own bytes in front of the start.
TEST(RawScan, InMemoryScanAgreesWithByteByByteDefinitionFromAnyStart) {
    struct Case {
        size_t size;
        size_t start;
    } cases[] = {{1, 0},         {5, 0},           {1024, 0},   {1025, 0},      {2047, 0},     {2049, 0},
                 {300001, 0},    {2 * kRawScanChunk + 3, 0},   {10, 1},        {5000, 700},   {5000, 1023},
                 {5000, 1024},   {5000, 1025},     {5000, 4999}, {3000, 900},   {300001, 70001}};
    uint32_t seed = 500;
    for (const Case& c : cases) {
        std::string data = MixedData(c.size, ++seed);
        // A printable run right up to the start: a scan that looked behind the start would count it.
        for (size_t k = c.start >= 8 ? c.start - 8 : 0; k < c.start; ++k) data[k] = 'a';
        std::string padded(kRawScanPadding, '\0');
        padded += data;
        padded.append(kRawScanPadding, '\0');
        const std::string what = "size " + std::to_string(c.size) + " start " + std::to_string(c.start);
        // Round 1 skips ResetPatterns and begins from whatever round 0 left, including a word cut
        // off at the end of the data.
        for (int round = 0; round < 2; ++round) {  // the second round starts from the carried state
            if (round == 0) ResetPatterns();
            PatternMatchState before = CurrentPatternMatchState();
            ReferencePatterns ref;
            // The reference copies the live positions, so in both rounds it starts from exactly
            // the state the scan will read.
            std::memcpy(ref.pos, before.positions, sizeof ref.pos);
            ReferenceRaw want = ReferenceScan(data.substr(c.start), data.size() - c.start, ref);
            FeatureRecord got;
            got.fileSize = data.size();
            // The pointer passed is byte 0 of the data, after the front padding, and start says
            // where to begin.
            ScanRawBytes(got, reinterpret_cast<const uint8_t*>(padded.data()) + kRawScanPadding, c.start);
            ExpectSame(want, got, what);
            const PatternMatchState& st = CurrentPatternMatchState();
            for (int l = 0; l < 5; ++l) ASSERT_EQ(ref.pos[l], st.positions[l]) << what << " carried state " << l;
        }
    }
    // fileSize 10 with start 10 leaves nothing to scan, so the call is expected to throw.
    FeatureRecord empty;
    empty.fileSize = 10;
    const std::string zeros(200, '\0');
    EXPECT_THROW(ScanRawBytes(empty, reinterpret_cast<const uint8_t*>(zeros.data()) + 64, 10), pe_image::pe_exception);
}

// Section byte counts taken from the scan: whole blocks from its running counts, the edges
// counted directly. Every piece must come out exactly as a direct count of its bytes.
TEST(RawScan, WantedPiecesGetTheirExactByteCountsFromTheScan) {
    // Three MiB make 3072 whole 1024-byte blocks, and 777 more bytes form a partial block at the
    // end.
    const size_t size = 3 * 1024 * 1024 + 777;
    const std::string data = MixedData(size, 4242);
    std::string padded(kRawScanPadding, '\0');
    padded += data;
    padded.append(kRawScanPadding, '\0');
    const uint8_t* file = reinterpret_cast<const uint8_t*>(padded.data()) + kRawScanPadding;
    struct Piece {
        uint64_t begin, length;
    };
    // Pieces include block-aligned ones, ones straddling a block edge such as 1023+2, ones inside
    // a single block such as 1000+24, and ones touching the last byte.
    const Piece pieces[] = {
        {0, size},                  // the whole file, ending in a partial block
        {0, 1},           {0, 1024},          {1023, 2},          {1024, 1024},      {1000, 24},
        {1, 1023},        {1025, 5000},       {4096, 2 * 1024 * 1024}, {size - 1, 1},  {size - 777, 777},
        {size - 778, 778}, {512, size - 1024}, {3 * 1024 * 1024, 777}, {2048, 1024 * 1024 + 1},
        {1000, 24},       // the same piece twice
    };
    // With start 700, pieces that begin at 0 or 512 lie partly before the scanned bytes and are
    // expected to report false.
    for (uint64_t start : {uint64_t(0), uint64_t(700)}) {
        SCOPED_TRACE("scan from " + std::to_string(start));
        RangeByteCounts ranges;
        for (const Piece& p : pieces) ranges.Want(file + p.begin, p.length);
        // Ends 10 bytes past the file; it is registered with the others and checked separately at
        // the end.
        ranges.Want(file + size - 10, 20);  // runs past the file
        FeatureRecord r;
        r.fileSize = size;
        // out begins at 7 in every cell rather than 0, so the test catches AddCounts overwriting
        // the counts instead of adding to them.
        uint32_t untouched[256];
        std::fill(std::begin(untouched), std::end(untouched), 7u);
        uint32_t out[256];
        std::copy(std::begin(untouched), std::end(untouched), out);
        // Called before any scan; the expected false must leave out untouched, which the check at
        // the end confirms.
        EXPECT_FALSE(ranges.AddCounts(file, 100, out)) << "nothing is known before the scan";
        ResetPatterns();
        ScanRawBytes(r, file, start, &ranges);
        for (const Piece& p : pieces) {
            const std::string what = std::to_string(p.begin) + "+" + std::to_string(p.length);
            std::copy(std::begin(untouched), std::end(untouched), out);
            // Only begin is compared: for start 700, 1000+24 is inside, while 512+(size-1024) is
            // not even though most of it lies after 700.
            const bool inside = p.begin >= start;
            ASSERT_EQ(inside, ranges.AddCounts(file + p.begin, p.length, out)) << what;
            if (!inside) {
                // A refused piece must not change any cell.
                ASSERT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(untouched))) << what;
                continue;
            }
            uint32_t want[256];
            std::copy(std::begin(untouched), std::end(untouched), want);
            // Direct count over the piece, added on top of the same base of 7.
            for (uint64_t i = p.begin; i < p.begin + p.length; ++i) want[uint8_t(data[i])]++;
            for (int v = 0; v < 256; ++v) ASSERT_EQ(want[v], out[v]) << what << " byte " << v;
        }
        std::copy(std::begin(untouched), std::end(untouched), out);
        EXPECT_FALSE(ranges.AddCounts(file + size - 10, 20, out)) << "a piece past the scanned bytes";
        EXPECT_FALSE(ranges.AddCounts(file + 5 * 1024 + 3, 3000, out)) << "a piece whose blocks no wanted piece marks";
        EXPECT_FALSE(ranges.AddCounts(file - 1, 2, out)) << "a piece before the file";
        // None of the three refused calls may have added anything.
        EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(untouched)));
    }
}

TEST(RawScan, StreamShorterThanFileSizeMeasuresWhatWasReadAndKeepsTheWindowRule) {
    // Told 4000 bytes, given 1500: the windows stay dropped because 4000 >= 2048. The lengths
    // past 4 GiB would read as 1000 and 0 in 32 bits.
    const std::string data = MixedData(1500, 7);
    // At 1800 the total is under 2048, so the open windows are counted at the end. With 2^32+1000,
    // a length cut to 32 bits would also look like 1000, under 2048, and would wrongly flush them.
    for (uint64_t told : {uint64_t(4000), uint64_t(1800), (uint64_t(1) << 32) + 1000, uint64_t(1) << 32}) {
        ResetPatterns();
        ReferencePatterns ref;
        ReferenceRaw want = ReferenceScan(data, told, ref);
        std::istringstream in(data, std::ios::in | std::ios::binary);
        FeatureRecord got;
        got.fileSize = told;
        // The stream stays at 0, so the length the scan works from is the whole told value, not
        // the 1500 bytes actually available.
        ScanRawBytes(got, in);
        ExpectSame(want, got, "told " + std::to_string(told));
    }
}

// A stream of any length without the memory: one printable run of the given length, then
// NUL bytes.
class RunThenZeros : public std::streambuf {
public:
    // Gives run bytes of 'a', then NUL up to total bytes. Each read writes its bytes on the fly,
    // so a stream of over 4 GiB needs no buffer.
    RunThenZeros(uint64_t run, uint64_t total) : run_(run), total_(total) {}

protected:
    // take is what remains before total_; the part of it still inside the run is filled with 'a'
    // and the rest with NUL.
    std::streamsize xsgetn(char* out, std::streamsize n) override {
        const uint64_t take = std::min<uint64_t>(uint64_t(n), total_ - at_);
        const uint64_t printable = at_ < run_ ? std::min<uint64_t>(take, run_ - at_) : 0;
        std::memset(out, 'a', size_t(printable));
        std::memset(out + printable, 0, size_t(take - printable));
        at_ += take;
        return std::streamsize(take);
    }
    // Reports end of data for single-character reads; data is delivered only through xsgetn, which
    // bulk reads such as istream::read use.
    int_type underflow() override { return traits_type::eof(); }
    // The new position is off added to 0, to at_ or to total_, depending on dir, so tellg and
    // seekg report and restore plain offsets.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
        const uint64_t base = dir == std::ios::beg ? 0 : dir == std::ios::cur ? at_ : total_;
        at_ = base + uint64_t(off);
        return pos_type(off_type(at_));
    }
    pos_type seekpos(pos_type pos, std::ios::openmode mode) override { return seekoff(off_type(pos), std::ios::beg, mode); }

private:
    // at_ is the read position that both reading and seeking move.
    uint64_t run_, total_, at_ = 0;
};

TEST(RawScan, StringLongerThanFourGiBKeepsItsLength) {
    // One printable run of 2^32+6 bytes, then 2048 NULs that close it, so exactly one string is
    // counted.
    const uint64_t run = (uint64_t(1) << 32) + 6, total = run + 2048;
    RunThenZeros source(run, total);
    std::istream in(&source);
    ResetPatterns();
    FeatureRecord r;
    r.fileSize = total;
    ScanRawBytes(r, in);
    EXPECT_EQ(1u, r.numberOfStrings);
    EXPECT_EQ(run, r.stringsLength);
    // 2^32+6 wraps to 6 in a 32-bit cell, while stringsLength keeps all 64 bits.
    EXPECT_EQ(uint32_t(run), r.charHistogram['a' - 0x20]) << "the histogram's own counts are 32-bit";
    EXPECT_EQ(uint32_t(2048), r.byteHistogram[0]);
}

// The stream is already at its end, so the length is zero. The test expects that message and code
// 50, with the histogram left all zero.
TEST(RawScan, NothingToScanThrowsAndChangesNothing) {
    FeatureRecord r;
    std::istringstream in(std::string("abc"), std::ios::in | std::ios::binary);
    in.seekg(3);
    r.fileSize = 3;
    try {
        ScanRawBytes(r, in);
        FAIL() << "expected pe_exception";
    } catch (const pe_image::pe_exception& e) {
        EXPECT_STREQ("Data length is zero", e.what());
        EXPECT_EQ(50, e.get_code());
    }
    for (uint32_t v : r.byteHistogram) EXPECT_EQ(0u, v);
}

TEST(RawScan, OneRepeatedByte) {
    ResetPatterns();
    // 'A' is 0x41, so every byte falls in column 0x41>>4 = 4 of a window.
    FeatureRecord r = Scan(std::string(3000, 'A'));
    EXPECT_EQ(3000u, r.byteHistogram['A']);
    // One window (bytes 0-2047), entropy 0, all in column 4; the window 1024-3071 is open at the end.
    for (int c = 0; c < 256; ++c) EXPECT_EQ(c == 4 ? 2048u : 0u, r.byteEntropyHistogram[c]) << c;
    // The run reaches the end: characters counted, no string, entropy stays finite (0).
    EXPECT_EQ(3000u, r.charHistogram['A' - 0x20]);
    // The run is never closed by a non-printable byte, so no string is counted. With stringsLength
    // 0 the char entropy stays 0 rather than dividing by zero.
    EXPECT_EQ(0u, r.numberOfStrings);
    EXPECT_EQ(0u, r.stringsLength);
    EXPECT_EQ(0.0f, r.charEntropy);
}

TEST(RawScan, WindowCountsAtTheEdges) {
    struct Case {
        size_t size;
        std::vector<std::pair<int, uint32_t>> cells;  // non-zero cells
    } cases[] = {
        {2048, {}},                      // the only window ends exactly at the end: dropped
        {2049, {{0, 2048}}},             // bytes 0-2047
        {2047, {{0, 2047}, {16, 1023}}}, // two short windows, both over 2048: rows 0 and 1
        {3072, {{0, 2048}}},             // 1024-3071 dropped
        {3073, {{0, 4096}}},
        {100, {{0, 100}}},               // shorter than one window
    };
    // NUL bytes all go to column 0 and give row 0, except for a window that holds too few bytes.
    // For size 2047, the second window holds 1023 NULs; over 2048 that is p ≈ 0.4995 and H ≈
    // 0.5002, so 2H ≈ 1.0004 puts them in row 1, cell 16.
    for (const Case& c : cases) {
        ResetPatterns();
        FeatureRecord r = Scan(std::string(c.size, '\0'));
        uint32_t want[256] = {};
        for (auto [cell, v] : c.cells) want[cell] = v;
        for (int k = 0; k < 256; ++k) ASSERT_EQ(want[k], r.byteEntropyHistogram[k]) << c.size << " cell " << k;
    }
}

TEST(RawScan, EntropyWindowRows) {
    FeatureRecord r;
    uint32_t flat[16];
    for (uint32_t& v : flat) v = 128;
    // Sixteen equal counts of 128 give p = 1/16 and H = 4 bits, so row 8 and cells 128..143 each
    // get 128.
    AccumulateEntropyWindow(r, flat);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(128u, r.byteEntropyHistogram[8 * 16 + j]);
    FeatureRecord s;
    uint32_t one[16] = {};
    one[9] = 2048;
    // All 2048 bytes in one column give H = 0, so row 0, cell 9.
    AccumulateEntropyWindow(s, one);
    EXPECT_EQ(2048u, s.byteEntropyHistogram[9]);
    // The row is 2*H truncated, H taken over 2048 whatever the window holds.
    std::mt19937 rng(5);
    for (int t = 0; t < 2000; ++t) {
        uint32_t w[16] = {};
        // The index (rng()%16)*(rng()%2) is 0 about half the time, which piles counts into column
        // 0 and spreads entropies over many rows. The total is always 2048.
        for (int k = 0; k < 2048; ++k) w[(rng() % 16) * (rng() % 2)]++;
        FeatureRecord q;
        AccumulateEntropyWindow(q, w);
        // The expected row comes from ComputeEntropyBins with divisor 2048, the same rule
        // ReferenceScan uses.
        const int row = int(2.0 * ComputeEntropyBins(w, 16, 2048));
        for (int j = 0; j < 16; ++j) ASSERT_EQ(w[j], q.byteEntropyHistogram[row * 16 + j]);
    }
}

TEST(RawScan, PrintableRuns) {
    struct Case {
        std::string data;
        uint64_t strings, length;
        std::string counted;  // characters expected in charHistogram
    } cases[] = {
        {std::string("abcd\0", 5), 0, 0, ""},
        {std::string("abcde\0", 6), 1, 5, "abcde"},
        {std::string("abcdefg\0", 8), 1, 7, "abcdefg"},
        {std::string("ab\x7F" "cd\x80", 6), 1, 5, "ab\x7F" "cd"},
        {std::string("abcd\x80" "efgh\x1F", 10), 0, 0, ""},
        {std::string("\x01" "0123456789", 11), 0, 0, "0123456789"},  // open at the end
        {std::string("xyzzy\0" "hello world\0" "ab\0", 21), 2, 16, "xyzzyhello world"},
    };
    for (const Case& c : cases) {
        ResetPatterns();
        // 0x7F counts as printable, so "ab\x7Fcd" is a 5-byte run closed by 0x80. A run needs at
        // least 5 bytes before its characters count and a terminating byte before it counts as a
        // string.
        FeatureRecord r = Scan(c.data);
        uint32_t want[96] = {};
        for (unsigned char ch : c.counted) want[ch - 0x20]++;
        EXPECT_EQ(c.strings, r.numberOfStrings) << c.data;
        EXPECT_EQ(c.length, r.stringsLength) << c.data;
        for (int k = 0; k < 96; ++k) EXPECT_EQ(want[k], r.charHistogram[k]) << c.data << " char " << k;
    }
    ResetPatterns();
    // Five distinct characters over a length of 5: log2(5) bits.
    EXPECT_EQ(float(std::log2(5.0)), Scan(std::string("abcde\0", 6)).charEntropy);
}

TEST(RawScan, PatternRules) {
    struct Case {
        std::string data;
        uint32_t counts[5];
    } cases[] = {
        {"MMZ", {0, 0, 0, 0, 0}},
        {"mz", {0, 0, 0, 0, 0}},
        {"MZMZ", {0, 0, 0, 0, 2}},
        {"C:\\", {1, 0, 0, 0, 0}},
        {"cc:\\", {0, 0, 0, 0, 0}},  // the second c is not tried as a new start
        {"HTTPS://", {0, 1, 0, 0, 0}},
        {"https://", {0, 1, 0, 0, 0}},
        {"http://", {0, 0, 1, 0, 0}},
        {"HKEY_", {0, 0, 0, 1, 0}},
        {"hkey_", {0, 0, 0, 0, 0}},
        {"xHKEY_MZc:\\http://", {1, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        ResetPatterns();
        // Per ReferenceScan, a mismatch resets a pattern to position 0 without retrying that byte
        // as a new start. In "MMZ" the second M resets the match, and Z then fails against 'M'.
        // Only the first three patterns fold upper case, so "mz" and "hkey_" do not match.
        FeatureRecord r = Scan(c.data);
        for (int l = 0; l < 5; ++l) EXPECT_EQ(c.counts[l], r.patternCounts[l]) << c.data << " pattern " << l;
    }
}

TEST(RawScan, PatternsSplitAcrossReadsBlocksAndWords) {
    for (size_t seam : {size_t(64), size_t(1024), size_t(65536), kRawScanChunk, size_t(131072)}) {
        for (size_t back = 1; back < 8; ++back) {
            std::string data(seam + 64, '\0');
            data.replace(seam - back, 8, "https://");
            data.replace(seam - back + 20, 5, "HKEY_");
            ResetPatterns();
            FeatureRecord r = Scan(data);
            EXPECT_EQ(1u, r.patternCounts[1]) << seam << "/" << back;
            EXPECT_EQ(1u, r.patternCounts[3]) << seam << "/" << back;
        }
    }
}

TEST(RawScan, RunsOfPatternStartBytesAtSeamsAgreeWithDefinition) {
    // Only a start byte followed by a pattern's second byte can advance a match, and a
    // start byte right after a failed one is no start: runs of start bytes before such a
    // pair decide whether it counts. Placed so that the run, the pair or a lone start byte
    // at the end straddles a word, block or read chunk.
    const std::string pieces[] = {"MMZ", "MMMZ", "MMMMZ", "HHKEY_", "HHHKEY_", "hhttps://", "HhTtP://", "cc:\\",
                                  "Cc:\\", "cCc:\\", "HMcHMZ", "HcMhttp://", "MHKEY_", std::string(70, 'M') + "Z",
                                  std::string(69, 'H') + "KEY_", "M", "H", "c", "htt"};
    const size_t seams[] = {64, 1024, 2048, kRawScanChunk};
    for (size_t seam : seams) {
        for (size_t back = 0; back < 10; ++back) {
            for (const std::string& piece : pieces) {
                // At the read-chunk seam only back 0, 3, 6 and 9 run, which cuts the cost of the
                // byte-by-byte reference.
                if (seam == kRawScanChunk && back % 3 != 0) continue;  // keeps the slow definition quick
                // A NUL fill breaks printable runs around the piece; 'x' extends them and starts
                // no pattern.
                for (char fill : {'\0', 'x'}) {
                    std::string data(seam + 80, fill);
                    // Places the piece so it ends back bytes past the seam, or at 0 when the piece
                    // is longer than that position allows.
                    const size_t at = seam > piece.size() + back ? seam - piece.size() + back : 0;
                    data.replace(at, piece.size(), piece);
                    ResetPatterns();
                    ReferencePatterns ref;
                    const ReferenceRaw want = ReferenceScan(data, data.size(), ref);
                    ExpectSame(want, Scan(data), piece + " at " + std::to_string(at) + " fill " + std::to_string(int(fill)));
                    for (int l = 0; l < 5; ++l) ASSERT_EQ(ref.pos[l], CurrentPatternMatchState().positions[l]) << piece;
                }
            }
        }
    }
}

TEST(RawScan, MatchStartedByTheLastByteOfAReadCompletesInTheNext) {
    // The byte after a read chunk is not in memory when the chunk is scanned.
    const struct {
        const char* before;  // ends the first chunk
        const char* after;   // begins the second
        uint32_t counts[5];
    } cases[] = {
        {"M", "Z", {0, 0, 0, 0, 1}},
        {"MMM", "Z", {0, 0, 0, 0, 1}},
        {"MM", "Z", {0, 0, 0, 0, 0}},
        {"htt", "ps://", {0, 1, 0, 0, 0}},
        {"hhtt", "p://", {0, 0, 0, 0, 0}},
        {"C:", "\\", {1, 0, 0, 0, 0}},
        {"HKE", "Y_", {0, 0, 0, 1, 0}},
        {"H", "KEY_http://", {0, 0, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        // Sized so that before ends exactly at byte kRawScanChunk and after begins the next chunk.
        std::string data(kRawScanChunk - std::strlen(c.before), '\0');
        data += std::string(c.before) + c.after + std::string(100, '\0');
        ResetPatterns();
        ReferencePatterns ref;
        const ReferenceRaw want = ReferenceScan(data, data.size(), ref);
        // Pins the reference to the hand-worked counts first. For "MMM"+"Z": M starts, M resets, M
        // starts again, Z completes. For "MM"+"Z": M starts, M resets, Z fails.
        for (int l = 0; l < 5; ++l) ASSERT_EQ(c.counts[l], want.patternCounts[l]) << c.before << " pattern " << l;
        ExpectSame(want, Scan(data), c.before);
    }
}

TEST(RawScan, PartialMatchCarriesToTheNextFileOnTheSameThreadOnly) {
    ResetPatterns();
    Scan("xxxM");
    EXPECT_EQ(1u, Scan("Zyyy").patternCounts[4]) << "M at the end of one file, Z at the start of the next";
    Scan("xxxM");
    // The carried M expects Z, so the leading M resets it, and the following Z then fails against
    // 'M'.
    EXPECT_EQ(0u, Scan("MZyy").patternCounts[4]) << "the carried M makes the leading MZ fail";
    Scan("abc htt");
    EXPECT_EQ(1u, Scan("ps://").patternCounts[1]);

    Scan("xxxM");
    uint32_t other = 99;
    // The other thread's state begins zeroed, so its Z has no M before it.
    std::thread([&] { other = Scan("Zyyy").patternCounts[4]; }).join();
    EXPECT_EQ(0u, other) << "another thread starts from zero";
    EXPECT_EQ(1, CurrentPatternMatchState().positions[4]) << "this thread still holds its M";
}

TEST(RawScan, DamagedThreadStateIsSteppedBackOntoTheAutomaton) {
    // Positions that no sequence of bytes produces, and one out of range.
    PatternMatchState& st = CurrentPatternMatchState();
    const int16_t odd[5] = {2, 5, 1, 4, 1};
    const std::string data = "\\://_Zc:\\ tail";
    std::memcpy(st.positions, odd, sizeof odd);
    ReferencePatterns ref;
    std::memcpy(ref.pos, odd, sizeof odd);
    ExpectSame(ReferenceScan(data, data.size(), ref), Scan(data), "unreachable state");
    // 40 is past the end of every pattern, the longest being 8 bytes. The scan must still count
    // the MZ that follows.
    st.positions[1] = 40;
    FeatureRecord r = Scan("MZ");
    EXPECT_EQ(1u, r.patternCounts[4]);
    // Leaves this thread's state zeroed for whatever test runs after it.
    ResetPatterns();
}

TEST(Entropy, EdgeValues) {
    uint32_t h[256] = {};
    // A total of 0 gives 0; a single value with p = 1 gives 0; two equal halves give exactly 1
    // bit; zero bins or a zero divisor give 0.
    EXPECT_EQ(0.0, ComputeEntropy(h, 0));
    h[7] = 10;
    EXPECT_EQ(0.0, ComputeEntropy(h, 10));
    h[8] = 10;
    EXPECT_DOUBLE_EQ(1.0, ComputeEntropy(h, 20));
    EXPECT_EQ(0.0, ComputeEntropyBins(h, 0, 20));
    EXPECT_EQ(0.0, ComputeEntropyBins(h, 16, 0));
}

TEST(Murmur, PublishedReferenceValues) {
    struct Case {
        const char* text;
        int32_t length;
        uint32_t seed, hash;
    } cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514E28B7},
        {"", 0, 0xffffffff, 0x81F16F39},
        {"\0\0\0\0", 4, 0, 0x2362F9DE},
        {"aaaa", 4, 0x9747b28c, 0x5A97808A},
        {"abc", 3, 0, 0xB3DD93FA},
        {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
        {"test", 4, 0, 0xba6bd213},
        {"hello", 5, 0, 0x248bfa47},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hash, MurmurHash3_x86_32(c.text, c.length, c.seed)) << c.text;
        // With seed 0 the overload without a seed must give the same hash.
        if (c.seed == 0) {
            EXPECT_EQ(c.hash, MurmurHash3_x86_32(c.text, c.length)) << c.text;
        }
    }
}

TEST(Murmur, PrefixStateGivesTheHashOfTheWholeText) {
    // Every split of every short text, so each tail length of the prefix meets each of the
    // suffix; bytes of all values, including NUL.
    std::mt19937 rng(7);
    // 23 bytes of any value, including NUL. Over every total and cut, prefix and suffix each take
    // every length mod 4, the 4-byte block size of MurmurHash3.
    std::string text(23, '\0');
    for (char& c : text) c = char(rng());
    for (size_t total = 0; total <= text.size(); ++total) {
        const std::string whole = text.substr(0, total);
        const uint32_t want = MurmurHash3_x86_32(whole.data(), int32_t(total));
        for (size_t cut = 0; cut <= total; ++cut) {
            const MurmurHash3Prefix prefix(std::string_view(whole).substr(0, cut));
            EXPECT_EQ(want, prefix.Hash(std::string_view(whole).substr(cut))) << total << " split at " << cut;
        }
    }
    // A prefix hashed once serves every name after it, and adding its result to bins must change
    // the same bin in the same way as hashing the joined key.
    const MurmurHash3Prefix shared("kernel32.dll:");
    for (const char* name : {"", "C", "Cr", "Cre", "Crea", "CreateFileW", "#17"}) {
        const std::string key = std::string("kernel32.dll:") + name;
        EXPECT_EQ(MurmurHash3_x86_32(key.data(), int32_t(key.size())), shared.Hash(name)) << key;
        float a[1024] = {}, b[1024] = {};
        HashFeatureIntoBins(key, a, 1024);
        AddHashToBins(shared.Hash(name), b, 1024);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << key;
    }
}

// A 4-byte key whose hash is exactly h, found by running MurmurHash3 backwards.
uint32_t Inverse(uint32_t a) {
    // Newton iteration for the inverse of an odd number mod 2^32. Since a·a ≡ 1 mod 8, x starts
    // right in 3 bits and each step doubles that, so 5 steps cover 32 bits. Every constant passed
    // here is odd.
    uint32_t x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}
// Undoes the final mix: shift-xors by 16 undo themselves, and h ^ (h>>13) ^ (h>>26) undoes ^=
// h>>13. It then removes the length, undoes h·5 + 0xe6546b64 and the rotate by 13, and with seed 0
// that leaves the mixed block, whose multiply–rotate–multiply is undone as well. Bytes are written
// little-endian.
std::string KeyWithHash(uint32_t h) {
    h ^= h >> 16;
    h *= Inverse(0xc2b2ae35u);
    h ^= (h >> 13) ^ (h >> 26);
    h *= Inverse(0x85ebca6bu);
    h ^= h >> 16;
    h ^= 4u;                                       // length
    h = (h - 0xe6546b64u) * Inverse(5u);
    uint32_t k = (h >> 13) | (h << 19);            // h1 before rotl 13 (seed 0 xor k1)
    k *= Inverse(0x1b873593u);
    k = (k >> 15) | (k << 17);
    k *= Inverse(0xcc9e2d51u);
    std::string key(4, '\0');
    for (int i = 0; i < 4; ++i) key[i] = char((k >> (8 * i)) & 0xFF);
    return key;
}

TEST(HashBins, SignAndBinOfTheHash) {
    // "" hashes to 0: subtracts from bin 0.
    float bins[256] = {};
    HashFeatureIntoBins("", bins, 256);
    EXPECT_EQ(-1.0f, bins[0]);

    // 1000003 mod 1024 = 579, so both adds of plus put 2 in bin 579, and minus, whose magnitude is
    // 1000003, takes it back to 1. Mod 50 the bin is 3.
    const std::string plus = KeyWithHash(1000003u), minus = KeyWithHash(uint32_t(-1000003));
    ASSERT_EQ(1000003u, MurmurHash3_x86_32(plus.data(), 4));
    ASSERT_EQ(uint32_t(-1000003), MurmurHash3_x86_32(minus.data(), 4));
    float t[1024] = {};
    HashFeatureIntoBins(plus, t, 1024);
    HashFeatureIntoBins(plus, t, 1024);
    EXPECT_EQ(2.0f, t[1000003 % 1024]);
    HashFeatureIntoBins(minus, t, 1024);
    EXPECT_EQ(1.0f, t[1000003 % 1024]) << "a negative hash subtracts from the bin of its magnitude";
    float f[50] = {};
    HashFeatureIntoBins(minus, f, 50);
    EXPECT_EQ(-1.0f, f[1000003 % 50]);
}

TEST(HashBins, MostNegativeHashStaysInsideTheTable) {
    // 0x80000000 as a signed value has magnitude 2^31, which is 0 mod 256, 1024 and 128, so only
    // bin 0 may change.
    const std::string key = KeyWithHash(0x80000000u);
    ASSERT_EQ(0x80000000u, MurmurHash3_x86_32(key.data(), 4));
    for (int n : {256, 1024, 128}) {
        std::vector<float> bins(size_t(n), 0.0f);
        HashFeatureIntoBins(key, bins.data(), n);
        EXPECT_EQ(-1.0f, bins[0]) << n;
    }
    float fifty[50] = {};
    HashFeatureIntoBins(key, fifty, 50);
    EXPECT_EQ(-1.0f, fifty[48]) << "2^31 mod 50, negative";

    FeatureRecord r;
    // The section tables take index 48, the same bin as the 50-entry case above, and each value is
    // subtracted: entropy 0.5, size 0x200 = 512, virtual size 0x1234 = 4660.
    HashSectionValues(r, key, 0.5f, 0x200, 0x1234);
    EXPECT_EQ(-0.5f, r.sectionEntropiesHashed[48]);
    EXPECT_EQ(-512.0f, r.sectionSizesHashed[48]);
    EXPECT_EQ(-4660.0f, r.sectionVirtualSizesHashed[48]);
}

TEST(HashBins, SectionValuesAddUpPerBinAndRoundSizesToFloat) {
    // 77 mod 50 and 127 mod 50 are both 27, and -77 has magnitude 77, so all three land in bin 27,
    // the last one subtracting.
    const std::string a = KeyWithHash(77u), b = KeyWithHash(77u + 50u), c = KeyWithHash(uint32_t(-77));
    FeatureRecord r;
    HashSectionValues(r, a, 1.25f, 16777217ull, 3);  // 2^24 + 1 rounds to 2^24
    HashSectionValues(r, b, 2.0f, 1, 4);
    HashSectionValues(r, c, 0.25f, 2, 1);
    EXPECT_EQ(1.25f + 2.0f - 0.25f, r.sectionEntropiesHashed[27]);
    EXPECT_EQ(16777216.0f + 1.0f - 2.0f, r.sectionSizesHashed[27]);
    EXPECT_EQ(3.0f + 4.0f - 1.0f, r.sectionVirtualSizesHashed[27]);
}

}  // namespace
