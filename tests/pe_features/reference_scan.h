// A second, deliberately plain computation of the raw-byte measures: one byte at a time,
// with a list of open windows and five separate pattern positions, as the measures are
// defined. The fast scan must agree with it on every input.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>

// Holds the same measures ExpectSame reads from FeatureRecord. The string totals are 64-bit, so
// runs over 4 GiB keep their length.
struct ReferenceRaw {
    uint32_t byteHistogram[256] = {};
    uint32_t charHistogram[96] = {};
    uint32_t patternCounts[5] = {};
    uint32_t byteEntropyHistogram[256] = {};
    uint64_t stringsLength = 0;
    uint64_t numberOfStrings = 0;
    float charEntropy = 0.0f;
};

struct ReferencePatterns {
    // pos[l] is the index of the next character pattern l expects. It survives between calls the
    // way the per-thread state does.
    int16_t pos[5] = {};
};

// Sums |p·log2 p| with p = count/divisor; zero counts are skipped. The divisor may exceed the sum
// of the counts, as with a short window measured over 2048.
inline double ReferenceEntropy(const uint32_t* counts, int n, double divisor) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double p = double(counts[i]) / divisor;
        if (p > 0.0) sum += std::fabs((std::log(p) * 1.4426950408889634) * p);
    }
    return sum;
}

// data: the bytes the stream yields; total: the data length the scan is told (fileSize - start).
inline ReferenceRaw ReferenceScan(const std::string& data, uint64_t total, ReferencePatterns& state) {
    static const char* texts[5] = {"c:\\", "https://", "http://", "HKEY_", "MZ"};
    static const bool folded[5] = {true, true, true, false, false};
    ReferenceRaw r;
    struct Window {
        uint32_t c[16] = {};
    };
    std::list<Window> open;
    // S is where the next window opens, E where the oldest one closes, i the count of bytes seen,
    // and R the length of the current printable run.
    uint64_t S = 0, E = 2048, i = 0, R = 0;
    unsigned char first[5] = {};
    auto accumulate = [&](const Window& w) {
        double h = ReferenceEntropy(w.c, 16, 2048.0);
        int row = int(2 * h);
        for (int j = 0; j < 16; ++j) r.byteEntropyHistogram[row * 16 + j] += w.c[j];
    };
    uint64_t handled = 0;
    for (; handled < total && handled < data.size(); ++handled) {
        const unsigned char b = static_cast<unsigned char>(data[handled]);
        r.byteHistogram[b]++;
        // At i = 2048 a new window opens, then window 0 closes before byte 2048 is added, so it
        // holds exactly bytes 0..2047.
        if (i == S) {
            open.push_back(Window{});
            S += 1024;
        }
        if (i == E) {
            E += 1024;
            accumulate(open.front());
            open.pop_front();
        }
        for (Window& w : open) w.c[b >> 4]++;
        ++i;
        for (int l = 0; l < 5; ++l) {
            unsigned char c = b;
            if (folded[l] && c >= 'A' && c <= 'Z') c = c + 32;
            int16_t& p = state.pos[l];
            // On a mismatch the position goes back to 0 and the byte is not tried as a new start,
            // which is why "MMZ" gives no match.
            if (c == static_cast<unsigned char>(texts[l][p])) {
                ++p;
                if (p == int16_t(std::strlen(texts[l]))) {
                    r.patternCounts[l]++;
                    p = 0;
                }
            } else {
                p = 0;
            }
        }
        if (b >= 0x20 && b <= 0x7F) {
            ++R;
            // The first four bytes of a run are held back and counted only once the run reaches 5.
            if (R < 5) first[R - 1] = b;
            if (R == 5) {
                for (int k = 0; k < 4; ++k) r.charHistogram[first[k] - 0x20]++;
                r.charHistogram[b - 0x20]++;
            } else if (R > 5) {
                r.charHistogram[b - 0x20]++;
            }
        } else {
            if (R >= 5) {
                r.stringsLength += R;
                r.numberOfStrings++;
            }
            R = 0;
        }
    }
    // Windows still open at the end are counted only when the told total is under 2048; otherwise
    // they are dropped.
    if (total < 2048)
        for (const Window& w : open) accumulate(w);
    double e = 0.0;
    if (r.stringsLength != 0) e = ReferenceEntropy(r.charHistogram, 96, double(r.stringsLength));
    r.charEntropy = float(e);
    return r;
}
