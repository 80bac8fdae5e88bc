// Process-level tests of "PEFeaturesToJson": the real worker writes a file's feature document
// and its ".txt" feature list and answers with its four-member notification whatever happened.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
namespace fs = std::filesystem;

namespace {

std::wstring WorkerPath() {
  const char* over = std::getenv("OSTRIK_TEST_WORKER");
  return platform::ToWide(over && *over ? over : OSTRIK_WORKER_PATH);
}


// Removes the scratch folder when the test process ends.
struct ScratchRemover {
  fs::path dir;
  ~ScratchRemover() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

fs::path Scratch() {
  static ScratchRemover remover;
  static const fs::path dir = [] {
    fs::path d = fs::path(OSTRIK_ML_WORKER_SCRATCH) / ("dump" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    remover.dir = d;
    return d;
  }();
  return dir;
}

std::string UniqueName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("fd") + tag + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string Quote(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DumpRequest(const std::string& guid, const std::string& file, const std::optional<std::string>& json) {
  return "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":" + Quote(guid) +
         ",\"FilePath\":" + Quote(file) + (json ? ",\"JsonPath\":" + Quote(*json) : "") + "}";
}

std::string FourMembers(const std::string& guid) {
  return "{\"request\":\"Notification\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":" + Quote(guid) +
         "}";
}

// A PE image with imports whose last bytes are zero padding (no pattern match carries over).
std::string MakePe(size_t dataSize) {
  pe_fixtures::import_library_spec kernel;
  kernel.name = "KERNEL32.dll";
  kernel.functions = {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_name("ReadFile")};
  std::string data(dataSize, '\0');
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
  bytes.append(16, '\0');
  return bytes;
}

// pe-dump's values of the file, each formatted as the dump's ".txt" writes it.
std::vector<std::string> PeDumpLines(const fs::path& file) {
  const std::string command = std::string("\"") + OSTRIK_PE_DUMP + "\" \"" + file.string() + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (!pipe) return lines;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.5f", static_cast<double>(std::strtof(buffer, nullptr)));
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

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
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FeatureDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = UniqueName("w");
    logPath = (Scratch() / (name + ".log")).string();
    client = std::make_unique<HostClient>(platform::ToWide(name));
    ASSERT_EQ(client->Open(), 0u);
    WorkerOptions options;
    options.path = WorkerPath();
    options.logPath = platform::ToWide(logPath);
    ASSERT_TRUE(client->StartWorker(options));
    ASSERT_TRUE(client->WaitForInitialization(30000));
  }
  void TearDown() override {
    if (client && client->HasWorker()) {
      DWORD code = 0;
      client->SendCommand("{\"request\":\"Command\",\"class\":\"PELLAM\",\"id\":\"Close\"}", true, false);
      if (!client->WaitForWorkerExit(30000, &code)) {
        ADD_FAILURE() << "worker did not end after Close";
        client->KillWorker();
      } else {
        EXPECT_EQ(code, 1u);
      }
    }
    client.reset();
  }

  // A notification for this CommandGUID: the member followed by the next one or the end.
  static bool For(const ReceivedMessage& m, const std::string& guid) {
    if (m.reply) return false;
    const std::string key = "\"CommandGUID\":" + Quote(guid);
    const size_t at = m.text.find(key);
    return at != std::string::npos && at + key.size() < m.text.size() &&
           (m.text[at + key.size()] == ',' || m.text[at + key.size()] == '}');
  }
  // Sends and waits for the notification with this CommandGUID.
  std::optional<std::string> Ask(const std::string& json, const std::string& guid, DWORD timeoutMs = 60000) {
    EXPECT_EQ(client->SendCommand(json, true, false), 0u);
    auto found = client->WaitFor([&](const ReceivedMessage& m) { return For(m, guid); }, timeoutMs);
    if (!found) return std::nullopt;
    return found->text;
  }
  size_t Count(const std::string& guid) {
    size_t n = 0;
    for (const auto& m : client->Messages()) n += For(m, guid);
    return n;
  }

  std::string name;
  std::string logPath;
  std::unique_ptr<HostClient> client;
};

TEST_F(FeatureDumpTest, TxtLinesEqualPeDumpAndTheDocumentParses) {
  const fs::path dir = Scratch() / "good";
  fs::create_directories(dir);
  const fs::path pe = dir / "input.exe";
  WriteFile(pe, MakePe(3000));
  const fs::path json = dir / "out.json";
  // An older target is replaced, not appended to.
  WriteFile(json, "old");
  WriteFile(json.string() + ".txt", "old\n");
  const std::string guid = UniqueName("g");
  auto note = Ask(DumpRequest(guid, pe.string(), json.string()), guid);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, FourMembers(guid));

  const std::vector<std::string> expected = PeDumpLines(pe);
  ASSERT_EQ(expected.size(), 2319u);
  EXPECT_EQ(Lines(ReadFile(json.string() + ".txt")), expected);
  rapidjson::Document document;
  const std::string text = ReadFile(json);
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError());
  EXPECT_TRUE(document.IsObject());
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"input.exe", "out.json", "out.json.txt"}));
}

