/*
 * Checks the stream buffer from OpenRegularFileForReading against std::ifstream over the same
 * temporary file. The first test replays a fixed script of seeks, reads, single gets and state
 * clears through both streams. After each step it requires equal counts, bytes, state bits and
 * positions. The second test shrinks the file while it is open and expects the end position and
 * the reads to follow the new size. Each test releases its buffer before removing its file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <random>
#include <string>

#include "pe/features/regular_file.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// The loader's stream reads files through the extractor's own buffer; every read, seek and
// position must come out as through the standard file buffer over the same file.
TEST(RegularFileStream, ReadsSeeksAndStatesMatchTheStandardFileBuffer) {
    const size_t size = 300000;  // several of the buffer's windows
    std::string bytes(size, '\0');
    // A fixed seed makes the contents, and so every comparison, the same on each run.
    std::mt19937 rng(5);
    for (char& c : bytes) c = char(rng());
    const fs::path path = fs::temp_directory_path() / "pef_regular_file_stream.bin";
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before either reader opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    // kGet takes one character and kClear resets all state bits; neither uses the step's value.
    enum Op { kSeekBeg, kSeekCur, kSeekEnd, kRead, kGet, kClear };
    struct Step {
        Op op;
        int64_t value;
    };
    // The script covers reads that run far past the previous position, seeks relative to the
    // current position and to the end, a seek to 400000 beyond the 300000-byte end, and a negative
    // absolute seek. It also has reads that hit the end partway, a read of zero bytes and a get at
    // the end, with clears after the steps that leave the streams failed.
    const Step steps[] = {
        {kRead, 64},        {kSeekBeg, 60},     {kRead, 8},         {kSeekCur, -30},
        {kRead, 100},       {kSeekBeg, 70000},  {kRead, 70000},     {kRead, 1},
        {kSeekCur, -69999}, {kRead, 65536},     {kSeekBeg, 1000},   {kRead, 200000},
        {kSeekEnd, -10},    {kRead, 5},         {kGet, 0},          {kRead, 20},
        {kClear, 0},        {kSeekEnd, 0},      {kRead, 1},         {kClear, 0},
        {kSeekBeg, 400000}, {kRead, 3},         {kClear, 0},        {kSeekBeg, -5},
        {kClear, 0},        {kSeekBeg, 299990}, {kGet, 0},          {kSeekCur, 2},
        {kRead, 100000},    {kClear, 0},        {kSeekBeg, 0},      {kRead, int64_t(size)},
        {kGet, 0},          {kClear, 0},        {kSeekCur, -65537}, {kRead, 65537},
        {kSeekBeg, 12345},  {kRead, 0},         {kGet, 0},
    };
    auto buf = OpenRegularFileForReading(platform::ToWide(path.string()));
    ASSERT_TRUE(buf);
    std::istream ours(buf.get());
    auto theirsFile = std::make_unique<std::ifstream>(path, std::ios::binary);
    std::ifstream& theirs = *theirsFile;
    // Both buffers hold size plus 10 bytes, so a read of the whole file, the longest in the
    // script, always fits.
    std::string a(size + 10, '\0'), b(size + 10, '\0');
    int k = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(k++));
        switch (s.op) {
            case kSeekBeg: ours.seekg(s.value, std::ios::beg), theirs.seekg(s.value, std::ios::beg); break;
            case kSeekCur: ours.seekg(s.value, std::ios::cur), theirs.seekg(s.value, std::ios::cur); break;
            case kSeekEnd: ours.seekg(s.value, std::ios::end), theirs.seekg(s.value, std::ios::end); break;
            case kRead:
                ours.read(a.data(), std::streamsize(s.value));
                theirs.read(b.data(), std::streamsize(s.value));
                ASSERT_EQ(theirs.gcount(), ours.gcount());
                // Only the gcount bytes each stream actually delivered are compared; the rest of a
                // and b still holds older data.
                ASSERT_EQ(0, a.compare(0, size_t(ours.gcount()), b, 0, size_t(theirs.gcount())));
                break;
            case kGet: ASSERT_EQ(theirs.get(), ours.get()); break;
            case kClear: ours.clear(), theirs.clear(); break;
        }
        // State and position are checked after every step, seeks and clears included, so a
        // difference shows at the step that caused it.
        ASSERT_EQ(theirs.rdstate(), ours.rdstate());
        // tellg gives -1 on a failed stream, so both streams must also agree on failing.
        ASSERT_EQ(std::streamoff(theirs.tellg()), std::streamoff(ours.tellg()));
        // Clearing only failbit lets the next step act, while eofbit stays set until a seek clears
        // it and remains part of the next comparison.
        ours.clear(ours.rdstate() & ~std::ios::failbit), theirs.clear(theirs.rdstate() & ~std::ios::failbit);
    }
    // The istream is detached first so it never points at the buffer freed on the next line.
    ours.rdbuf(nullptr);
    buf.reset();
    theirsFile.reset();  // an open file cannot be removed on Windows
    fs::remove(path);
}

// The file may change under the reader: a file cut short ends the reads where it now ends, and
// the end it reports is the new one.
TEST(RegularFileStream, FileCutShortWhileOpen) {
    const fs::path path = fs::temp_directory_path() / "pef_regular_file_cut.bin";
    std::ofstream(path, std::ios::binary) << std::string(200000, 'x');
    auto buf = OpenRegularFileForReading(platform::ToWide(path.string()));
    ASSERT_TRUE(buf);
    std::istream in(buf.get());
    std::string data(200000, '\0');
    in.read(data.data(), 10);
    ASSERT_EQ(10, in.gcount());
    // The first read came before the cut, so the later reads check that the reader uses the new
    // size rather than anything it saw before.
    fs::resize_file(path, 100000);
    in.seekg(0, std::ios::end);
    EXPECT_EQ(100000, std::streamoff(in.tellg()));
    in.seekg(90000);
    in.read(data.data(), 20000);
    // From 90000 only 10000 bytes remain under the new size of 100000, so the read stops short and
    // sets eofbit.
    EXPECT_EQ(10000, in.gcount());
    EXPECT_TRUE(in.eof());
    buf.reset();
    fs::remove(path);
}

}  // namespace
