#include "pe/features/raw_measures.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pe/image/pe_exception.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define OSTRIK_RAW_SCAN_SSE2 1
#endif
#if defined(OSTRIK_RAW_SCAN_SSE2) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define OSTRIK_RAW_SCAN_AVX2 1
#endif

const SearchPattern SearchPatterns[kSearchPatternCount] = {
    {"c:\\", 3, true, "CPATH"},
    {"https://", 8, true, "https"},
    {"http://", 7, true, "http"},
    {"HKEY_", 5, false, "HKEY"},
    {"MZ", 2, false, "MZ"},
};

namespace {
thread_local PatternMatchState t_patternState{};
}

PatternMatchState& CurrentPatternMatchState() { return t_patternState; }

namespace {

constexpr double kLog2e = 1.4426950408889634;

inline double EntropyTerm(double p) { return std::fabs((std::log(p) * kLog2e) * p); }

// ---------------------------------------------------------------------------------------
// Search patterns as one automaton. The five patterns advance independently (a mismatch
// resets a pattern without trying the byte as a new start); the tuple of their positions
// is the automaton state, so one table lookup per byte replaces five comparisons.

inline uint8_t LowerAscii(uint8_t b) { return (b >= 'A' && b <= 'Z') ? uint8_t(b + 32) : b; }

// The per-pattern rule the automaton is built from; also steps states the automaton does
// not know (a thread's state can only hold reachable ones, but it is plain data).
uint8_t StepPositions(int16_t pos[kSearchPatternCount], uint8_t b) {
    uint8_t done = 0;
    for (int l = 0; l < kSearchPatternCount; ++l) {
        const SearchPattern& sp = SearchPatterns[l];
        const uint8_t c = sp.caseInsensitive ? LowerAscii(b) : b;
        int16_t p = pos[l];
        if (p < 0 || p >= sp.length) p = 0;
        if (c == static_cast<uint8_t>(sp.text[p])) {
            if (++p == sp.length) {
                done |= uint8_t(1u << l);
                p = 0;
            }
        } else {
            p = 0;
        }
        pos[l] = p;
    }
    return done;
}

// The bytes that leave the idle state.
bool IsPatternStart(uint8_t b) { return b == 'c' || b == 'C' || b == 'h' || b == 'H' || b == 'M'; }

// Two bytes that take some pattern from position 0 to 2 or more; the vector scan tests
// exactly these. A start byte followed by anything else falls back to 0 at once, which
// only matters to a start byte right after it (that one is then no start).
bool IsPatternPair(uint8_t b0, uint8_t b1) {
    const uint8_t l0 = b0 | 0x20, l1 = b1 | 0x20;
    return (l0 == 'c' && b1 == ':') || (l0 == 'h' && l1 == 't') || (b0 == 'H' && b1 == 'K') || (b0 == 'M' && b1 == 'Z');
}

uint32_t PositionsKey(const int16_t pos[kSearchPatternCount]) {
    uint32_t key = 0;
    for (int l = 0; l < kSearchPatternCount; ++l) key |= (uint32_t(pos[l]) & 0xF) << (4 * l);
    return key;
}

struct PatternAutomaton {
    static constexpr uint32_t kOff = 0xFFFFFFFFu;  // state not in the table
    // Entry: next state in bits 0-7, completed patterns in bits 8-12.
    std::vector<std::array<uint16_t, 256>> next;
    std::vector<std::array<int16_t, kSearchPatternCount>> positions;
    std::map<uint32_t, uint32_t> ids;

    PatternAutomaton() {
        std::array<int16_t, kSearchPatternCount> zero{};
        Add(zero);
        for (size_t s = 0; s < positions.size(); ++s) {
            for (int b = 0; b < 256; ++b) {
                std::array<int16_t, kSearchPatternCount> pos = positions[s];
                const uint8_t done = StepPositions(pos.data(), uint8_t(b));
                const uint32_t id = Add(pos);
                next[s][b] = uint16_t(id | (uint32_t(done) << 8));
            }
        }
        // The vector scan looks only for these start bytes; the table must agree.
        for (int b = 0; b < 256; ++b)
            if (((next[0][b] & 0xFF) != 0) != IsPatternStart(uint8_t(b))) throw std::logic_error("pattern start set");
        for (int b0 = 0; b0 < 256; ++b0) {
            if (!IsPatternStart(uint8_t(b0))) continue;
            for (int b1 = 0; b1 < 256; ++b1) {
                int16_t pos[kSearchPatternCount] = {};
                uint8_t done = StepPositions(pos, uint8_t(b0));
                done |= StepPositions(pos, uint8_t(b1));
                bool advanced = done != 0;
                for (int l = 0; l < kSearchPatternCount; ++l) advanced = advanced || pos[l] >= 2;
                if (advanced != IsPatternPair(uint8_t(b0), uint8_t(b1))) throw std::logic_error("pattern pair set");
            }
        }
    }

