// Prints the model feature vector of a file, one value per line, computed by the same
// calls the worker makes (CreatePEInfoExtractor, FillPeFeatureVector).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "pe/features/feature_dump.h"
#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "platform/text.h"

namespace {

void PrintUsage(FILE* out) {
    std::fputs(
        "usage: pe-dump [--log] [--verbosity N] [--json OUT.json] FILE\n"
        "\n"
        "Prints the 2319 model features of FILE, one per line, index 0 first, as the worker\n"
        "computes them before standardisation. Each value is printed with \"%.9g\": nine\n"
        "significant digits, enough for every 32-bit float to read back as the same float.\n"
        "A file that is not a PE image prints 2319 zeros.\n"
        "\n"
        "  --json OUT.json  also write the feature dump the worker writes on \"PEFeaturesToJson\":\n"
        "                   the feature JSON document to OUT.json and the features, \"%.5f\" one\n"
        "                   per line, to OUT.json.txt\n"
        "  --log            write the extractor's log lines to standard error\n"
        "  --verbosity N    log verbosity as the worker's fourth argument sets it (default 1)\n"
        "  --help           this text\n",
        out);
}

void LogToStderr(const wchar_t* line) { std::fprintf(stderr, "%s\n", platform::ToUtf8(line).c_str()); }

int Run(const std::wstring& file, bool log, const std::wstring* json) {
    if (log) SetPeLogSink(&LogToStderr);
    if (json != nullptr) {
        // The dump leaves this thread's vector filled: one extraction, so the pattern counts
        // printed are those written.
        peFeaturesToJson(file, *json);
    } else {
        std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(file, false);
        std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
        FillPeFeatureVector(info);
    }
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
    bool log = false, haveJson = false;
    std::wstring file, json;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = arg(i);
        if (a == L"--help" || a == L"-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == L"--log") {
            log = true;
        } else if ((a == L"--json" || a == L"--verbosity") && i + 1 < argc) {
            const std::wstring value = arg(++i);
            if (a == L"--json") {
                json = value;
                haveJson = true;
            } else {
                wchar_t* end = nullptr;
                const long v = std::wcstol(value.c_str(), &end, 10);
                if (value.empty() || *end != L'\0') {
                    PrintUsage(stderr);
                    return 2;
                }
                SetPeLogVerbosity(int(std::clamp(v, -1000000L, 1000000L)));
            }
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
        return Run(file, log, haveJson ? &json : nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pe-dump: %s\n", e.what());
        return 1;
    }
}
