// The feature dump: what the system measures of one PE file, written for the host.
#pragma once

#include <string>

// Writes the feature JSON document of filePath to jsonPath and, beside it at jsonPath + ".txt",
// the 2319 model features, one "%.5f" line each. An empty jsonPath analyses the file and writes
// nothing. Each file is replaced whole or, on failure, removed, so a file that exists is a
// finished one. Uses the calling thread's PeFeatureVector, which holds the features afterwards.
// Lines go to the PE log sink (the longer ones at PeLogVerbosity() 3 and above). Throws nothing.
void peFeaturesToJson(std::wstring filePath, std::wstring jsonPath);