    uint32_t Add(const std::array<int16_t, kSearchPatternCount>& pos) {
        const uint32_t key = PositionsKey(pos.data());
        auto it = ids.find(key);
        if (it != ids.end()) return it->second;
        const uint32_t id = uint32_t(positions.size());
        ids.emplace(key, id);
        positions.push_back(pos);
        next.emplace_back();
        return id;
    }

    uint32_t Find(const int16_t pos[kSearchPatternCount]) const {
        for (int l = 0; l < kSearchPatternCount; ++l)
            if (pos[l] < 0 || pos[l] >= SearchPatterns[l].length) return kOff;
        auto it = ids.find(PositionsKey(pos));
        return it == ids.end() ? kOff : it->second;
    }
};

const PatternAutomaton& Automaton() {
    // Never destroyed: an evaluation that outlasts the worker's shutdown still scans while the
    // statics made after its thread started go away.
    static const PatternAutomaton* const automaton = new PatternAutomaton;
    return *automaton;
}

// Entropy terms of a 2048-byte window's counts, so a window costs no logarithm.
struct WindowTerms {
    double term[2049];
    WindowTerms() {
        term[0] = 0.0;
        for (int c = 1; c <= 2048; ++c) term[c] = EntropyTerm(double(uint32_t(c)) / double(int64_t(2048)));
    }
};

const WindowTerms& Terms() {
    static const WindowTerms terms;
    return terms;
}

double WindowEntropy(const uint32_t window[16]) {
    const WindowTerms& t = Terms();
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) {
        const uint32_t c = window[i];
        if (c == 0) continue;
        sum += c <= 2048 ? t.term[c] : EntropyTerm(double(c) / double(int64_t(2048)));
    }
    return sum;
}

// ---------------------------------------------------------------------------------------
// The scan. Data is read in chunks and handled in 1024-byte blocks, the step of the
// entropy windows: window k is blocks k and k+1, counted once block k+2 begins.
// Printable runs are found with bit masks: F marks bytes with five printable bytes ending
// there (the run has reached five), so the histogram sorts each byte into its plain half
// or its "inside a string" half in one pass; the four bytes before each run of F are the
// run's first characters. Pattern matching jumps between byte pairs that can advance a
// match. Where the CPU has AVX2, the mask and nibble passes use it (same results).

constexpr size_t kBlock = 1024;
constexpr size_t kChunk = kRawScanChunk;
constexpr size_t kLead = 64;  // bytes kept in front of a chunk for the run look-behind
constexpr size_t kTail = 64;  // zero padding after the data

struct ScanState {
    alignas(64) uint32_t hist[4][512];  // [lane][byte + 256 when inside a run of five]
    uint32_t nibbleTotals[16];          // cumulative high-nibble counts at the last block end
    uint32_t nibbleBlock[2][16];        // the last two blocks' counts
    uint32_t firstBlocks[2][16];        // blocks 0 and 1, for data shorter than two windows
    uint32_t leadChars[96];             // first four characters of each run of five or more
    uint64_t blocks = 0;
    uint64_t fBytes = 0;                // bytes marked F
    uint64_t fRuns = 0;                 // runs of F, one per string of five or more
    uint64_t lastF = 0;                 // previous mask word, for runs across words
    uint64_t openRun = 0;               // printable bytes at the end of what was read
    uint64_t patternCounts[kSearchPatternCount] = {};
    uint32_t patternState = 0;
    int16_t positions[kSearchPatternCount] = {};
};

struct BlockMasks {
    alignas(16) uint16_t index[kBlock];
    uint64_t printable[kBlock / 64];
    uint64_t inRun[kBlock / 64];
    uint64_t pair[kBlock / 64];  // IsPatternPair(byte, next byte)
    bool uniform[kBlock / 64];
    uint64_t fBytes;  // bits set in inRun
};

