// The static PE model's input: 2319 values per file, by position, in a per-thread array.
#pragma once

#include <cstddef>
#include <memory>

#include "pe/features/pe_info.h"

constexpr size_t kPeFeatureCount = 2319;
constexpr size_t kPeFeatureVectorSize = 2320;  // the last entry is never written

// The calling thread's vector, zero when the thread starts. The caller zeroes all
// kPeFeatureVectorSize entries before each fill and reads the result on the same thread.
// constinit: zero-initialised, so other files reach it directly rather than through a TLS wrapper
// (which GCC 12's UBSan also takes for a null pointer).
extern thread_local constinit float PeFeatureVector[kPeFeatureVectorSize];

// Writes the features of info into the calling thread's PeFeatureVector. Writes nothing
// when info is empty or not parsed; entries whose condition is false keep their zero.
void FillPeFeatureVector(const PEInfoBase* info);
void FillPeFeatureVector(const std::unique_ptr<PEInfoBase>& info);

// The blocks FillPeFeatureVector delegates (info is present and parsed).
void FillStringFeatures(const PEInfoBase& info);   // 513..615
void FillHeaderFeatures(const PEInfoBase& info);   // 626..672
void FillSectionFeatures(const PEInfoBase& info);  // 673..910
void FillImportFeatures(const PEInfoBase& info);   // 911..2190
