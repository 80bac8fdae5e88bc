// Process-level tests of "PEFeaturesToJson": the real worker writes a file's feature document
// and its ".txt" feature list and answers with its four-member notification whatever happened.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Removed when the test process ends.
fs::path Scratch() { return ProcessTempDir("feature-dump", OSTRIK_ML_WORKER_SCRATCH); }

// A nullopt json leaves JsonPath out entirely; an empty string still sends the member, empty.
std::string DumpRequest(const std::string& guid, const std::string& file, const std::optional<std::string>& json) {
  return "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":" + JsonQuote(guid) +
         ",\"FilePath\":" + JsonQuote(file) + (json ? ",\"JsonPath\":" + JsonQuote(*json) : "") + "}";
}

// The exact notification text expected for every PEFeaturesToJson request, compared as a string:
// four members, no Success, path or score.
std::string FourMembers(const std::string& guid) {
  return "{\"request\":\"Notification\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":" + JsonQuote(guid) +
         "}";
}

// A PE image with imports whose last bytes are zero padding (no pattern match carries over).
std::string MakePe(size_t dataSize) {
  pe_fixtures::import_library_spec kernel;
  kernel.name = "KERNEL32.dll";
  kernel.functions = {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_name("ReadFile")};
  std::string data(dataSize, '\0');
  // A fixed-seed linear congruential generator, so .data holds the same bytes on every run.
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  std::string bytes = pe_fixtures::pe_builder()
                          .add_section(".text", std::string(600, '\x90') + "\xC3", pe_fixtures::scn_text)
                          .add_section(".data", data, pe_fixtures::scn_data)
                          .add_import(kernel)
                          .build()
                          .bytes;
  // Appended after build, so the zero padding lies past the last section.
  bytes.append(16, '\0');
  return bytes;
}

// pe-dump's values of the file, each formatted as the dump's ".txt" writes it.
std::vector<std::string> PeDumpLines(const fs::path& file) {
  std::vector<std::string> lines;
  // pe-dump prints one value per line; each is read as float and printed back with five decimals
  // so it can be compared as text with the dump's ".txt".
  for (const std::string& value : SplitLines(RunProgram({OSTRIK_PE_DUMP, file.string()}, std::chrono::seconds(120)).output)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", static_cast<double>(std::strtof(value.c_str(), nullptr)));
    lines.push_back(text);
  }
  return lines;
}

// Unlike splitting on line ends alone, a last line without "\n" gets "<no line end>" appended, so
// a truncated file never matches. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Files left in dir, temporary ones included.
std::vector<std::string> Listing(const fs::path& dir) {
  // Errors are ignored, so a missing directory lists as empty; sorted so comparisons do not depend
  // on directory order.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FeatureDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A worker process per test, started in the test's scratch directory.
    worker = std::make_unique<TestWorker>("w", Scratch().string());
    client = worker->client.get();
    ASSERT_TRUE(worker->Start()) << worker->startError;
  }
  void TearDown() override {
    if (worker && worker->client->HasWorker()) {
      // Close must end the worker with exit code 1; if it has not ended after 30 seconds it is
      // killed so later tests start from a clean state.
      const std::optional<DWORD> code = worker->Close(30000);
      if (!code) {
        ADD_FAILURE() << "worker did not end after Close";
        worker->client->KillWorker();
      } else {
        EXPECT_EQ(*code, 1u);
      }
    }
    worker.reset();
  }

  // Sends and waits for the notification with this CommandGUID.
  std::optional<std::string> Ask(const std::string& json, const std::string& guid, DWORD timeoutMs = 60000) {
    // nullopt when no notification with this guid arrives in time.
    auto found = worker->Call(json, guid, timeoutMs);
    if (!found) return std::nullopt;
    return found->text;
  }
  size_t Count(const std::string& guid) { return worker->CountNotifications(guid); }

  std::unique_ptr<TestWorker> worker;
  HostClient* client = nullptr;
};