// Fills the masks and histogram indexes of n bytes at p (p[-4..-1] readable, bytes from n
// up to the next multiple of 64 zero).
void BuildMasks(const uint8_t* p, size_t n, BlockMasks& bm) {
    const size_t words = (n + 63) / 64;
#ifdef OSTRIK_RAW_SCAN_SSE2
    const __m128i limit = _mm_set1_epi8(0x1F);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i bit5 = _mm_set1_epi8(0x20);
    const __m128i lc = _mm_set1_epi8('c');
    const __m128i lh = _mm_set1_epi8('h');
    const __m128i lt = _mm_set1_epi8('t');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i uh = _mm_set1_epi8('H');
    const __m128i uk = _mm_set1_epi8('K');
    const __m128i um = _mm_set1_epi8('M');
    const __m128i uz = _mm_set1_epi8('Z');
    __m128i fCount = _mm_setzero_si128();
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* q = p + 64 * w;
        const __m128i first = _mm_set1_epi8(char(q[0]));
        uint64_t m = 0, f = 0, c = 0;
        int same = 0xFFFF;
        for (int g = 0; g < 4; ++g) {
            const uint8_t* r = q + 16 * g;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
            // 0x20..0x7F are exactly the bytes above 0x1F as signed values.
            const __m128i p0 = _mm_cmpgt_epi8(v, limit);
            __m128i run = p0;
            run = _mm_and_si128(run, _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r - 1)), limit));
            run = _mm_and_si128(run, _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r - 2)), limit));
            run = _mm_and_si128(run, _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r - 3)), limit));
            run = _mm_and_si128(run, _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r - 4)), limit));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 1));
            const __m128i low = _mm_or_si128(v, bit5);
            const __m128i low1 = _mm_or_si128(v1, bit5);
            const __m128i cand = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(low, lc), _mm_cmpeq_epi8(v1, colon)),
                             _mm_and_si128(_mm_cmpeq_epi8(low, lh), _mm_cmpeq_epi8(low1, lt))),
                _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(v, uh), _mm_cmpeq_epi8(v1, uk)),
                             _mm_and_si128(_mm_cmpeq_epi8(v, um), _mm_cmpeq_epi8(v1, uz))));
            m |= uint64_t(uint32_t(_mm_movemask_epi8(p0))) << (16 * g);
            f |= uint64_t(uint32_t(_mm_movemask_epi8(run))) << (16 * g);
            c |= uint64_t(uint32_t(_mm_movemask_epi8(cand))) << (16 * g);
            same &= _mm_movemask_epi8(_mm_cmpeq_epi8(v, first));
            const __m128i hi = _mm_and_si128(run, one);
            fCount = _mm_add_epi64(fCount, _mm_sad_epu8(hi, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bm.index + 64 * w + 16 * g), _mm_unpacklo_epi8(v, hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bm.index + 64 * w + 16 * g + 8), _mm_unpackhi_epi8(v, hi));
        }
        bm.printable[w] = m;
        bm.inRun[w] = f;
        bm.pair[w] = c;
        bm.uniform[w] = same == 0xFFFF;
    }
    alignas(16) uint64_t fLanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(fLanes), fCount);
    bm.fBytes = fLanes[0] + fLanes[1];
#else
    bm.fBytes = 0;
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* q = p + 64 * w;
        uint64_t m = 0, f = 0, c = 0;
        bool same = true;
        for (int k = 0; k < 64; ++k) {
            bool five = true;
            for (int d = 0; d <= 4; ++d) five = five && q[k - d] >= 0x20 && q[k - d] <= 0x7F;
            if (q[k] >= 0x20 && q[k] <= 0x7F) m |= 1ull << k;
            if (five) f |= 1ull << k;
            if (IsPatternPair(q[k], q[k + 1])) c |= 1ull << k;
            same = same && q[k] == q[0];
            bm.index[64 * w + k] = uint16_t(q[k] | (five ? 0x100 : 0));
        }
        bm.printable[w] = m;
        bm.inRun[w] = f;
        bm.pair[w] = c;
        bm.uniform[w] = same;
        bm.fBytes += uint64_t(std::popcount(f));
    }
#endif
}

#ifdef OSTRIK_RAW_SCAN_AVX2
// BuildMasks 32 bytes at a time; the same masks bit for bit.
__attribute__((target("avx2"))) inline __m256i Load32(const uint8_t* a) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
}

__attribute__((target("avx2"))) void BuildMasksAvx2(const uint8_t* p, size_t n, BlockMasks& bm) {
    const size_t words = (n + 63) / 64;
    const __m256i limit = _mm256_set1_epi8(0x1F);
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i lc = _mm256_set1_epi8('c');
    const __m256i lh = _mm256_set1_epi8('h');
    const __m256i lt = _mm256_set1_epi8('t');
    const __m256i colon = _mm256_set1_epi8(':');
    const __m256i uh = _mm256_set1_epi8('H');
    const __m256i uk = _mm256_set1_epi8('K');
    const __m256i um = _mm256_set1_epi8('M');
    const __m256i uz = _mm256_set1_epi8('Z');
    __m256i fCount = _mm256_setzero_si256();
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* q = p + 64 * w;
        const __m256i first = _mm256_set1_epi8(char(q[0]));
        uint64_t m = 0, f = 0, c = 0;
        uint32_t same = 0xFFFFFFFFu;
        for (int g = 0; g < 2; ++g) {
            const uint8_t* r = q + 32 * g;
            const __m256i v = Load32(r);
            const __m256i v1 = Load32(r + 1);
            const __m256i p0 = _mm256_cmpgt_epi8(v, limit);
            __m256i run = p0;
            run = _mm256_and_si256(run, _mm256_cmpgt_epi8(Load32(r - 1), limit));
            run = _mm256_and_si256(run, _mm256_cmpgt_epi8(Load32(r - 2), limit));
            run = _mm256_and_si256(run, _mm256_cmpgt_epi8(Load32(r - 3), limit));
            run = _mm256_and_si256(run, _mm256_cmpgt_epi8(Load32(r - 4), limit));
            const __m256i low = _mm256_or_si256(v, bit5);
            const __m256i low1 = _mm256_or_si256(v1, bit5);
            const __m256i cand = _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(low, lc), _mm256_cmpeq_epi8(v1, colon)),
                                _mm256_and_si256(_mm256_cmpeq_epi8(low, lh), _mm256_cmpeq_epi8(low1, lt))),
                _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v, uh), _mm256_cmpeq_epi8(v1, uk)),
                                _mm256_and_si256(_mm256_cmpeq_epi8(v, um), _mm256_cmpeq_epi8(v1, uz))));
            m |= uint64_t(uint32_t(_mm256_movemask_epi8(p0))) << (32 * g);
            f |= uint64_t(uint32_t(_mm256_movemask_epi8(run))) << (32 * g);
            c |= uint64_t(uint32_t(_mm256_movemask_epi8(cand))) << (32 * g);
            same &= uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, first)));
            const __m256i hi = _mm256_and_si256(run, one);
            fCount = _mm256_add_epi64(fCount, _mm256_sad_epu8(hi, _mm256_setzero_si256()));
            // unpack works per 128-bit half: reorder so the indexes come out in byte order
            const __m256i vp = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
            const __m256i hp = _mm256_permute4x64_epi64(hi, _MM_SHUFFLE(3, 1, 2, 0));
            __m256i* out = reinterpret_cast<__m256i*>(bm.index + 64 * w + 32 * g);
            _mm256_storeu_si256(out, _mm256_unpacklo_epi8(vp, hp));
            _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi8(vp, hp));
        }
        bm.printable[w] = m;
        bm.inRun[w] = f;
        bm.pair[w] = c;
        bm.uniform[w] = same == 0xFFFFFFFFu;
    }
    alignas(32) uint64_t fLanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(fLanes), fCount);
    bm.fBytes = fLanes[0] + fLanes[1] + fLanes[2] + fLanes[3];
}

