/*
 * Turns a parsed PEInfoBase into fixed positions of the calling thread's PeFeatureVector.
 * FillPeFeatureVector writes the file-size, byte and entropy blocks and the flags at 616..625
 * itself, then calls the string, header, section and import writers in turn, and writes the
 * exports last. Each writer sets entries only when it has data, so the caller's zeroing is what
 * fills every skipped position. The exports block ends at 2318, one below kPeFeatureCount.
 */
#include "pe/features/feature_vector.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "pe/features/raw_measures.h"

// constinit with thread_local gives each thread its own array that is zero from the start and
// needs no dynamic initialisation.
constinit thread_local float PeFeatureVector[kPeFeatureVectorSize] = {};

namespace {

// One 1.0 per set bit, packed from the block's first entry: a count, not a bit map.
void BitCountRun(float* block, uint32_t value, int bits) {
    // Writes ones at consecutive slots, one slot per set bit. For example, value 0x0005 with 16
    // bits sets only block[0] and block[1]. Later slots keep their zero, so at most `bits` slots
    // are ever touched.
    int at = 0;
    for (int b = 0; b < bits; ++b)
        if (value & (1u << b)) block[at++] = 1.0f;
}

// Clips the copy to the block's length, so a count of 60 for a 50-wide block copies 50 and leaves
// the next block intact. A null source leaves the block at zero.
void CopyBlock(float* out, const float* values, uint16_t count, size_t length) {
    if (values == nullptr) return;
    std::copy_n(values, std::min<size_t>(count, length), out);
}

}  // namespace

void FillStringFeatures(const PEInfoBase& info) {
    float* v = PeFeatureVector;
    const uint64_t strings = info.GetNumberOfStrings();
    // With no strings, entries 513..615 stay zero, which also avoids a division by zero in the
    // mean length.
    if (strings == 0) return;
    v[513] = float(strings);
    v[514] = float(info.GetStringsLength()) / float(strings);
    const uint32_t* chars = nullptr;
    uint16_t count = 0;
    info.GetCharHistogram(chars, count);
    // Only up to 96 counts are read, filling v[515..610] with their shares of the total. A zero
    // total writes nothing.
    const size_t n = chars != nullptr ? std::min<size_t>(count, 96) : 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += chars[i];
    if (sum != 0)
        for (size_t i = 0; i < n; ++i) v[515 + i] = float(chars[i]) / float(sum);
    v[611] = float(info.GetCharEntropy());
    v[612] = float(info.GetPatternCount(0));
    // Pattern counts 1 and 2 share a single slot.
    v[613] = float(info.GetPatternCount(1)) + float(info.GetPatternCount(2));
    v[614] = float(info.GetPatternCount(3));
    v[615] = float(info.GetPatternCount(4));
}

void FillHeaderFeatures(const PEInfoBase& info) {
    float* v = PeFeatureVector;
    v[626] = 0.0f;
    v[627] = float(info.GetMachine());
    const uint16_t characteristics = info.GetCharacteristics();
    if (characteristics != 0) BitCountRun(v + 628, characteristics, 16);
    v[644] = float(info.GetSubsystem());
    const uint16_t dllCharacteristics = info.GetDllCharacteristics();
    if (dllCharacteristics != 0) BitCountRun(v + 645, dllCharacteristics, 16);
    // A PE type of 0 gives 0; any other value gives 1.
    v[661] = info.GetPeType() == 0 ? 0.0f : 1.0f;
    v[662] = float(info.GetMajorImageVersion());
    v[663] = float(info.GetMinorImageVersion());
    v[664] = float(info.GetMajorLinkerVersion());
    v[665] = float(info.GetMinorLinkerVersion());
    v[666] = float(info.GetMajorOsVersion());
    v[667] = float(info.GetMinorOsVersion());
    v[668] = float(info.GetMajorSubsystemVersion());
    v[669] = float(info.GetMinorSubsystemVersion());
    v[670] = float(info.GetSizeOfCode());
    v[671] = float(info.GetSizeOfHeaders());
    v[672] = float(info.GetHeapSizeCommit());
}

