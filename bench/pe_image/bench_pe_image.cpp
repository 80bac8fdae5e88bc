// Loading from a file in the page cache, then walking imports and exports.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "pe/image/pe_image.h"
#include "tests/pe_fixtures/pe_fixture.h"

namespace {

using namespace pe_fixtures;

// Keeps one generated image per size in a function-local static map, so every benchmark and
// repetition with the same argument reuses one file. The first call for a size builds eight
// sections that share the requested total, writes them to a temp file and stores the path. For
// example, mib 10 gives 10 * 1048576 / 8 = 1310720 bytes per section. The returned reference
// points into the map and stays valid when other sizes are added later.
const std::string& image_file(std::uint32_t mib) {
    static std::map<std::uint32_t, std::string> paths;
    auto& path = paths[mib];
    // An empty path means operator[] has just inserted this entry, so the image still has to be
    // built.
    if (path.empty()) {
        const std::uint32_t sections = 8;
        const pe_file f = make_large_image(pe_kind::pe32_plus, sections, mib * (1u << 20) / sections);
        path = f.write_temp("ostrik_bench_pe_" + std::to_string(mib) + "mib.exe");
    }
    return path;
}

void load_and_walk(const std::string& path, benchmark::State& state) {
    // This stream is opened before the timed loop only to measure the file size used for bytes
    // processed. Each iteration opens its own stream, so opening the file is part of the timed
    // cost.
    std::ifstream warm(path, std::ios::binary);
    const std::int64_t size = pe_image::get_stream_size(warm);
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::optional<std::string> error;
        auto image = pe_image::LoadPeImage(in, &error);
        // On a load error the error is reported and the loop ends. Bytes processed then covers
        // only the iterations that completed.
        if (error) {
            state.SkipWithError(error->c_str());
            break;
        }
        auto imports = pe_image::get_imported_functions(*image);
        auto exports = pe_image::get_exported_functions(*image, nullptr);
        // Marks both result vectors as used, so the compiler cannot drop the walks it times.
        benchmark::DoNotOptimize(imports.data());
        benchmark::DoNotOptimize(exports.data());
    }
    // Throughput is iterations times file size; for example, 50 iterations over the 10 MiB image
    // count as 500 MiB.
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_LoadAndWalk(benchmark::State& state) {
    // range(0) is the Arg value (1, 10 or 100), used as the image size in MiB.
    load_and_walk(image_file(static_cast<std::uint32_t>(state.range(0))), state);
}
BENCHMARK(BM_LoadAndWalk)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Times only the parse, with no import or export walk, so the gap to BM_LoadAndWalk is the cost of
// the walks.
void BM_Load(benchmark::State& state) {
    const std::string& path = image_file(static_cast<std::uint32_t>(state.range(0)));
    std::ifstream warm(path, std::ios::binary);
    const std::int64_t size = pe_image::get_stream_size(warm);
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::optional<std::string> error;
        auto image = pe_image::LoadPeImage(in, &error);
        if (error) {
            state.SkipWithError(error->c_str());
            break;
        }
        benchmark::DoNotOptimize(image.get());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Load)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// One plain read of the whole file into a fresh buffer: includes the first-touch page faults.
void BM_ReadWholeFileBaseline(benchmark::State& state) {
    const std::string& path = image_file(static_cast<std::uint32_t>(state.range(0)));
    std::int64_t size = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        size = pe_image::get_stream_size(in);
        // A new uninitialised buffer each iteration means the read itself touches its pages for
        // the first time.
        std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]);
        in.read(buffer.get(), size);
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ReadWholeFileBaseline)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The same read into memory touched before: the copy alone, without page faults.
void BM_ReadWholeFileReusedBaseline(benchmark::State& state) {
    const std::string& path = image_file(static_cast<std::uint32_t>(state.range(0)));
    std::ifstream warm(path, std::ios::binary);
    const std::int64_t size = pe_image::get_stream_size(warm);
    // The trailing () value-initialises the buffer, which writes every page once before timing
    // starts.
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(size)]());
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        in.read(buffer.get(), size);
        // gcount below the file size means the read ended early, so the iteration's number would
        // not be a full copy.
        if (in.gcount() != size) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ReadWholeFileReusedBaseline)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ExportHeavyDll(benchmark::State& state) {
    // Static, so the 30000-export DLL is built and written once however often the benchmark runs.
    static const std::string path = make_export_heavy_dll(pe_kind::pe32_plus, 30000).write_temp("ostrik_bench_exports.dll");
    std::ifstream in(path, std::ios::binary);
    std::optional<std::string> error;
    // Loading happens once before the loop, so only get_exported_functions is timed.
    auto image = pe_image::LoadPeImage(in, &error);
    for (auto _ : state) {
        auto exports = pe_image::get_exported_functions(*image, nullptr);
        // Each walk must return exactly the 30000 exports the fixture was built with.
        if (exports.size() != 30000) state.SkipWithError("wrong export count");
        benchmark::DoNotOptimize(exports.data());
    }
    // Counts exports rather than bytes: iterations times 30000.
    state.SetItemsProcessed(state.iterations() * 30000);
}
BENCHMARK(BM_ExportHeavyDll)->Unit(benchmark::kMillisecond);

void BM_ExportHeavyDllLoadAndWalk(benchmark::State& state) {
    // Writes the same file name as BM_ExportHeavyDll, then times the load and both walks on it
    // together.
    static const std::string path = make_export_heavy_dll(pe_kind::pe32_plus, 30000).write_temp("ostrik_bench_exports.dll");
    load_and_walk(path, state);
}
BENCHMARK(BM_ExportHeavyDllLoadAndWalk)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