bool HasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();  // a scan may run from a static constructor
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

void CountHistogram(ScanState& st, const BlockMasks& bm, size_t n) {
    const size_t words = (n + 63) / 64;
    for (size_t w = 0; w < words; ++w) {
        const uint16_t* ix = bm.index + 64 * w;
        const size_t count = std::min<size_t>(64, n - 64 * w);
        if (count == 64 && bm.uniform[w] && (bm.inRun[w] == 0 || bm.inRun[w] == ~0ull)) {
            st.hist[0][ix[0]] += 64;  // runs of one byte value (padding) in one step
            continue;
        }
        size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            st.hist[0][ix[k]]++;
            st.hist[1][ix[k + 1]]++;
            st.hist[2][ix[k + 2]]++;
            st.hist[3][ix[k + 3]]++;
        }
        for (; k < count; ++k) st.hist[k & 3][ix[k]]++;
    }
}

#ifdef OSTRIK_RAW_SCAN_AVX2
// BlockNibbles eight counts at a time.
__attribute__((target("avx2"))) void BlockNibblesAvx2(ScanState& st, uint32_t out[16]) {
    for (int j = 0; j < 16; ++j) {
        __m256i acc = _mm256_setzero_si256();
        for (int l = 0; l < 4; ++l) {
            const __m256i* lo = reinterpret_cast<const __m256i*>(st.hist[l] + 16 * j);
            acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_load_si256(lo), _mm256_load_si256(lo + 1)));
            if (j >= 2 && j <= 7) {
                const __m256i* hi = reinterpret_cast<const __m256i*>(st.hist[l] + 256 + 16 * j);
                acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_load_si256(hi), _mm256_load_si256(hi + 1)));
            }
        }
        __m128i a = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm_add_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t sum = uint32_t(_mm_cvtsi128_si32(a));
        out[j] = sum - st.nibbleTotals[j];
        st.nibbleTotals[j] = sum;
    }
}
#endif

// High-nibble counts of the block just counted, from the growth of the histogram.
void BlockNibbles(ScanState& st, uint32_t out[16]) {
    for (int j = 0; j < 16; ++j) {
        uint32_t sum = 0;
#ifdef OSTRIK_RAW_SCAN_SSE2
        __m128i acc = _mm_setzero_si128();
        for (int l = 0; l < 4; ++l) {
            const __m128i* lo = reinterpret_cast<const __m128i*>(st.hist[l] + 16 * j);
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_add_epi32(_mm_load_si128(lo), _mm_load_si128(lo + 1)),
                                                   _mm_add_epi32(_mm_load_si128(lo + 2), _mm_load_si128(lo + 3))));
            if (j >= 2 && j <= 7) {  // only printable bytes have an "inside a run" bucket
                const __m128i* hi = reinterpret_cast<const __m128i*>(st.hist[l] + 256 + 16 * j);
                acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_add_epi32(_mm_load_si128(hi), _mm_load_si128(hi + 1)),
                                                       _mm_add_epi32(_mm_load_si128(hi + 2), _mm_load_si128(hi + 3))));
            }
        }
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
        sum = uint32_t(_mm_cvtsi128_si32(acc));
#else
        for (int l = 0; l < 4; ++l)
            for (int k = 0; k < 16; ++k) sum += st.hist[l][16 * j + k] + st.hist[l][256 + 16 * j + k];
#endif
        out[j] = sum - st.nibbleTotals[j];
        st.nibbleTotals[j] = sum;
    }
}

