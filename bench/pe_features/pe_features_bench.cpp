// Throughput of the raw scan and of the whole extractor.
//   OSTRIK_BENCH_PE=a.exe:b.dll  real PE files to take the data from (tiled to each size);
//   without it, generated images stand in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/raw_measures.h"
#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"

namespace {

std::vector<std::string> RealFiles() {
    std::vector<std::string> out;
    const char* list = std::getenv("OSTRIK_BENCH_PE");
    if (list == nullptr) return out;
    std::stringstream s(list);
    std::string name;
    while (std::getline(s, name, ':')) {
        std::ifstream in(name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.size() > 1024) out.push_back(std::move(bytes));
    }
    return out;
}

// Code-like bytes, zero padding and strings, as a stand-in when no real files are named.
std::string Synthetic(size_t size) {
    std::mt19937 rng(42);
    std::string s;
    const char* text[] = {"GetProcAddress", "C:\\Windows\\System32\\", "https://example.com/", "HKEY_LOCAL_MACHINE",
                          "This program cannot be run in DOS mode.", "MZ"};
    while (s.size() < size) {
        switch (rng() % 8) {
            case 0: s.append(rng() % 512, '\0'); break;
            case 1: s.append(text[rng() % 6]); s.push_back('\0'); break;
            default:
                for (int k = 0; k < 256; ++k) {
                    uint32_t r = rng();
                    s.push_back(char((r & 3) == 0 ? 0x48 : (r >> 8)));  // REX-heavy like x64 code
                }
        }
    }
    s.resize(size);
    return s;
}

const std::string& Data(size_t size) {
    static std::map<size_t, std::string> cache;
    auto it = cache.find(size);
    if (it != cache.end()) return it->second;
    std::string data;
    const std::vector<std::string> real = RealFiles();
    if (real.empty()) {
        data = Synthetic(size);
    } else {
        while (data.size() < size)
            for (const std::string& f : real) data.append(f);
        data.resize(size);
    }
    return cache.emplace(size, std::move(data)).first->second;
}

void BM_ScanRawBytes(benchmark::State& state) {
    const std::string& data = Data(size_t(state.range(0)));
    std::istringstream in(data, std::ios::in | std::ios::binary);
    for (auto _ : state) {
        FeatureRecord r;
        r.fileSize = data.size();
        in.seekg(0);
        ScanRawBytes(r, in);
        benchmark::DoNotOptimize(r.byteHistogram[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.SetLabel(RealFiles().empty() ? "synthetic" : "real PE data");
}
BENCHMARK(BM_ScanRawBytes)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

std::wstring TempFile(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return platform::ToWide(path.string());
}

void Extract(const std::wstring& path) {
    std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(path, false);
    std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
    FillPeFeatureVector(info);
    benchmark::DoNotOptimize(PeFeatureVector[0]);
}

void BM_Extractor(benchmark::State& state) {
    // A parseable image of the wanted size: sections of patterned data.
    const uint32_t size = uint32_t(state.range(0));
    const uint32_t sections = 8;
    const pe_fixtures::pe_file f = pe_fixtures::make_large_image(pe_fixtures::pe_kind::pe32_plus, sections, size / sections);
    const std::wstring path = TempFile("pe_features_bench_large.exe", f.bytes);
    for (auto _ : state) Extract(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes.size()));
}
BENCHMARK(BM_Extractor)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_ExtractorSmallFiles(benchmark::State& state) {
    std::vector<std::wstring> paths;
    std::mt19937 rng(7);
    for (int i = 0; i < 32; ++i) {
        const uint32_t size = 20 * 1024 + rng() % (80 * 1024);
        pe_fixtures::pe_builder b(i % 2 ? pe_fixtures::pe_kind::pe32 : pe_fixtures::pe_kind::pe32_plus);
        const std::string& body = Data(1 << 20);
        const size_t at = rng() % ((1 << 20) - size);
        b.add_section(".text", body.substr(at, size / 2), pe_fixtures::scn_text);
        b.add_section(".rdata", body.substr(at + size / 2, size / 2), pe_fixtures::scn_rdata);
        b.add_import({"KERNEL32.dll", {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_ordinal(17)}});
        paths.push_back(TempFile("pe_features_bench_small_" + std::to_string(i) + ".exe", b.build().bytes));
    }
    size_t k = 0;
    for (auto _ : state) Extract(paths[k++ % paths.size()]);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ExtractorSmallFiles)->Unit(benchmark::kMicrosecond);

// The whole extraction against the raw scan alone on the same bytes, side by side in one run
// (the machine is shared: compare within a run). All report bytes per second. The extraction
// reads the image from its file as the worker does; the raw scan runs over the image's bytes
// in memory as the extraction runs it (InMemory), and through a stream (Stream). An image of
// eight sections, its file no longer than the size named (so that a 128 MiB file fits the
// buffer a thread keeps); with OSTRIK_BENCH_PE the sections hold the real files' bytes.
pe_fixtures::pe_file ImageOfSize(uint32_t size) {
    const uint32_t sections = 8;
    const std::string& bytes = Data(size);
    uint32_t perSection = size / sections;
    for (;;) {
        pe_fixtures::pe_file f;
        if (RealFiles().empty()) {
            f = pe_fixtures::make_large_image(pe_fixtures::pe_kind::pe32_plus, sections, perSection);
        } else {
            pe_fixtures::pe_builder b(pe_fixtures::pe_kind::pe32_plus);
            for (uint32_t i = 0; i < sections; ++i)
                b.add_section(".s" + std::to_string(i), bytes.substr(size_t(i) * perSection, perSection),
                              i == 0 ? pe_fixtures::scn_text : pe_fixtures::scn_data);
            b.add_import({"KERNEL32.dll", {pe_fixtures::by_name("CreateFileW", 1), pe_fixtures::by_ordinal(17)}});
            f = b.build();
        }
        if (f.bytes.size() <= size || perSection < 1024) return f;
        perSection -= uint32_t((f.bytes.size() - size + sections - 1) / sections);
    }
}

const pe_fixtures::pe_file& SizedImage(uint32_t size) {
    static std::map<uint32_t, pe_fixtures::pe_file> cache;
    auto it = cache.find(size);
    if (it == cache.end()) it = cache.emplace(size, ImageOfSize(size)).first;
    return it->second;
}

void Report(benchmark::State& state, uint64_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // Seconds per MiB of file, by the wall clock.
    state.counters["s_per_MiB"] = benchmark::Counter(double(state.iterations()) * double(bytes) / double(1 << 20),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::to_string(bytes) + " bytes" + (RealFiles().empty() ? "" : ", real PE data"));
}

void BM_SideBySideRawScanInMemory(benchmark::State& state) {
    const pe_fixtures::pe_file& f = SizedImage(uint32_t(state.range(0)));
    std::string padded(kRawScanPadding, '\0');
    padded += f.bytes;
    padded.append(kRawScanPadding, '\0');
    const uint8_t* file = reinterpret_cast<const uint8_t*>(padded.data()) + kRawScanPadding;
    for (auto _ : state) {
        FeatureRecord r;
        r.fileSize = f.bytes.size();
        ScanRawBytes(r, file, 0);
        benchmark::DoNotOptimize(r.byteHistogram[0]);
    }
    Report(state, f.bytes.size());
}

void BM_SideBySideRawScanStream(benchmark::State& state) {
    const pe_fixtures::pe_file& f = SizedImage(uint32_t(state.range(0)));
    std::istringstream in(f.bytes, std::ios::in | std::ios::binary);
    for (auto _ : state) {
        FeatureRecord r;
        r.fileSize = f.bytes.size();
        in.seekg(0);
        ScanRawBytes(r, in);
        benchmark::DoNotOptimize(r.byteHistogram[0]);
    }
    Report(state, f.bytes.size());
}

void BM_SideBySideWholeExtraction(benchmark::State& state) {
    const pe_fixtures::pe_file& f = SizedImage(uint32_t(state.range(0)));
    const std::wstring path = TempFile("pe_features_bench_sized.exe", f.bytes);
    for (auto _ : state) Extract(path);
    Report(state, f.bytes.size());
}

// Each size's three measures one after another, so that they share the machine's state.
void SideBySide(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void RegisterSideBySide() {
    for (int64_t size : {int64_t(1) << 10, int64_t(16) << 10, int64_t(256) << 10, int64_t(1) << 20, int64_t(4) << 20,
                         int64_t(16) << 20, int64_t(64) << 20, int64_t(128) << 20}) {
        benchmark::RegisterBenchmark("BM_SideBySideRawScanInMemory", BM_SideBySideRawScanInMemory)->Arg(size)->Apply(SideBySide);
        benchmark::RegisterBenchmark("BM_SideBySideRawScanStream", BM_SideBySideRawScanStream)->Arg(size)->Apply(SideBySide);
        benchmark::RegisterBenchmark("BM_SideBySideWholeExtraction", BM_SideBySideWholeExtraction)->Arg(size)->Apply(SideBySide);
    }
}

// A hostile import table: one long library name and many imports by ordinal. The extractor
// hashes each "library:#n" key from the library's carried hash state; the per-key variant
// hashes every key whole, as a plain reading of the rule would, and grows with
// name length x imports.
pe_fixtures::pe_file LongLibraryImage(size_t nameLength, uint32_t imports) {
    pe_fixtures::import_library_spec lib;
    lib.name = std::string(nameLength, 'L') + ".dll";
    for (uint32_t k = 0; k < imports; ++k) lib.functions.push_back(pe_fixtures::by_ordinal(uint16_t(1 + k % 60000)));
    pe_fixtures::pe_builder b;
    b.add_import(lib);
    return b.build();
}

void BM_ExtractorLongLibraryName(benchmark::State& state) {
    const pe_fixtures::pe_file f = LongLibraryImage(size_t(state.range(0)), uint32_t(state.range(1)));
    const std::wstring path = TempFile("pe_features_bench_longlib.exe", f.bytes);
    for (auto _ : state) Extract(path);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(1));
}
BENCHMARK(BM_ExtractorLongLibraryName)
    ->Args({16, 200000})
    ->Args({4 << 10, 200000})
    ->Args({64 << 10, 200000})
    ->Args({256 << 10, 200000})
    ->Unit(benchmark::kMillisecond);

void BM_ImportKeysHashedWhole(benchmark::State& state) {
    const std::string lib = std::string(size_t(state.range(0)), 'l') + ".dll";
    const uint32_t imports = uint32_t(state.range(1));
    std::vector<float> bins(1024);
    for (auto _ : state) {
        for (uint32_t k = 0; k < imports; ++k)
            HashFeatureIntoBins(lib + ":#" + std::to_string(1 + k % 60000), bins.data(), 1024);
        benchmark::DoNotOptimize(bins.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(1));
}
BENCHMARK(BM_ImportKeysHashedWhole)
    ->Args({16, 20000})
    ->Args({4 << 10, 20000})
    ->Args({64 << 10, 20000})
    ->Args({256 << 10, 20000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RegisterSideBySide();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
