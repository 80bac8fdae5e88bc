// The extractor behind PEInfoBase. Callers use CreatePEInfoExtractor; this header is for
// the extractor's own sources and tests.
#pragma once

#include <exception>
#include <istream>
#include <streambuf>
#include <memory>
#include <string>

#include "pe/features/feature_record.h"
#include "pe/features/feature_writers.h"
#include "pe/features/pe_info.h"
#include "pe/features/raw_measures.h"
#include "pe/image/pe_image.h"

// Implements PEInfoBase. Getters marked "image" read header properties from image through Props;
// the others return values that the creation steps stored in record.
class PEInfoExtractor : public PEInfoBase {
public:
    explicit PEInfoExtractor(const wchar_t* path);
    ~PEInfoExtractor() override;
    PEInfoExtractor(const PEInfoExtractor&) = delete;
    PEInfoExtractor& operator=(const PEInfoExtractor&) = delete;

    void SaveJson(const wchar_t* path) override;
    // Record-backed getters work even when Parse failed; they then return whatever record holds,
    // without any steps having run.
    uint64_t GetFileSize() const override { return record.fileSize; }
    uint64_t GetNumberOfStrings() const override { return record.numberOfStrings; }
    uint64_t GetStringsLength() const override { return record.stringsLength; }
    double GetCharEntropy() const override { return record.charEntropy; }
    // index is used unchecked, so PEInfoBase's 0..4 range is a precondition here.
    int32_t GetPatternCount(int index) const override { return int32_t(record.patternCounts[index]); }
    uint32_t GetSizeOfImage() const override { return Props().get_size_of_image(); }
    // Data directory 6 is the debug directory.
    bool HasDebug() const override { return Props().directory_exists(6); }
    int32_t GetNumberOfExports() const override { return int32_t(record.numberOfExports); }
    int32_t GetNumberOfImports() const override { return int32_t(record.numberOfImports); }
    uint16_t GetMajorImageVersion() const override { return Props().get_major_image_version(); }
    uint16_t GetMinorImageVersion() const override { return Props().get_minor_image_version(); }
    uint16_t GetMajorLinkerVersion() const override { return Props().get_major_linker_version(); }
    uint16_t GetMinorLinkerVersion() const override { return Props().get_minor_linker_version(); }
    uint16_t GetMajorOsVersion() const override { return Props().get_major_os_version(); }
    uint16_t GetMinorOsVersion() const override { return Props().get_minor_os_version(); }
    uint16_t GetMajorSubsystemVersion() const override { return Props().get_major_subsystem_version(); }
    uint16_t GetMinorSubsystemVersion() const override { return Props().get_minor_subsystem_version(); }
    uint32_t GetSizeOfCode() const override { return Props().get_size_of_code(); }
    uint32_t GetSizeOfHeaders() const override { return Props().get_size_of_headers(); }
    // The 64-bit heap commit value is read for both PE32 and PE32+.
    uint64_t GetHeapSizeCommit() const override { return Props().get_heap_size_commit_64(); }
    bool HasRelocations() const override {
        // Relocations count only when the base-relocation directory (index 5) exists and the
        // relocations-stripped flag 0x0001 is clear.
        return Props().directory_exists(5) && (Props().get_characteristics() & 0x0001) == 0;
    }
    // Data directory 2 is the resource directory.
    bool HasResources() const override { return Props().directory_exists(2); }
    // Data directory 9 is the TLS directory.
    bool HasTls() const override { return Props().directory_exists(9); }
    uint32_t GetNumberOfSymbols() const override { return Props().get_number_of_symbols(); }
    // Set by Parse even when an image was returned, so it can be true while IsParsed() is also
    // true.
    bool GetParseError() const override { return parseError; }
    uint16_t GetMachine() const override { return Props().get_machine(); }
    uint16_t GetCharacteristics() const override { return Props().get_characteristics(); }
    uint16_t GetSubsystem() const override { return Props().get_subsystem(); }
    uint16_t GetDllCharacteristics() const override { return Props().get_dll_characteristics(); }
    int GetPeType() const override { return Props().get_pe_type(); }
    int16_t GetBrokenSections() const override { return record.brokenSections; }
    int16_t GetNumberOfSections() const override { return record.numberOfSections; }
    int16_t GetEmptySections() const override { return record.emptySections; }
    int16_t GetEmptyNameSections() const override { return record.emptyNameSections; }
    int16_t GetRxSections() const override { return record.rxSections; }
    int16_t GetWritableSections() const override { return record.writableSections; }
    std::string GetEntrySectionName() const override { return record.entrySectionName; }
    uint32_t GetEntrySectionCharacteristics() const override { return record.entrySectionCharacteristics; }
    // The pointer goes into record and stays valid while this object lives; the count is the
    // array's fixed size.
    void GetByteHistogram(const uint32_t*& v, uint16_t& n) const override { v = record.byteHistogram, n = 256; }
    void GetByteEntropyHistogram(const uint32_t*& v, uint16_t& n) const override {
        v = record.byteEntropyHistogram, n = 256;
    }
    void GetCharHistogram(const uint32_t*& v, uint16_t& n) const override { v = record.charHistogram, n = 96; }
    void GetSectionSizesHashed(const float*& v, uint16_t& n) const override { v = record.sectionSizesHashed, n = 50; }
    void GetSectionEntropiesHashed(const float*& v, uint16_t& n) const override {
        v = record.sectionEntropiesHashed, n = 50;
    }
    void GetSectionVirtualSizesHashed(const float*& v, uint16_t& n) const override {
        v = record.sectionVirtualSizesHashed, n = 50;
    }
    void GetLibrariesHashed(const float*& v, uint16_t& n) const override { v = record.librariesHashed, n = 256; }
    void GetImportsHashed(const float*& v, uint16_t& n) const override { v = record.importsHashed, n = 1024; }
    void GetExportsHashed(const float*& v, uint16_t& n) const override { v = record.exportsHashed, n = 128; }
    // Also true after a partial parse.
    bool IsParsed() const override { return image != nullptr; }

