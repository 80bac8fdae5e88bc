// The per-file PE information object: created once per file, measured at creation, then
// only asked questions. The model feature vector reads it through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PEInfoBase {
public:
    virtual ~PEInfoBase();
    // Writes the feature JSON document to path when the extractor was created with JSON.
    virtual void SaveJson(const wchar_t* path);
    virtual uint64_t GetFileSize() const = 0;
    virtual uint64_t GetNumberOfStrings() const = 0;
    virtual uint64_t GetStringsLength() const = 0;
    virtual double GetCharEntropy() const = 0;
    // index 0..4 in search-pattern order; the caller keeps it in range.
    virtual int32_t GetPatternCount(int index) const = 0;
    // Operations marked "image" read the header properties: call them only when IsParsed().
    virtual uint32_t GetSizeOfImage() const = 0;  // image
    virtual bool HasDebug() const = 0;            // image
    virtual int32_t GetNumberOfExports() const = 0;
    virtual int32_t GetNumberOfImports() const = 0;
    virtual uint16_t GetMajorImageVersion() const = 0;      // image
    virtual uint16_t GetMinorImageVersion() const = 0;      // image
    virtual uint16_t GetMajorLinkerVersion() const = 0;     // image
    virtual uint16_t GetMinorLinkerVersion() const = 0;     // image
    virtual uint16_t GetMajorOsVersion() const = 0;         // image
    virtual uint16_t GetMinorOsVersion() const = 0;         // image
    virtual uint16_t GetMajorSubsystemVersion() const = 0;  // image
    virtual uint16_t GetMinorSubsystemVersion() const = 0;  // image
    virtual uint32_t GetSizeOfCode() const = 0;             // image
    virtual uint32_t GetSizeOfHeaders() const = 0;          // image
    virtual uint64_t GetHeapSizeCommit() const = 0;         // image
    virtual bool HasRelocations() const = 0;                // image
    virtual bool HasResources() const = 0;                  // image
    virtual bool HasTls() const = 0;                        // image
    virtual uint32_t GetNumberOfSymbols() const = 0;        // image
    virtual bool GetParseError() const = 0;
    virtual uint16_t GetMachine() const = 0;             // image
    virtual uint16_t GetCharacteristics() const = 0;     // image
    virtual uint16_t GetSubsystem() const = 0;           // image
    virtual uint16_t GetDllCharacteristics() const = 0;  // image
    virtual int GetPeType() const = 0;                   // image: 0 PE32, 1 PE32+
    virtual int16_t GetBrokenSections() const = 0;
    virtual int16_t GetNumberOfSections() const = 0;
    virtual int16_t GetEmptySections() const = 0;
    virtual int16_t GetEmptyNameSections() const = 0;
    virtual int16_t GetRxSections() const = 0;
    virtual int16_t GetWritableSections() const = 0;
    virtual std::string GetEntrySectionName() const = 0;
    virtual uint32_t GetEntrySectionCharacteristics() const = 0;
    // The arrays stay owned by the extractor and valid while it lives.
    virtual void GetByteHistogram(const uint32_t*& values, uint16_t& count) const = 0;         // 256
    virtual void GetByteEntropyHistogram(const uint32_t*& values, uint16_t& count) const = 0;  // 256
    virtual void GetCharHistogram(const uint32_t*& values, uint16_t& count) const = 0;         // 96
    virtual void GetSectionSizesHashed(const float*& values, uint16_t& count) const = 0;       // 50
    virtual void GetSectionEntropiesHashed(const float*& values, uint16_t& count) const = 0;   // 50
    virtual void GetSectionVirtualSizesHashed(const float*& values, uint16_t& count) const = 0;// 50
    virtual void GetLibrariesHashed(const float*& values, uint16_t& count) const = 0;          // 256
    virtual void GetImportsHashed(const float*& values, uint16_t& count) const = 0;            // 1024
    virtual void GetExportsHashed(const float*& values, uint16_t& count) const = 0;            // 128
    // An image exists, fully or partly read.
    virtual bool IsParsed() const = 0;
};

// Opens, parses and measures the file; with withJson the feature JSON document is built
// too (SaveJson writes it). Never null. Exceptions other than the parser's own (for
// example std::bad_alloc) leave this function; nothing is leaked then.
std::unique_ptr<PEInfoBase> CreatePEInfoExtractor(std::wstring path, bool withJson);
