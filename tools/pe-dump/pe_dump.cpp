// Prints the model feature vector of a file, one value per line, computed by the same
// calls the worker makes (CreatePEInfoExtractor, FillPeFeatureVector).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "pe/features/feature_dump.h"
#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace {

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: pe-dump [--log] [--verbosity N] [--json OUT.json] FILE\n"
      "\n"
      "Prints the 2319 model features of FILE, one per line, index 0 first, as the worker\n"
      "computes them before standardisation. Each value is printed with \"%.9g\": nine\n"
      "significant digits, enough for every 32-bit float to read back as the same float.\n"
      "\n"
      "  --json OUT.json  also write the feature dump the worker writes on \"PEFeaturesToJson\":\n"
      "                   the feature JSON document to OUT.json and the features, \"%.5f\" one\n"
      "                   per line, to OUT.json.txt\n"
      "  --log            write the extractor's log lines to standard error\n"
      "  --verbosity N    log verbosity as the worker's fourth argument sets it (default 1)\n"
      "  --help           this text\n"
      "\n"
      "exit status: 0 when the values were printed (and the dump written); 1, with one line on\n"
      "standard error and no values, when FILE cannot be read (missing, no access, not a regular\n"
      "file) or is no PE image (the worker answers \"Success\":false for it; --json still writes\n"
      "the dump the worker writes, 2319 zeros), or when the dump could not be written; 2 on bad\n"
      "usage.\n",
      out);
}

void LogToStderr(const wchar_t* line) { std::fprintf(stderr, "%s\n", platform::ToUtf8(line).c_str()); }

std::string Narrow(const std::wstring& text) { return platform::ToUtf8(text.c_str()); }

// Why path cannot be read, as the worker would find it; empty when it can.
std::string Unreadable(const std::wstring& path) {
  FILE* file = platform::OpenRegularFileForReading(path.c_str());
  if (file) {
    std::fclose(file);
    return {};
  }
  const int error = errno;
  return error == EINVAL ? "not a regular file" : std::strerror(error);
}

bool IsRegularFile(const std::wstring& path) {
  FILE* file = platform::OpenRegularFileForReading(path.c_str());
  if (!file) return false;
  std::fclose(file);
  return true;
}

int Run(const std::wstring& file, bool log, const std::wstring* json) {
    if (log) SetPeLogSink(&LogToStderr);
    const std::string reason = Unreadable(file);
    if (!reason.empty()) {
      std::fprintf(stderr, "pe-dump: cannot read %s: %s\n", Narrow(file).c_str(), reason.c_str());
      return 1;
    }
    bool parsed = false;
    if (json != nullptr) {
        // The dump leaves this thread's vector filled: one extraction, so the pattern counts
        // printed are those written.
        peFeaturesToJson(file, *json);
        // The vector of no image stays zero; that of an image never is (its byte histogram).
        parsed = std::any_of(std::begin(PeFeatureVector), std::begin(PeFeatureVector) + kPeFeatureCount,
                             [](float v) { return v != 0.0f; });
        // A dump that could not be written leaves no file of that name behind.
        for (const std::wstring& out : {*json, *json + L".txt"}) {
          if (!IsRegularFile(out)) {
            std::fprintf(stderr, "pe-dump: could not write %s\n", Narrow(out).c_str());
            return 1;
          }
        }
    } else {
        std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(file, false);
        parsed = info && info->IsParsed();
        std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
        FillPeFeatureVector(info);
    }
    if (!parsed) {
      std::fprintf(stderr, "pe-dump: %s is no PE image\n", Narrow(file).c_str());
      return 1;
    }
    std::string out;
    out.reserve(kPeFeatureCount * 12);
    char line[64];
    for (size_t i = 0; i < kPeFeatureCount; ++i) {
        std::snprintf(line, sizeof line, "%.9g\n", double(PeFeatureVector[i]));
        out += line;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "pe-dump: could not write the values: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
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
    auto refuse = [](const char* why, const std::wstring& what) {
      std::fprintf(stderr, "pe-dump: %s%s%s\n", why, what.empty() ? "" : " ", Narrow(what).c_str());
      PrintUsage(stderr);
      return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = arg(i);
        if (a == L"--help" || a == L"-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == L"--log") {
            log = true;
        } else if (a == L"--json" || a == L"--verbosity") {
          // An option is never taken for a value: "--json --log" lacks the path.
          if (i + 1 >= argc || arg(i + 1).rfind(L"--", 0) == 0) return refuse("no value for", a);
          const std::wstring value = arg(++i);
          if (a == L"--json") {
            if (value.empty()) return refuse("no value for", a);
            json = value;
            haveJson = true;
          } else {
            wchar_t* end = nullptr;
            const long v = std::wcstol(value.c_str(), &end, 10);
            if (value.empty() || *end != L'\0') return refuse("not a number:", value);
            SetPeLogVerbosity(int(std::clamp(v, -1000000L, 1000000L)));
          }
        } else if (a.size() > 1 && a[0] == L'-') {
          return refuse("unknown option", a);
        } else if (file.empty()) {
          file = a;
        } else {
          return refuse("one FILE only; also", a);
        }
    }
    if (file.empty()) return refuse("no FILE", L"");
    try {
        return Run(file, log, haveJson ? &json : nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pe-dump: %s\n", e.what());
        return 1;
    }
}
