// The measures of one PE file, filled once while its extractor is created.
#pragma once

#include <cstdint>
#include <string>

// Holds the raw measures of one PE file: byte, character and byte-entropy histograms, string and
// section counters, entry-section details, and hashed section, library, import and export bins.
// Every array starts zeroed and entrySectionIndex starts at -1. The array widths of 96, 50, 256,
// 1024 and 128 match the block lengths that feature_vector.cpp copies.
struct FeatureRecord {
    uint32_t byteHistogram[256] = {};
    uint32_t charHistogram[96] = {};
    uint32_t patternCounts[5] = {};
    uint32_t byteEntropyHistogram[256] = {};
    uint64_t fileSize = 0;
    uint64_t stringsLength = 0;
    uint64_t numberOfStrings = 0;
    float charEntropy = 0.0f;
    int16_t numberOfSections = 0;
    int16_t emptySections = 0;
    int16_t brokenSections = 0;
    int16_t emptyNameSections = 0;
    int16_t rxSections = 0;
    int16_t writableSections = 0;
    int16_t entrySectionIndex = -1;
    std::string entrySectionName;
    uint32_t entrySectionCharacteristics = 0;
    float sectionEntropiesHashed[50] = {};
    float sectionSizesHashed[50] = {};
    float sectionVirtualSizesHashed[50] = {};
    uint32_t numberOfImports = 0;
    uint32_t numberOfExports = 0;
    float librariesHashed[256] = {};
    float importsHashed[1024] = {};
    float exportsHashed[128] = {};
};