void CountStrings(ScanState& st, const uint8_t* p, const BlockMasks& bm, size_t n) {
    const size_t words = (n + 63) / 64;
    for (size_t w = 0; w < words; ++w) {
        const uint64_t f = bm.inRun[w];
        uint64_t starts = f & ~((f << 1) | (st.lastF >> 63));
        st.lastF = f;
        while (starts != 0) {
            const size_t at = 64 * w + size_t(std::countr_zero(starts));
            starts &= starts - 1;
            ++st.fRuns;
            for (size_t d = 1; d <= 4; ++d) st.leadChars[p[ptrdiff_t(at) - ptrdiff_t(d)] - 0x20]++;
        }
        const uint64_t m = bm.printable[w];
        const size_t count = std::min<size_t>(64, n - 64 * w);
        if (count == 64) {
            st.openRun = m == ~0ull ? st.openRun + 64 : uint64_t(std::countl_one(m));
        } else {
            const uint64_t valid = (1ull << count) - 1;
            st.openRun = (m & valid) == valid ? st.openRun + count : uint64_t(std::countl_one(m << (64 - count)));
        }
    }
}

// Between pairs the automaton can only stand at position 1 of some pattern, for one byte;
// so it runs from the start of the run of start bytes before each pair, and over a start
// byte at the very end, whose match the next block may complete.
void MatchPatterns(ScanState& st, const uint8_t* p, const BlockMasks& bm, size_t n) {
    const PatternAutomaton& a = Automaton();
    size_t i = 0;
    uint32_t s = st.patternState;
    while (s == PatternAutomaton::kOff && i < n) {
        const uint8_t done = StepPositions(st.positions, p[i++]);
        for (int l = 0; l < kSearchPatternCount; ++l)
            if (done & (1u << l)) st.patternCounts[l]++;
        s = a.Find(st.positions);
    }
    if (s == PatternAutomaton::kOff) {
        st.patternState = s;
        return;
    }
    const size_t words = (n + 63) / 64;
    for (;;) {
        while (s != 0) {
            if (i >= n) {
                st.patternState = s;
                return;
            }
            const uint16_t t = a.next[s][p[i++]];
            s = t & 0xFF;
            if (t >> 8) {
                for (int l = 0; l < kSearchPatternCount; ++l)
                    if (t & (0x100u << l)) st.patternCounts[l]++;
            }
        }
        // Idle at i: find the next pair.
        size_t at = n;
        size_t w = i >> 6;
        if (w < words) {
            uint64_t bits = bm.pair[w] & (~0ull << (i & 63));
            while (bits == 0 && ++w < words) bits = bm.pair[w];
            if (bits != 0) at = 64 * w + size_t(std::countr_zero(bits));
        }
        if (at >= n) {
            at = n - 1;
            if (i > at || !IsPatternStart(p[at])) break;
        }
        size_t k = at;
        while (k > i && IsPatternStart(p[k - 1])) --k;
        for (i = k; i <= at; ++i) {
            const uint16_t t = a.next[s][p[i]];
            s = t & 0xFF;
            if (t >> 8) {
                for (int l = 0; l < kSearchPatternCount; ++l)
                    if (t & (0x100u << l)) st.patternCounts[l]++;
            }
        }
    }
    st.patternState = 0;
}

void AddWindow(FeatureRecord& record, const uint32_t a[16], const uint32_t* b) {
    uint32_t window[16];
    for (int j = 0; j < 16; ++j) window[j] = a[j] + (b != nullptr ? b[j] : 0);
    AccumulateEntropyWindow(record, window);
}

void ScanBlock(FeatureRecord& record, ScanState& st, BlockMasks& bm, const uint8_t* p, size_t n) {
#ifdef OSTRIK_RAW_SCAN_AVX2
    if (HasAvx2())
        BuildMasksAvx2(p, n, bm);
    else
#endif
        BuildMasks(p, n, bm);
    CountHistogram(st, bm, n);
    CountStrings(st, p, bm, n);
    st.fBytes += bm.fBytes;
    MatchPatterns(st, p, bm, n);

    uint32_t nib[16];
#ifdef OSTRIK_RAW_SCAN_AVX2
    if (HasAvx2())
        BlockNibblesAvx2(st, nib);
    else
#endif
        BlockNibbles(st, nib);
    const uint64_t j = st.blocks++;
    if (j >= 2) AddWindow(record, st.nibbleBlock[0], st.nibbleBlock[1]);
    if (j < 2) std::memcpy(st.firstBlocks[j], nib, sizeof nib);
    std::memcpy(st.nibbleBlock[0], st.nibbleBlock[1], sizeof nib);
    std::memcpy(st.nibbleBlock[1], nib, sizeof nib);
}

}  // namespace

void AccumulateEntropyWindow(FeatureRecord& record, const uint32_t window[16]) {
    const double h = WindowEntropy(window);
    int row = static_cast<int>(2.0 * h);
    row = std::clamp(row, 0, 15);
    for (int j = 0; j < 16; ++j) record.byteEntropyHistogram[row * 16 + j] += window[j];
}