    // Creation steps, in the order CreatePEInfoExtractor runs them.
    void AttachWriter(std::shared_ptr<JsonFeatureWriter> w) { writer = std::move(w); }
    // Returns whether an image exists; call it once, after AttachWriter and before BuildInfo.
    bool Parse();
    // Fills record and writes the whole document, putting extra under the "extra" key.
    void BuildInfo(const std::string& extra);

    const FeatureRecord& Record() const { return record; }

private:
    // Dereferences image without a test, so every getter built on it needs IsParsed() to be true.
    const pe_image::pe_properties& Props() const { return image->get_properties(); }
    bool FileExists() const;

    void BasicInfo();
    void SectionsInfo();
    void ImportsInfo();
    void ExportsInfo();
    void RawInfo();
    // The raw scan, once per file: from SectionsInfo (taking the sections' counts along) or,
    // when that did not get so far, from RawInfo. Its failure is kept for RawInfo to report.
    void ScanRaw(RangeByteCounts* ranges);
    void WriteRawJson();

    std::wstring path;
    std::unique_ptr<std::streambuf> file;  // empty when the path names no regular file
    // Starts with no buffer. The constructor attaches file's buffer only when the file opened, and
    // the destructor detaches it before file is freed.
    std::istream stream{nullptr};
    // Null when the stream was not open or loading threw.
    std::shared_ptr<pe_image::pe_base> image;
    FeatureRecord record;
    // Null when JSON was not requested; the steps test it before writing, and the scopes treat it
    // as empty.
    std::shared_ptr<JsonFeatureWriter> writer;
    // Set by Parse for a load error text or an exception.
    bool parseError = false;
    // Set before the scan starts, so a scan that throws is not tried again.
    bool rawScanned = false;
    // Empty unless the raw scan threw; RawInfo rethrows it in step order.
    std::exception_ptr rawFailure;
};