// Whatever goes wrong, one four-member notification, and no file that is not whole.
TEST_F(FeatureDumpTest, FailuresAnswerOnceAndLeaveNoPartialFile) {
  const fs::path dir = Scratch() / "fail";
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
                                "\"FilePath\":" + Quote(pe.string()) + "}",
                                true, false),
            0u);
  EXPECT_TRUE(client->WaitFor([&](const ReceivedMessage& m) { return !m.reply && m.text == FourMembers(""); }, 60000));
  Sleep(300);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Count(guids[i]), 1u) << cases[i].label;

  // The directory stays a directory; nothing half-written is left beside the inputs. The
  // missing input may be documented, but only whole.
  EXPECT_TRUE(fs::is_directory(dir / "in_the_way.json"));
  EXPECT_FALSE(fs::exists(dir / "no"));
  for (const auto& n : Listing(dir)) {
    if (n == "input.exe" || n == "in_the_way.json") continue;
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
  std::ofstream(slow.string() + ".onnx", std::ios::binary).close();
  fs::resize_file(slow.string() + ".onnx", 128u << 20);
  const fs::path pe = dir / "input.exe";
  WriteFile(pe, MakePe(1000));
  const std::string loadGuid = UniqueName("load");
  ASSERT_EQ(client->SendCommand("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":" +
                                    Quote(loadGuid) + ",\"ModelPath\":" + Quote(slow.string()) + "}",
                                true, false),
            0u);
  Sleep(50);
  const std::string guid = UniqueName("d");
  auto note = Ask(DumpRequest(guid, pe.string(), (dir / "out.json").string()), guid);
  ASSERT_TRUE(note);
  EXPECT_EQ(Count(loadGuid), 0u) << "the load ended before the dump was answered";
  EXPECT_EQ(Lines(ReadFile(dir / "out.json.txt")).size(), 2319u);
  const std::string key = "\"CommandGUID\":" + Quote(loadGuid);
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
                        Quote(loadGuid) + ",\"ModelPath\":" + Quote(base.string()) + ",\"LoadEncrypted\":false}",
                    loadGuid);
    ASSERT_TRUE(load);
    ASSERT_NE(load->find("\"Success\":true"), std::string::npos) << *load;
    for (const auto& file : files) {
      const std::string command = std::string("\"") + OSTRIK_PE_DUMP + "\" \"" + file.string() + "\" | \"" +
                                  OSTRIK_PYTHON + "\" \"" + OSTRIK_REFERENCE_SCORE + "\" \"" + base.string() + "\"";
      FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char line[64] = {0};
      ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
      pclose(pipe);
      const double expected = std::strtod(line, nullptr);
      ASSERT_GT(expected, 0.01) << file;
      ASSERT_LT(expected, 0.99) << file;

      const std::string guid = UniqueName("e");
      auto note = Ask("{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"Evaluate\",\"CommandGUID\":" + Quote(guid) +
                          ",\"FilePath\":" + Quote(file.string()) + "}",
                      guid);
      ASSERT_TRUE(note);
      rapidjson::Document d;
      d.Parse(note->c_str());
      ASSERT_TRUE(d.IsObject() && d.HasMember("Score")) << *note;
      EXPECT_NEAR(d["Score"].GetDouble(), expected, 2e-6) << file;
    }
  }
}

}  // namespace
