// Measures of a file's raw bytes and of its sections. Every window size, step, rounding,
// order of summation and bin rule here is part of the static model's input definition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "pe/features/feature_record.h"

constexpr int kSearchPatternCount = 5;

struct SearchPattern {
    const char* text;       // lower case when caseInsensitive
    uint8_t length;
    bool caseInsensitive;   // the byte is lower-cased (A-Z only) before it is compared
    const char* jsonName;
};

// c:\ , https:// , http:// , HKEY_ , MZ, in this order.
extern const SearchPattern SearchPatterns[kSearchPatternCount];

// Partial match positions, one per search pattern. Per thread and never reset: a match
// may begin in one file and complete in the next file scanned on the same thread.
struct PatternMatchState {
    int16_t positions[kSearchPatternCount];
};

// The calling thread's state (all zero when the thread starts).
PatternMatchState& CurrentPatternMatchState();

// Bytes read from the stream at a time: small files take one read, and the buffer stays
// below the allocator's mmap threshold (128 KiB by default). A multiple of 1024.
constexpr size_t kRawScanChunk = 127 * 1024;

// One pass over the stream from its current position up to record.fileSize (set by the
// caller). Fills the byte, byte/entropy and character histograms, the string statistics,
// charEntropy and the pattern counts, then seeks back to where it started. Throws
// pe_exception data_length_zero when nothing is left to scan.
void ScanRawBytes(FeatureRecord& record, std::istream& stream);

// Zero bytes the in-memory scan needs in front of and behind the file's bytes.
constexpr size_t kRawScanPadding = 64;

// Byte counts of chosen pieces of the bytes the in-memory scan reads, taken from the scan's own
// counting (cumulative counts at the 1024-byte blocks around each piece, the partial blocks at
// its edges counted directly), so the pieces cost no second pass over their bytes.
class RangeByteCounts {
public:
    // Before the scan: the counts of these bytes will be asked for.
    void Want(const uint8_t* bytes, uint64_t length);
    // After the scan: adds the counts of these bytes to out and returns true; false, with out
    // untouched, when the scan did not read them all or took no counts where they begin and
    // end (bytes that were not wanted).
    bool AddCounts(const uint8_t* bytes, uint64_t length, uint32_t out[256]) const;

private:
    friend void ScanRawBytes(FeatureRecord&, const uint8_t*, uint64_t, RangeByteCounts*);
    struct Piece {
        uintptr_t bytes;
        uint64_t length;
    };
    std::vector<Piece> wanted_;
    std::vector<uint64_t> blocks_;                  // sorted block indexes, from the scan's start
    std::vector<std::array<uint32_t, 256>> counts_;  // counts of the blocks before blocks_[i]
    const uint8_t* data_ = nullptr;                 // the first byte scanned, once scanned
    uint64_t total_ = 0;
};

// The same scan over the file's bytes in memory, from offset start up to record.fileSize:
// file[-kRawScanPadding..-1] and the kRawScanPadding bytes after file[record.fileSize - 1]
// must be readable zeros. Same results as the stream scan over the same bytes. With ranges,
// also takes the counts its wanted pieces need.
void ScanRawBytes(FeatureRecord& record, const uint8_t* file, uint64_t start, RangeByteCounts* ranges = nullptr);

// Adds the counts of n bytes at p to out.
void CountBytes(const uint8_t* p, size_t n, uint32_t out[256]);

// Adds one finished 16-count window to record.byteEntropyHistogram.
void AccumulateEntropyWindow(FeatureRecord& record, const uint32_t window[16]);

// Shannon entropies in bits; 0 for a zero total / zero count / zero divisor.
double ComputeEntropy(const uint32_t histogram[256], int64_t total);
double ComputeEntropyBins(const uint32_t* bins, uint32_t count, int64_t divisor);

// Published MurmurHash3, x86 32-bit variant. The feature hashes always use seed 0.
uint32_t MurmurHash3_x86_32(const void* data, int32_t length);
uint32_t MurmurHash3_x86_32(const void* data, int32_t length, uint32_t seed);

// MurmurHash3_x86_32 (seed 0) of prefix followed by a suffix, the prefix's blocks mixed
// once: hashing many names behind one long prefix costs only the names' own lengths.
class MurmurHash3Prefix {
public:
    explicit MurmurHash3Prefix(std::string_view prefix);
    uint32_t Hash(std::string_view suffix) const;

private:
    uint32_t h1 = 0;
    uint32_t tail = 0;        // the prefix's last length % 4 bytes, little-endian
    uint32_t tailLength = 0;
    uint64_t length = 0;
};

// The bin rule of HashFeatureIntoBins for a hash already taken.
void AddHashToBins(uint32_t hash, float* bins, int32_t binCount);

// +1.0 into bins[h mod n] for a positive hash h, otherwise -1.0 into bins[|h| mod n].
void HashFeatureIntoBins(std::string text, float* bins, int32_t binCount);

// Adds the section's entropy and sizes, signed by its name's hash, to the 50-bin tables.
void HashSectionValues(FeatureRecord& record, const std::string& name, float entropy,
                       uint64_t rawSize, uint64_t virtualSize);
