// Any bytes through the whole extractor and the feature vector, with and without the
// JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "platform/text.h"

// One scratch file per process id keeps parallel fuzzing jobs apart. It is truncated and rewritten
// on each input, and the inner scope closes the stream so the bytes are on disk before the
// extractor opens the path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz_extractor_" + std::to_string(getpid()) + ".bin")).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const std::wstring wide = platform::ToWide(path);
    for (bool json : {false, true}) {
        std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(wide, json);
        // Zeroed before each mode so the check at index kPeFeatureCount, one past the features,
        // sees only this run's writes.
        std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
        FillPeFeatureVector(info);
        if (PeFeatureVector[kPeFeatureCount] != 0.0f) __builtin_trap();
    }
    return 0;
}
