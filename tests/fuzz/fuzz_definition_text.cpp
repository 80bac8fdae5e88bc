// The definitions' text parsers: the static model's scaler, the script model's alphabet, and
// the script encoding over that alphabet with the same bytes as the script.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/script_model.h"
#include "ml/static_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    // Definition texts are read with one zero byte after their content.
    const std::string text(bytes, size);

    FeatureScaler scaler;
    scaler.Parse(text.c_str());
    if (scaler.count > 0) {
        std::vector<float> values(static_cast<size_t>(scaler.count) + 3, 1.5f);
        scaler.Standardize(values.data(), static_cast<int32_t>(values.size()));
        std::vector<float> copy(values.size());
        scaler.StandardizeInto(values.data(), static_cast<int32_t>(values.size()), copy.data());
    }

    std::vector<signed char> alphabet;
    if (!ParseAlphabetText(text.c_str(), static_cast<int64_t>(size), alphabet)) return 0;
    // More rows only make the matrix larger and each run slower; the encoding does the same.
    if (alphabet.size() > 40) alphabet.resize(40);
    AlphabetIndex index;
    index.Build(alphabet);
    const int32_t length = static_cast<int32_t>(size < kScriptColumns ? size : kScriptColumns);
    // Kept between runs: zeroing is cheaper than allocating megabytes under the sanitizers.
    static std::vector<float> matrix, fresh;
    static std::vector<ScriptColumn> columns, freshColumns;
    const size_t cells = (static_cast<size_t>(index.rows) + 1) * kScriptColumns;
    matrix.assign(cells, 0.0f);
    fresh.assign(cells, 0.0f);
    columns.assign(kScriptColumns, ScriptColumn{});
    freshColumns.assign(kScriptColumns, ScriptColumn{});
    const int32_t ones = EncodeScriptText(index, bytes, length, matrix.data(), columns.data());
    // Encoding again over the previous encoding must give the same matrix as from zero.
    const int32_t rest = length - length / 2;
    const int32_t again = EncodeScriptText(index, bytes + length / 2, rest, matrix.data(), columns.data());
    if (EncodeScriptText(index, bytes + length / 2, rest, fresh.data(), freshColumns.data()) != again ||
        fresh != matrix)
        __builtin_trap();
    return ones < 0 ? 1 : 0;
}