TEST_F(FeatureDumpTest, TxtLinesEqualPeDumpAndTheDocumentParses) {
  const fs::path dir = Scratch() / "good";
  fs::create_directories(dir);
  const fs::path pe = dir / "input.exe";
  WriteFile(pe, MakePe(3000));
  const fs::path json = dir / "out.json";
  // An older target is replaced, not appended to.
  WriteFile(json, "old");
  // Older outputs that the dump must replace whole, not append to.
  WriteFile(json.string() + ".txt", "old\n");
  const std::string guid = UniqueName("g");
  auto note = Ask(DumpRequest(guid, pe.string(), json.string()), guid);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, FourMembers(guid));

  const std::vector<std::string> expected = PeDumpLines(pe);
  // One line per feature: this confirms pe-dump gave the whole vector before the ".txt" is
  // compared with it line by line.
  ASSERT_EQ(expected.size(), 2319u);
  EXPECT_EQ(Lines(ReadFile(json.string() + ".txt")), expected);
  rapidjson::Document document;
  const std::string text = ReadFile(json);
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError());
  EXPECT_TRUE(document.IsObject());
  // Exactly the input and the two outputs: no temporary file is left behind.
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"input.exe", "out.json", "out.json.txt"}));
}

// Whatever goes wrong, one four-member notification, and no file that is not whole.
TEST_F(FeatureDumpTest, FailuresAnswerOnceAndLeaveNoPartialFile) {
  const fs::path dir = Scratch() / "fail";
  // A directory with the name of a JSON target, so the writer finds something in its way.
  fs::create_directories(dir / "in_the_way.json");
  const fs::path pe = dir / "input.exe";
  WriteFile(pe, MakePe(500));
  struct Case {
    const char* label;
    std::string file;
    std::optional<std::string> json;
  };
  const std::vector<Case> cases = {
      {"missing input", (dir / "missing.exe").string(), (dir / "missing.json").string()},
      {"missing directory", pe.string(), (dir / "no" / "such" / "out.json").string()},
      {"directory in the way", pe.string(), (dir / "in_the_way.json").string()},
      {"unwritable place", pe.string(), std::string("/proc/ostrik-dump.json")},
      {"no JsonPath", pe.string(), std::nullopt},
      {"empty JsonPath", pe.string(), std::string()},
  };
  std::vector<std::string> guids;
  for (const auto& c : cases) {
    guids.push_back(UniqueName("f"));
    auto note = Ask(DumpRequest(guids.back(), c.file, c.json), guids.back());
    ASSERT_TRUE(note) << c.label;
    EXPECT_EQ(*note, FourMembers(guids.back())) << c.label;
  }
  // A request without CommandGUID is answered with an empty one.
  EXPECT_EQ(client->SendCommand("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":3,"
                                "\"FilePath\":" + JsonQuote(pe.string()) + "}",
                                true, false),
            0u);
  // The numeric CommandGUID 3 is answered with an empty one, so the wait matches the four-member
  // text with "".
  EXPECT_TRUE(client->WaitFor([&](const ReceivedMessage& m) { return !m.reply && m.text == FourMembers(""); }, 60000));
  // Gives any second notification time to arrive before the counts.
  Sleep(300);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Count(guids[i]), 1u) << cases[i].label;

  // The directory stays a directory; nothing half-written is left beside the inputs. The
  // missing input may be documented, but only whole.
  EXPECT_TRUE(fs::is_directory(dir / "in_the_way.json"));
  // Missing parent directories are not created.
  EXPECT_FALSE(fs::exists(dir / "no"));
  for (const auto& n : Listing(dir)) {
    if (n == "input.exe" || n == "in_the_way.json") continue;
    // Only outputs whose inputs allowed a full dump may be left, and each of them is checked whole
    // below.
    EXPECT_TRUE(n == "missing.json" || n == "missing.json.txt" || n == "in_the_way.json.txt") << "left over: " << n;
    if (n == "missing.json.txt" || n == "in_the_way.json.txt") {
      const auto lines = Lines(ReadFile(dir / n));
      EXPECT_EQ(lines.size(), 2319u) << n;
    }
    if (n == "missing.json") {
      rapidjson::Document d;
      const std::string text = ReadFile(dir / n);
      d.Parse(text.c_str(), text.size());
      EXPECT_FALSE(d.HasParseError()) << n;
    }
  }
}