double ComputeEntropy(const uint32_t histogram[256], int64_t total) {
    return total == 0 ? 0.0 : ComputeEntropyBins(histogram, 256, total);
}

double ComputeEntropyBins(const uint32_t* bins, uint32_t count, int64_t divisor) {
    if (count == 0 || divisor == 0 || bins == nullptr) return 0.0;
    double sum = 0.0;
    for (uint32_t i = 0; i < count; ++i) {
        const double p = double(bins[i]) / double(divisor);
        if (p > 0.0) sum += EntropyTerm(p);
    }
    return sum;
}

namespace {

struct Scan {
    std::unique_ptr<ScanState> st = std::make_unique<ScanState>();
    std::unique_ptr<BlockMasks> bm = std::make_unique<BlockMasks>();
    // Block indexes at which to take the byte counts so far, and where they go.
    const std::vector<uint64_t>* marks = nullptr;
    std::vector<std::array<uint32_t, 256>>* counts = nullptr;
    size_t nextMark = 0;

    Scan() {
        std::memcpy(st->positions, CurrentPatternMatchState().positions, sizeof st->positions);
        st->patternState = Automaton().Find(st->positions);
    }

    // n bytes at p, p[-kLead..-1] readable and bytes from n up to kTail past it zero.
    void Run(FeatureRecord& record, const uint8_t* p, size_t n) {
        for (size_t off = 0; off < n; off += kBlock) {
            TakeMarks();
            ScanBlock(record, *st, *bm, p + off, std::min(kBlock, n - off));
        }
    }

    // The counts of every block scanned so far, for the marks that stand here.
    void TakeMarks() {
        if (marks == nullptr) return;
        while (nextMark < marks->size() && (*marks)[nextMark] == st->blocks) {
            std::array<uint32_t, 256>& out = (*counts)[nextMark++];
            for (int b = 0; b < 256; ++b) {
                uint32_t c = 0;
                for (int l = 0; l < 4; ++l) c += st->hist[l][b] + st->hist[l][256 + b];
                out[b] = c;
            }
        }
    }

    void Finish(FeatureRecord& record, uint64_t total);
};

void Scan::Finish(FeatureRecord& record, uint64_t total) {
    // Data shorter than two windows: the open windows count although they are short;
    // otherwise windows still open at the end are dropped.
    if (total < 2 * kBlock) {
        if (st->blocks >= 1) AddWindow(record, st->firstBlocks[0], st->blocks >= 2 ? st->firstBlocks[1] : nullptr);
        if (st->blocks >= 2) AddWindow(record, st->firstBlocks[1], nullptr);
    }

    for (int b = 0; b < 256; ++b) {
        uint32_t c = 0;
        for (int l = 0; l < 4; ++l) c += st->hist[l][b] + st->hist[l][256 + b];
        record.byteHistogram[b] = c;
    }
    for (int k = 0; k < 96; ++k) {
        uint32_t c = st->leadChars[k];
        for (int l = 0; l < 4; ++l) c += st->hist[l][256 + 0x20 + k];
        record.charHistogram[k] = c;
    }
    // A run still open at the end is no string, though its characters are counted.
    uint64_t strings = st->fRuns;
    uint64_t length = st->fBytes + 4 * st->fRuns;
    if (st->openRun >= 5) {
        strings -= 1;
        length -= st->openRun;
    }
    record.numberOfStrings = strings;
    record.stringsLength = length;

    double entropy = 0.0;
    if (length != 0) {  // without a finished string the value is 0, never a division by 0
        for (int k = 0; k < 96; ++k) {
            const double p = double(record.charHistogram[k]) / double(length);
            if (p > 0.0) entropy += EntropyTerm(p);
        }
    }
    record.charEntropy = float(entropy);

    for (int l = 0; l < kSearchPatternCount; ++l)
        record.patternCounts[l] = uint32_t(record.patternCounts[l] + st->patternCounts[l]);
    const PatternAutomaton& a = Automaton();
    if (st->patternState != PatternAutomaton::kOff) {
        for (int l = 0; l < kSearchPatternCount; ++l) st->positions[l] = a.positions[st->patternState][l];
    }
    std::memcpy(CurrentPatternMatchState().positions, st->positions, sizeof st->positions);
}

}  // namespace

static_assert(kRawScanPadding >= kLead && kRawScanPadding >= kTail);

void ScanRawBytes(FeatureRecord& record, std::istream& stream) {
    const std::streamoff startPos = stream.tellg();
    if (startPos < 0) throw pe_image::pe_exception(pe_image::pe_error::stream_bad);
    const uint64_t start = uint64_t(startPos);
    const uint64_t total = record.fileSize > start ? record.fileSize - start : 0;
    if (total == 0) throw pe_image::pe_exception(pe_image::pe_error::data_length_zero);

    Scan scan;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLead + kChunk + kTail]);
    uint8_t* data = buffer.get() + kLead;
    std::memset(buffer.get(), 0, kLead);  // nothing printable before the first byte

    uint64_t seen = 0;
    while (seen < total) {
        const size_t want = size_t(std::min<uint64_t>(kChunk, total - seen));
        stream.read(reinterpret_cast<char*>(data), std::streamsize(want));
        const size_t got = size_t(stream.gcount());
        if (got == 0) break;
        std::memset(data + got, 0, kTail);
        scan.Run(record, data, got);
        seen += got;
        if (got < want) break;
        // The lead is the kLead bytes before the next chunk; a chunk shorter than the lead
        // keeps part of the old lead, so the ranges may overlap.
        std::memmove(buffer.get(), data + got - kLead, kLead);
    }
    scan.Finish(record, total);

    stream.clear();
    stream.seekg(startPos);
}

