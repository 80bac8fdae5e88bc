// Prints the model feature vector of a file, one value per line, computed by the same
// calls the worker makes (CreatePEInfoExtractor, FillPeFeatureVector).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "platform/text.h"

namespace {

void PrintUsage(FILE* out) {
    std::fputs(
        "usage: pe-dump [--log] FILE\n"
        "\n"
        "Prints the 2319 model features of FILE, one per line, index 0 first, as the worker\n"
        "computes them before standardisation. Each value is printed with \"%.9g\": nine\n"
        "significant digits, enough for every 32-bit float to read back as the same float.\n"
        "A file that is not a PE image prints 2319 zeros.\n"
        "\n"
        "  --log   write the extractor's log lines to standard error\n"
        "  --help  this text\n",
        out);
}

void LogToStderr(const wchar_t* line) { std::fprintf(stderr, "%s\n", platform::ToUtf8(line).c_str()); }

int Run(const std::wstring& file, bool log) {
    if (log) SetPeLogSink(&LogToStderr);
    std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(file, false);
    std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
    FillPeFeatureVector(info);
    std::string out;
    out.reserve(kPeFeatureCount * 12);
    char line[64];
    for (size_t i = 0; i < kPeFeatureCount; ++i) {
        std::snprintf(line, sizeof line, "%.9g\n", double(PeFeatureVector[i]));
        out += line;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    auto arg = [&](int i) { return std::wstring(argv[i]); };
#else
int main(int argc, char** argv) {
    auto arg = [&](int i) { return platform::ToWide(argv[i]); };
#endif
    bool log = false;
    std::wstring file;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = arg(i);
        if (a == L"--help" || a == L"-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == L"--log") {
            log = true;
        } else if (file.empty()) {
            file = a;
        } else {
            PrintUsage(stderr);
            return 2;
        }
    }
    if (file.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    try {
        return Run(file, log);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pe-dump: %s\n", e.what());
        return 1;
    }
}