// The dump uses no lock of the ML servers: it is answered while a slow load holds the static
// server's lock, and the load is answered too.
TEST_F(FeatureDumpTest, DumpRunsWhileADefinitionLoadHoldsTheLock) {
  const fs::path dir = Scratch() / "locked";
  fs::create_directories(dir);
  const fs::path slow = dir / "slow";
  // An empty file extended to 128 MiB of zeros: loading it keeps the static server's lock long
  // enough for the dump to run meanwhile.
  std::ofstream(slow.string() + ".onnx", std::ios::binary).close();
  fs::resize_file(slow.string() + ".onnx", 128u << 20);
  const fs::path pe = dir / "input.exe";
  WriteFile(pe, MakePe(1000));
  const std::string loadGuid = UniqueName("load");
  ASSERT_EQ(client->SendCommand("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":" +
                                    JsonQuote(loadGuid) + ",\"ModelPath\":" + JsonQuote(slow.string()) + "}",
                                true, false),
            0u);
  // Lets the load take the lock before the dump is sent.
  Sleep(50);
  const std::string guid = UniqueName("d");
  auto note = Ask(DumpRequest(guid, pe.string(), (dir / "out.json").string()), guid);
  ASSERT_TRUE(note);
  // A load notification before the dump's would mean the lock was released before the dump ran, so
  // the test would prove nothing.
  EXPECT_EQ(Count(loadGuid), 0u) << "the load ended before the dump was answered";
  EXPECT_EQ(Lines(ReadFile(dir / "out.json.txt")).size(), 2319u);
  const std::string key = "\"CommandGUID\":" + JsonQuote(loadGuid);
  // The load is still answered; up to two minutes for the large file.
  EXPECT_TRUE(client->WaitFor([&](const ReceivedMessage& m) { return !m.reply && m.text.find(key) != std::string::npos; },
                              120000));
}

// The worker's score of a file equals one computed outside the worker's code: pe-dump's
// full-precision vector through the definition's weights, read from the model file by Python.
TEST_F(FeatureDumpTest, EvaluateScoreEqualsOneComputedFromPeDump) {
  const fs::path dir = Scratch() / "score";
  fs::create_directories(dir);
  const fs::path base = fs::path(OSTRIK_WORKER_MODELS) / "pe";
  std::string values;
  {
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(dir / ("input" + std::to_string(i) + ".exe"));
      WriteFile(files.back(), MakePe(700 + 900 * i));
    }
    const std::string loadGuid = UniqueName("l");
    auto load = Ask("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":" +
                        JsonQuote(loadGuid) + ",\"ModelPath\":" + JsonQuote(base.string()) + ",\"LoadEncrypted\":false}",
                    loadGuid);
    ASSERT_TRUE(load);
    ASSERT_NE(load->find("\"Success\":true"), std::string::npos) << *load;
    for (const auto& file : files) {
      // pe-dump's vector goes to the reference script through a file: no shell in between.
      const std::string vector = file.string() + ".vector";
      const RunResult dump = RunProgram({OSTRIK_PE_DUMP, file.string()}, std::chrono::seconds(120));
      ASSERT_EQ(dump.exitCode(), 0) << file;
      ASSERT_TRUE(WriteFile(vector, dump.output));
      ChildOptions fromVector;
      fromVector.input = vector;
      const RunResult reference =
          RunProgram({OSTRIK_PYTHON, OSTRIK_REFERENCE_SCORE, base.string()}, std::chrono::seconds(120), fromVector);
      ASSERT_EQ(reference.exitCode(), 0) << file;
      const std::vector<std::string> line = SplitLines(reference.output);
      ASSERT_FALSE(line.empty()) << file;
      const double expected = std::strtod(line.front().c_str(), nullptr);
      // Rejects a reference score near 0 or 1 before it is compared.
      ASSERT_GT(expected, 0.01) << file;
      ASSERT_LT(expected, 0.99) << file;

      const std::string guid = UniqueName("e");
      auto note = Ask("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"Evaluate\",\"CommandGUID\":" + JsonQuote(guid) +
                          ",\"FilePath\":" + JsonQuote(file.string()) + "}",
                      guid);
      ASSERT_TRUE(note);
      rapidjson::Document d;
      d.Parse(note->c_str());
      ASSERT_TRUE(d.IsObject() && d.HasMember("Score")) << *note;
      // The score in the notification must match the script's within 2e-6.
      EXPECT_NEAR(d["Score"].GetDouble(), expected, 2e-6) << file;
    }
  }
}

}  // namespace