void ScanRawBytes(FeatureRecord& record, const uint8_t* file, uint64_t start, RangeByteCounts* ranges) {
    const uint64_t total = record.fileSize > start ? record.fileSize - start : 0;
    if (total == 0) throw pe_image::pe_exception(pe_image::pe_error::data_length_zero);
    Scan scan;
    const uint8_t* p = file + start;
    if (ranges != nullptr) {
        // The blocks around every wanted piece that lies inside the scanned bytes.
        std::vector<uint64_t>& marks = ranges->blocks_;
        marks.clear();
        const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
        for (const RangeByteCounts::Piece& piece : ranges->wanted_) {
            if (piece.bytes < begin || piece.bytes - begin > total || piece.length > total - (piece.bytes - begin))
                continue;
            marks.push_back((piece.bytes - begin) / kBlock);
            marks.push_back((piece.bytes - begin + piece.length) / kBlock);
        }
        std::sort(marks.begin(), marks.end());
        marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
        ranges->counts_.assign(marks.size(), {});
        ranges->data_ = nullptr;
        ranges->total_ = 0;
        scan.marks = &marks;
        scan.counts = &ranges->counts_;
    }
    uint64_t left = total;
    if (start != 0) {
        // The bytes in front of the start are no part of the data: the first block is scanned
        // from a copy with nothing in front of it.
        alignas(64) uint8_t first[kLead + kBlock + kTail] = {};
        const size_t n = size_t(std::min<uint64_t>(kBlock, left));
        std::memcpy(first + kLead, p, n);
        scan.Run(record, first + kLead, n);
        p += n;
        left -= n;
    }
    while (left != 0) {
        // Pieces well inside size_t on every target; block-aligned, so windows are unaffected.
        const size_t n = size_t(std::min<uint64_t>(left, uint64_t(1) << 30));
        scan.Run(record, p, n);
        p += n;
        left -= n;
    }
    scan.TakeMarks();
    scan.Finish(record, total);
    if (ranges != nullptr) {
        ranges->data_ = file + start;
        ranges->total_ = total;
    }
}

void RangeByteCounts::Want(const uint8_t* bytes, uint64_t length) {
    if (bytes != nullptr && length != 0) wanted_.push_back({reinterpret_cast<uintptr_t>(bytes), length});
}

bool RangeByteCounts::AddCounts(const uint8_t* bytes, uint64_t length, uint32_t out[256]) const {
    if (data_ == nullptr || bytes == nullptr) return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes), base = reinterpret_cast<uintptr_t>(data_);
    if (at < base || at - base > total_ || length > total_ - (at - base)) return false;
    const uint64_t begin = at - base, end = begin + length;
    const uint64_t first = begin / kBlock, last = end / kBlock;
    uint32_t range[256] = {};
    if (first == last) {
        CountBytes(bytes, size_t(length), range);
    } else {
        const auto a = std::lower_bound(blocks_.begin(), blocks_.end(), first);
        const auto b = std::lower_bound(blocks_.begin(), blocks_.end(), last);
        if (a == blocks_.end() || *a != first || b == blocks_.end() || *b != last) return false;
        const std::array<uint32_t, 256>& before = counts_[size_t(a - blocks_.begin())];
        const std::array<uint32_t, 256>& upTo = counts_[size_t(b - blocks_.begin())];
        // Whole blocks from first to last, less the head of the first, plus the head of the last.
        // Counts wrap at 2^32 in the scan as here; the differences come out exact.
        uint32_t head[256] = {}, tail[256] = {};
        CountBytes(data_ + first * kBlock, size_t(begin - first * kBlock), head);
        CountBytes(data_ + last * kBlock, size_t(end - last * kBlock), tail);
        for (int v = 0; v < 256; ++v) range[v] = upTo[v] - before[v] - head[v] + tail[v];
    }
    for (int v = 0; v < 256; ++v) out[v] += range[v];
    return true;
}

void CountBytes(const uint8_t* p, size_t n, uint32_t out[256]) {
    // Several counters per value, so long runs of one byte do not serialise on one counter.
    uint32_t lanes[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        lanes[0][p[i]]++;
        lanes[1][p[i + 1]]++;
        lanes[2][p[i + 2]]++;
        lanes[3][p[i + 3]]++;
    }
    for (; i < n; ++i) lanes[0][p[i]]++;
    for (int b = 0; b < 256; ++b) out[b] += lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
}

