// A "PEFeaturesToJson" dump of a PE file against an "Evaluate" of the same file, timed from the
// host's side (request sent to notification received) through the real worker, for a 1 MiB
// and a 64 MiB file. Prints the median and the fastest of several rounds.
//
//   ml_dump_bench [--rounds N] [--worker PATH] [--models DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A PE32+ program whose data section holds dataSize pseudo-random bytes; it ends with zeros.
std::string Program(size_t dataSize) {
  std::string data(dataSize, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  pe_fixtures::import_library_spec kernel;
  kernel.name = "KERNEL32.dll";
  kernel.functions = {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_name("ReadFile")};
  std::string bytes = pe_fixtures::pe_builder()
                          .add_section(".text", std::string(4096, '\x90') + "\xC3", pe_fixtures::scn_text)
                          .add_section(".data", data, pe_fixtures::scn_data)
                          .add_import(kernel)
                          .build()
                          .bytes;
  bytes.append(16, '\0');
  return bytes;
}

// Milliseconds from sending the request to the notification with this CommandGUID.
double Timed(TestWorker& worker, const std::string& json, const std::string& guid) {
  const auto start = Clock::now();
  auto note = worker.Call(json, guid, 300000);
  const auto end = Clock::now();
  worker.client->ClearMessages();
  return note ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string worker, models = OSTRIK_BENCH_MODELS;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--worker") worker = argv[i + 1];
    if (a == "--models") models = argv[i + 1];
  }
  const fs::path dir = fs::temp_directory_path() / ("ml_dump_bench" + std::to_string(getpid()));
  fs::create_directories(dir);

  // No log: writing one would be part of what is timed.
  TestWorker host("mldump", std::nullopt);
  if (!worker.empty()) host.workerPath = platform::ToWide(worker);
  if (!host.Open()) return 2;
  if (!host.Launch() || !host.WaitForInitialization(30000)) return 3;
  const std::string load = "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":\"L\","
                           "\"ModelPath\":" + JsonQuote(models + "/static") + ",\"LoadEncrypted\":false}";
  if (Timed(host, load, "L") < 0) return 4;

  int status = 0;
  std::printf("%-8s %-18s %12s %12s\n", "size", "command", "median ms", "best ms");
  for (size_t mib : {size_t(1), size_t(64)}) {
    const fs::path pe = dir / ("bench" + std::to_string(mib) + ".exe");
    {
      const std::string bytes = Program(mib << 20);
      std::ofstream(pe, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Interleaved, so that a change in the machine's load touches both commands alike.
    const char* ids[] = {"Evaluate", "PEFeaturesToJson"};
    std::vector<double> ms[2];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const std::string id = ids[k];
        const std::string guid = id + std::to_string(mib) + "_" + std::to_string(r);
        const std::string json = "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"" + id +
                                 "\",\"CommandGUID\":" + JsonQuote(guid) + ",\"FilePath\":" + JsonQuote(pe.string()) +
                                 ",\"JsonPath\":" + JsonQuote((dir / "out.json").string()) + "}";
        const double t = Timed(host, json, guid);
        if (t < 0) status = 5;
        ms[k].push_back(t);
      }
    }
    for (int k = 0; k < 2; ++k) {
      std::sort(ms[k].begin(), ms[k].end());
      std::printf("%4zu MiB %-18s %12.1f %12.1f\n", mib, ids[k], ms[k][ms[k].size() / 2], ms[k].front());
    }
  }
  host.Close(30000);
  fs::remove_all(dir);
  return status;
}