void FillSectionFeatures(const PEInfoBase& info) {
    float* v = PeFeatureVector;
    v[673] = float(info.GetBrokenSections());
    v[674] = float(info.GetNumberOfSections());
    v[675] = float(info.GetEmptySections());
    v[676] = float(info.GetEmptyNameSections());
    v[677] = float(info.GetRxSections());
    v[678] = float(info.GetWritableSections());
    const float* values = nullptr;
    uint16_t count = 0;
    info.GetSectionSizesHashed(values, count);
    CopyBlock(v + 679, values, count, 50);
    info.GetSectionEntropiesHashed(values, count);
    CopyBlock(v + 729, values, count, 50);
    info.GetSectionVirtualSizesHashed(values, count);
    CopyBlock(v + 779, values, count, 50);
    const std::string name = info.GetEntrySectionName();
    if (!name.empty()) HashFeatureIntoBins(name, v + 829, 50);
    const uint32_t entryCharacteristics = info.GetEntrySectionCharacteristics();
    // The 32 characteristic bits are counted into 879..910.
    if (entryCharacteristics != 0) BitCountRun(v + 879, entryCharacteristics, 32);
}

void FillImportFeatures(const PEInfoBase& info) {
    float* v = PeFeatureVector;
    const float* values = nullptr;
    uint16_t count = 0;
    info.GetLibrariesHashed(values, count);
    // Libraries go to 911..1166 and imports to 1167..2190.
    CopyBlock(v + 911, values, count, 256);
    info.GetImportsHashed(values, count);
    CopyBlock(v + 1167, values, count, 1024);
}

void FillPeFeatureVector(const PEInfoBase* info) {
    if (info == nullptr || !info->IsParsed()) return;
    float* v = PeFeatureVector;

    const uint64_t fileSize = info->GetFileSize();
    const uint32_t* counts = nullptr;
    uint16_t count = 0;
    // A zero file size leaves 0..256 zero. Otherwise each byte count becomes a share of the file:
    // 100 zero bytes in a 400-byte file gives v[1] = 0.25.
    if (fileSize != 0) {
        v[0] = float(fileSize);
        info->GetByteHistogram(counts, count);
        if (counts != nullptr)
            for (size_t b = 0; b < std::min<size_t>(count, 256); ++b) v[1 + b] = float(counts[b]) / float(fileSize);
    }
    // Entropy counts are stored raw at 257..512, and are written even when the file size is zero.
    info->GetByteEntropyHistogram(counts, count);
    if (counts != nullptr)
        for (size_t i = 0; i < std::min<size_t>(count, 256); ++i) v[257 + i] = float(counts[i]);

    FillStringFeatures(*info);

    v[616] = float(info->GetSizeOfImage());
    v[617] = info->HasDebug() ? 1.0f : 0.0f;
    v[618] = float(info->GetNumberOfExports());
    v[619] = float(info->GetNumberOfImports());
    v[620] = info->HasRelocations() ? 1.0f : 0.0f;
    v[621] = info->HasResources() ? 1.0f : 0.0f;
    v[622] = 0.0f;
    v[623] = info->HasTls() ? 1.0f : 0.0f;
    v[624] = float(info->GetNumberOfSymbols());
    v[625] = info->GetParseError() ? 1.0f : 0.0f;

    FillHeaderFeatures(*info);
    FillSectionFeatures(*info);
    FillImportFeatures(*info);

    const float* values = nullptr;
    info->GetExportsHashed(values, count);
    // Exports fill 2191..2318, the last model feature.
    CopyBlock(v + 2191, values, count, 128);
}

void FillPeFeatureVector(const std::unique_ptr<PEInfoBase>& info) { FillPeFeatureVector(info.get()); }