uint32_t MurmurHash3_x86_32(const void* data, int32_t length) { return MurmurHash3_x86_32(data, length, 0); }

namespace {
constexpr uint32_t kMurmurC1 = 0xcc9e2d51u, kMurmurC2 = 0x1b873593u;

inline uint32_t MurmurMixBlock(uint32_t h1, uint32_t k1) {
    k1 *= kMurmurC1;
    k1 = std::rotl(k1, 15);
    k1 *= kMurmurC2;
    h1 ^= k1;
    h1 = std::rotl(h1, 13);
    return h1 * 5 + 0xe6546b64u;
}

inline uint32_t MurmurFinish(uint32_t h1, uint32_t tail, uint32_t tailLength, uint32_t length) {
    if (tailLength != 0) {
        uint32_t k1 = tail;
        k1 *= kMurmurC1;
        k1 = std::rotl(k1, 15);
        k1 *= kMurmurC2;
        h1 ^= k1;
    }
    h1 ^= length;
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6bu;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35u;
    h1 ^= h1 >> 16;
    return h1;
}

inline uint32_t LoadLe32(const uint8_t* b) {
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Lengths beyond the hash's signed 32-bit length are cut there, as a single call would.
constexpr uint64_t kMaxHashedLength = 0x7FFFFFFF;
}  // namespace

uint32_t MurmurHash3_x86_32(const void* data, int32_t length, uint32_t seed) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (length < 0 || bytes == nullptr) length = 0;
    uint32_t h1 = seed;
    const int32_t nblocks = length / 4;
    for (int32_t i = 0; i < nblocks; ++i) h1 = MurmurMixBlock(h1, LoadLe32(bytes + 4 * i));
    const uint8_t* tail = bytes + 4 * nblocks;
    uint32_t k1 = 0;
    switch (length & 3) {
        case 3: k1 ^= uint32_t(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= uint32_t(tail[1]) << 8; [[fallthrough]];
        case 1: k1 ^= tail[0];
    }
    return MurmurFinish(h1, k1, uint32_t(length & 3), uint32_t(length));
}

MurmurHash3Prefix::MurmurHash3Prefix(std::string_view prefix) {
    const size_t n = size_t(std::min<uint64_t>(prefix.size(), kMaxHashedLength));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(prefix.data());
    const size_t whole = n & ~size_t(3);
    for (size_t i = 0; i < whole; i += 4) h1 = MurmurMixBlock(h1, LoadLe32(p + i));
    for (size_t i = whole; i < n; ++i) tail |= uint32_t(p[i]) << (8 * (i - whole));
    tailLength = uint32_t(n - whole);
    length = n;
}

uint32_t MurmurHash3Prefix::Hash(std::string_view suffix) const {
    size_t n = size_t(std::min<uint64_t>(suffix.size(), kMaxHashedLength - length));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(suffix.data());
    uint32_t h = h1, t = tail, tl = tailLength;
    size_t i = 0;
    // Complete the prefix's partial block first, then whole blocks of the suffix.
    while (tl != 0 && i < n) {
        t |= uint32_t(p[i++]) << (8 * tl);
        if (++tl == 4) {
            h = MurmurMixBlock(h, t);
            t = 0;
            tl = 0;
        }
    }
    for (; i + 4 <= n; i += 4) h = MurmurMixBlock(h, LoadLe32(p + i));
    for (; i < n; ++i) t |= uint32_t(p[i]) << (8 * tl++);
    return MurmurFinish(h, t, tl, uint32_t(length + n));
}

namespace {
int32_t HashOf(const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 0x7FFFFFFF);
    return static_cast<int32_t>(MurmurHash3_x86_32(text.data(), int32_t(n)));
}

// The magnitude is taken in 64 bits: -2^31 has no 32-bit positive counterpart.
int32_t BinOf(int32_t h, int32_t binCount) {
    const int64_t magnitude = h > 0 ? int64_t(h) : -int64_t(h);
    return int32_t(magnitude % binCount);
}
}  // namespace

void AddHashToBins(uint32_t hash, float* bins, int32_t binCount) {
    if (bins == nullptr || binCount <= 0) return;
    const int32_t h = static_cast<int32_t>(hash);
    if (h > 0)
        bins[BinOf(h, binCount)] += 1.0f;
    else
        bins[BinOf(h, binCount)] -= 1.0f;
}

void HashFeatureIntoBins(std::string text, float* bins, int32_t binCount) {
    if (bins == nullptr || binCount <= 0) return;
    AddHashToBins(uint32_t(HashOf(text)), bins, binCount);
}

void HashSectionValues(FeatureRecord& record, const std::string& name, float entropy, uint64_t rawSize,
                       uint64_t virtualSize) {
    const int32_t h = HashOf(name);
    const int32_t bin = BinOf(h, 50);
    const float sign = h > 0 ? 1.0f : -1.0f;
    record.sectionEntropiesHashed[bin] += sign * entropy;
    record.sectionSizesHashed[bin] += sign * static_cast<float>(rawSize);
    record.sectionVirtualSizesHashed[bin] += sign * static_cast<float>(virtualSize);
}
