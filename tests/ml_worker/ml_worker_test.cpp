// Process-level tests of the worker's main job: the real worker loads definitions and scores PE
// files and scripts for a test host over the real bus; every request gets exactly one answer.
#ifndef _WIN32
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ml/script_model.h"
#include "ml/static_model.h"
#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;
namespace fs = std::filesystem;

namespace {

fs::path Models() { return OSTRIK_ML_TEST_MODELS; }

// A path as the log writes it: a backslash (each one on Windows) doubled.
std::string Logged(const fs::path& path) {
  std::string out;
  for (char c : path.string()) out += c == '\\' ? std::string(2, c) : std::string(1, c);
  return out;
}

// A device that a host may name as a file; Windows has no FIFOs, so their cases are Linux's.
#ifdef _WIN32
const char kNullDevice[] = "NUL";
const char kZeroDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
const char kZeroDevice[] = "/dev/zero";
#endif

// Removed when the test process ends.
fs::path Scratch() { return ProcessTempDir("ml-worker", OSTRIK_ML_WORKER_SCRATCH); }

std::string Command(const std::string& cls, const std::string& id, const std::string& members) {
  return "{\"request\":\"Command\",\"class\":" + JsonQuote(cls) + ",\"id\":" + JsonQuote(id) +
         (members.empty() ? "" : "," + members) + "}";
}

std::string EvaluateRequest(const std::string& cls, const std::string& guid, const std::string& path,
                            const std::string& extra = "") {
  return Command(cls, "Evaluate", "\"CommandGUID\":" + JsonQuote(guid) + ",\"FilePath\":" + JsonQuote(path) + extra);
}

std::string LoadRequest(const std::string& cls, const std::string& guid, const std::string& base, bool encrypted) {
  return Command(cls, "DefinitionLoad", "\"CommandGUID\":" + JsonQuote(guid) + ",\"ModelPath\":" + JsonQuote(base) +
                                            ",\"LoadEncrypted\":" + (encrypted ? "true" : "false"));
}

// A small valid PE image whose last bytes are zero padding, so that no partial pattern match
// carries over to the next file scanned on the same worker thread.
std::string MakePe(int variant) {
  pe_fixtures::pe_builder builder;
  std::string code(200 + 37 * variant, '\x90');
  for (size_t i = 0; i < code.size(); i += 7) code[i] = static_cast<char>('A' + (i + variant) % 26);
  builder.add_section(".text", code, pe_fixtures::scn_text);
  builder.add_section(".data", std::string(64 + variant, 'd'), pe_fixtures::scn_data);
  std::string bytes = builder.build().bytes;
  bytes.append(16, '\0');
  return bytes;
}

// The score the worker's own code gives the file, computed in this process.
float ExpectedPeScore(const fs::path& file, const fs::path& base) {
  MLStaticModel model(true);
  if (!model.LoadModel(platform::ToWide(base.string()).c_str(), false)) return -1.0f;
  auto extractor = CreatePEInfoExtractor(platform::ToWide(file.string()), false);
  if (!extractor || !extractor->IsParsed()) return -2.0f;
  std::memset(PeFeatureVector, 0, sizeof(PeFeatureVector));
  FillPeFeatureVector(extractor.get());
  bool ran = false;
  const float score = model.Evaluate(PeFeatureVector, static_cast<int32_t>(kPeFeatureCount), &ran);
  return ran ? score : -3.0f;
}

// Feature 0 of the file as the worker computes it: the lookup models index their table by it.
double Feature0(const fs::path& file) {
  auto extractor = CreatePEInfoExtractor(platform::ToWide(file.string()), false);
  if (!extractor || !extractor->IsParsed()) return 1e9;
  std::memset(PeFeatureVector, 0, sizeof(PeFeatureVector));
  FillPeFeatureVector(extractor.get());
  return PeFeatureVector[0];
}

// A definition of the lookup model whose scaler moves feature 0 of file to table entry index.
fs::path LookupDefinition(const fs::path& dir, const char* model, const fs::path& file, int index) {
  const std::string name = std::string(model) + "_" + std::to_string(index);
  fs::copy_file(fs::path(OSTRIK_ML_TEST_MODELS) / (std::string(model) + ".onnx"), dir / (name + ".onnx"),
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / (name + ".cfg"), std::ios::binary) << "1 " << std::to_string(Feature0(file) - index - 0.5)
                                                         << " 1";
  return dir / name;
}

float ExpectedScriptScore(const std::string& text, const fs::path& base) {
  MLScriptModel model;
  if (!model.LoadModel(platform::ToWide(base.string()).c_str(), false)) return -1.0f;
  float score = 0.0f;
  return model.Evaluate(text.data(), static_cast<int32_t>(text.size()), score) ? score : -3.0f;
}

// One parsed notification.
struct Note {
  std::string text;
  std::shared_ptr<rapidjson::Document> json;

  bool Has(const char* key) const { return json->IsObject() && json->HasMember(key); }
  std::string Str(const char* key) const {
    auto m = json->FindMember(key);
    return m != json->MemberEnd() && m->value.IsString() ? std::string(m->value.GetString(), m->value.GetStringLength())
                                                        : "<none>";
  }
  bool Success() const {
    auto m = json->FindMember("Success");
    return m != json->MemberEnd() && m->value.IsBool() && m->value.GetBool();
  }
  double Score() const {
    auto m = json->FindMember("Score");
    return m != json->MemberEnd() && m->value.IsNumber() ? m->value.GetDouble() : -100.0;
  }
};

Note Parse(const std::string& text) {
  Note n;
  n.text = text;
  n.json = std::make_shared<rapidjson::Document>();
  n.json->Parse(text.c_str(), text.size());
  return n;
}

class MlWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWorker(); }

  void StartWorker() {
    worker = std::make_unique<TestWorker>("w", Scratch().string());
    client = worker->client.get();
    name = worker->name;
    logPath = worker->logPath;
    ASSERT_TRUE(worker->Start()) << worker->startError;
  }

  void TearDown() override {
    if (worker && worker->Running()) {
      const std::optional<DWORD> code = worker->Stop(30000);
      if (!code) {
        ADD_FAILURE() << "worker did not end after Close";
      } else {
        EXPECT_EQ(*code, 1u) << "worker exit code (23: a leak under LeakSanitizer)";
      }
    }
    worker.reset();
  }

  void Send(const std::string& json) { ASSERT_EQ(client->SendCommand(json, true, false), 0u); }

  static bool IsNotification(const ReceivedMessage& m) { return !m.reply && m.text.find("\"Notification\"") != std::string::npos; }

  // The first notification whose string member key equals value.
  std::optional<Note> WaitNote(const char* key, const std::string& value, DWORD timeoutMs = 30000) {
    auto found = client->WaitFor(
        [&](const ReceivedMessage& m) { return IsNotification(m) && Parse(m.text).Str(key) == value; }, timeoutMs);
    if (!found) return std::nullopt;
    return Parse(found->text);
  }
  size_t CountNotes(const char* key, const std::string& value) {
    size_t n = 0;
    for (const auto& m : client->Messages())
      if (IsNotification(m) && Parse(m.text).Str(key) == value) ++n;
    return n;
  }

  Note Ask(const std::string& json, const std::string& guid) {
    Send(json);
    auto note = WaitNote("CommandGUID", guid);
    EXPECT_TRUE(note) << "no notification for " << guid;
    return note ? *note : Parse("{}");
  }

  Note LoadStatic(const fs::path& base, bool encrypted = false) {
    const std::string guid = UniqueName("load");
    return Ask(LoadRequest("ML", guid, base.string(), encrypted), guid);
  }
  Note LoadScript(const fs::path& base, bool encrypted = false) {
    const std::string guid = UniqueName("sload");
    return Ask(LoadRequest("MLSCRIPTOBFUSCATION", guid, base.string(), encrypted), guid);
  }
  Note EvaluatePe(const fs::path& file, const std::string& extra = "") {
    const std::string guid = UniqueName("pe");
    return Ask(EvaluateRequest("ML", guid, file.string(), extra), guid);
  }
  Note EvaluateScript(const fs::path& file) {
    const std::string guid = UniqueName("sc");
    return Ask(EvaluateRequest("MLSCRIPTOBFUSCATION", guid, file.string()), guid);
  }

  std::vector<std::string> Log() { return worker->Log(); }
  bool LogHas(const std::string& wanted) {
    for (const auto& l : Log())
      if (l == wanted) return true;
    return false;
  }
  bool LogHasPrefix(const std::string& prefix) {
    for (const auto& l : Log())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  fs::path WritePe(const std::string& fileName, int variant) {
    fs::path p = Scratch() / fileName;
    WriteFile(p, MakePe(variant));
    return p;
  }

  std::unique_ptr<TestWorker> worker;
  HostClient* client = nullptr;
  std::string name;
  std::string logPath;
};

TEST_F(MlWorkerTest, ScoresAfterLoadingAndAnswersInTheNotificationFormat) {
  const fs::path pe = WritePe("good.exe", 1);
  const float expected = ExpectedPeScore(pe, Models() / "static");
  ASSERT_GT(expected, 0.0f);

  Note load = LoadStatic(Models() / "static");
  EXPECT_TRUE(load.Success()) << load.text;
  const std::string guid = UniqueName("g");
  Note note = Ask(EvaluateRequest("ML", guid, pe.string(), ",\"PidUnique\":12345"), guid);
  ASSERT_TRUE(note.Success()) << note.text;
  EXPECT_EQ(static_cast<float>(note.Score()), expected);
  // Members in their order; PidUnique after FilePath; Success last.
  rapidjson::StringBuffer score;
  rapidjson::Writer<rapidjson::StringBuffer> w(score);
  w.Double(static_cast<double>(expected));
  EXPECT_EQ(note.text, "{\"request\":\"Notification\",\"class\":\"ML\",\"id\":\"Evaluate\",\"CommandGUID\":" +
                           JsonQuote(guid) + ",\"FilePath\":" + JsonQuote(pe.string()) + ",\"PidUnique\":12345,\"Score\":" +
                           score.GetString() + ",\"Success\":true}");
  EXPECT_EQ(load.text, "{\"request\":\"Notification\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":" +
                           JsonQuote(load.Str("CommandGUID")) + ",\"Success\":true}");
  EXPECT_TRUE(LogHas("[i] Loaded definitions succeeded in " + std::string("0.00 sec")) ||
              LogHasPrefix("[i] Loaded definitions succeeded in "));
  EXPECT_TRUE(LogHasPrefix("[i] [ML] Evaluated [Path = " + Logged(pe) + " ][PUNQ = 12345 ][Score = "));

  // Encrypted definitions (the default) give the same score.
  Note encrypted = LoadStatic(Models() / "static_enc", true);
  EXPECT_TRUE(encrypted.Success()) << encrypted.text;
  Note again = EvaluatePe(pe);
  EXPECT_TRUE(again.Success());
  EXPECT_EQ(static_cast<float>(again.Score()), expected);
  EXPECT_FALSE(again.Has("PidUnique"));
}

TEST_F(MlWorkerTest, ScriptScoresFromTheFirst4096Bytes) {
  std::string text = "var a = 'Hello World'; function f(x) { return x + 1; }\r\n";
  while (text.size() < 9000) text += text;
  const fs::path script = Scratch() / "long.js";
  WriteFile(script, text);
  const float expected = ExpectedScriptScore(text.substr(0, 4096), Models() / "script");
  ASSERT_GT(expected, 0.0f);
  EXPECT_TRUE(LoadScript(Models() / "script_enc", true).Success());
  Note note = EvaluateScript(script);
  ASSERT_TRUE(note.Success()) << note.text;
  EXPECT_EQ(static_cast<float>(note.Score()), expected);
  EXPECT_EQ(note.Str("class"), "MLSCRIPTOBFUSCATION");
  EXPECT_TRUE(LogHasPrefix("[i] [MLScript] Evaluated [Path = " + Logged(script) + " ][PUNQ = 0 ][Score = "));

  // A model whose input holds more than the matrix scores the same: the rest stays zero.
  fs::copy_file(Models() / "script_wide.onnx", Scratch() / "wide.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(Models() / "script.cfg", Scratch() / "wide.cfg", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(LoadScript(Scratch() / "wide").Success());
  Note wide = EvaluateScript(script);
  ASSERT_TRUE(wide.Success()) << wide.text;
  EXPECT_NEAR(wide.Score(), expected, 2e-6);

  const fs::path empty = Scratch() / "empty.js";
  WriteFile(empty, "");
  Note none = EvaluateScript(empty);
  EXPECT_FALSE(none.Success());
  EXPECT_FALSE(none.Has("Score"));
  EXPECT_TRUE(LogHas("[e] Could not read input script " + Logged(empty)));
}

// Evaluations that could not run are failures, never a score of 0.0 reported as success.
TEST_F(MlWorkerTest, EvaluationsWithoutARunningModelFail) {
  const fs::path pe = WritePe("nomodel.exe", 2);
  const fs::path script = Scratch() / "nomodel.js";
  WriteFile(script, "print('x')");
  auto expectFailed = [&](const char* when) {
    Note p = EvaluatePe(pe);
    EXPECT_FALSE(p.Success()) << when << ": " << p.text;
    EXPECT_FALSE(p.Has("Score")) << when;
    Note s = EvaluateScript(script);
    EXPECT_FALSE(s.Success()) << when << ": " << s.text;
    EXPECT_FALSE(s.Has("Score")) << when;
  };
  // Without a model each evaluation says so in a line of its own, not in the line of a failed run.
  const std::string noPe = "[e] [ML] No definitions loaded, not evaluated [Path = " + Logged(pe) + " ][PUNQ = 0 ]";
  const std::string noScript =
      "[e] [MLScript] No definitions loaded, not evaluated [Path = " + Logged(script) + " ][PUNQ = 0 ]";
  auto count = [&](const std::string& line) {
    const auto lines = Log();
    return std::count(lines.begin(), lines.end(), line);
  };
  expectFailed("before any load");
  EXPECT_EQ(count(noPe), 1);
  EXPECT_EQ(count(noScript), 1);

  EXPECT_TRUE(LoadStatic(Models() / "static").Success());
  EXPECT_TRUE(LoadScript(Models() / "script").Success());
  EXPECT_TRUE(EvaluatePe(pe).Success());
  EXPECT_TRUE(EvaluateScript(script).Success());

  Note failedStatic = LoadStatic(Scratch() / "missing");
  Note failedScript = LoadScript(Scratch() / "missing");
  EXPECT_FALSE(failedStatic.Success());
  EXPECT_FALSE(failedScript.Success());
  EXPECT_TRUE(LogHasPrefix("[i] Loaded definitions failed in "));
  expectFailed("after a failed load");
  EXPECT_EQ(count(noPe), 2);
  EXPECT_EQ(count(noScript), 2);
  EXPECT_FALSE(LogHasPrefix("[e] [ML] Error evaluating ")) << "no run failed";
  EXPECT_FALSE(LogHasPrefix("[e] [MLScript] Error evaluating ")) << "no run failed";

  // A model that fails while running: the lookup table has four entries and the scaler moves
  // feature 0 far past them.
  fs::copy_file(Models() / "lookup.onnx", Scratch() / "lookup.onnx", fs::copy_options::overwrite_existing);
  WriteFile(Scratch() / "lookup.cfg", "1 -1000 1");
  EXPECT_TRUE(LoadStatic(Scratch() / "lookup").Success());
  Note p = EvaluatePe(pe);
  EXPECT_FALSE(p.Success()) << p.text;
  EXPECT_FALSE(p.Has("Score"));
  EXPECT_TRUE(LogHasPrefix("[e] Error during model evaluation Error: "));
}

// Malformed fields: each request gets the field's default and exactly one notification.
TEST_F(MlWorkerTest, MalformedFieldsGetOneNotificationEach) {
  EXPECT_TRUE(LoadStatic(Models() / "static").Success());
  EXPECT_TRUE(LoadScript(Models() / "script").Success());
  const fs::path pe = WritePe("fields.exe", 3);
  const fs::path script = Scratch() / "fields.js";
  WriteFile(script, "alert(1)");
#ifndef _WIN32
  const fs::path fifo = Scratch() / "fifo.js";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
  fs::create_directories(Scratch() / "dir.js");
  const std::string big(1 << 20, 'g');

  struct Case {
    const char* label;
    std::string cls;
    std::string members;   // after "id"
    std::string guid;      // the notification's "CommandGUID"; matched by it
    bool success;
    std::string filePath;  // expected echo
    std::string pid;       // expected "PidUnique" text, empty: absent
  };
  auto guid = [](const char* tag) { return UniqueName(tag); };
  std::vector<Case> cases;
  auto add = [&](const char* label, const std::string& cls, const std::string& g, const std::string& path,
                 const std::string& extra, bool success, const std::string& echo, const std::string& pid) {
    cases.push_back({label, cls, "\"CommandGUID\":" + JsonQuote(g) + ",\"FilePath\":" + path + extra, g, success, echo, pid});
  };
  const std::string peText = JsonQuote(pe.string());
  {
    std::string g = guid("nofp");
    cases.push_back({"missing FilePath", "ML", "\"CommandGUID\":" + JsonQuote(g), g, false, "", ""});
  }
  add("pid -5", "ML", guid("p1"), peText, ",\"PidUnique\":-5", true, pe.string(), "");
  add("pid 7.0", "ML", guid("p2"), peText, ",\"PidUnique\":7.0", true, pe.string(), "");
  add("pid string", "ML", guid("p3"), peText, ",\"PidUnique\":\"12\"", true, pe.string(), "");
  add("pid 2^64", "ML", guid("p4"), peText, ",\"PidUnique\":18446744073709551616", true, pe.string(), "");
  add("pid 1e3", "ML", guid("p5"), peText, ",\"PidUnique\":1e3", true, pe.string(), "");
  add("pid max", "ML", guid("p6"), peText, ",\"PidUnique\":18446744073709551615", true, pe.string(),
      "18446744073709551615");
  add("pid twice", "ML", guid("p7"), peText, ",\"PidUnique\":5,\"PidUnique\":6", true, pe.string(), "5");
  add("inner NUL", "ML", guid("nul"), JsonQuote(pe.string() + std::string(1, '\0') + "tail"), "", true, pe.string(), "");
  add("1 MiB path", "ML", guid("big"), JsonQuote("/" + big), "", false, "/" + big, "");
  add("invalid UTF-8", "ML", guid("utf"), "\"/nonexistent/\xff\xfe.exe\"", "", false, "/nonexistent/\xff\xfe.exe", "");
  add("forged line", "ML", guid("forge"), JsonQuote("/nonexistent/a\r\n[i] forged"), "", false,
      "/nonexistent/a\r\n[i] forged", "");
  add("script forged line", "MLSCRIPTOBFUSCATION", guid("sforge"), JsonQuote("/nonexistent/b\n[i] forged"), "", false,
      "/nonexistent/b\n[i] forged", "");
  add("directory", "ML", guid("dir"), JsonQuote(Scratch().string()), "", false, Scratch().string(), "");
  add("device", "ML", guid("dev"), JsonQuote(kNullDevice), "", false, kNullDevice, "");
#ifndef _WIN32
  add("script FIFO", "MLSCRIPTOBFUSCATION", guid("sfifo"), JsonQuote(fifo.string()), "", false, fifo.string(), "");
#endif
  add("script directory", "MLSCRIPTOBFUSCATION", guid("sdir"), JsonQuote((Scratch() / "dir.js").string()), "", false,
      (Scratch() / "dir.js").string(), "");
  add("script device", "MLSCRIPTOBFUSCATION", guid("sdev"), JsonQuote(kZeroDevice), "", false, kZeroDevice, "");
  add("script 1 MiB path", "MLSCRIPTOBFUSCATION", guid("sbig"), JsonQuote("/" + big), "", false, "/" + big, "");
  add("script inner NUL", "MLSCRIPTOBFUSCATION", guid("snul"), JsonQuote(script.string() + std::string(1, '\0') + "x"),
      "", true, script.string(), "");
  add("script pid", "MLSCRIPTOBFUSCATION", guid("spid"), JsonQuote(script.string()), ",\"PidUnique\":77", true,
      script.string(), "77");
  {
    std::string g = guid("gnum");
    cases.push_back({"FilePath not a string", "ML", "\"CommandGUID\":" + JsonQuote(g) + ",\"FilePath\":[1]", g, false, "", ""});
    std::string g2 = big + guid("long");
    cases.push_back({"1 MiB GUID", "MLSCRIPTOBFUSCATION",
                     "\"CommandGUID\":" + JsonQuote(g2) + ",\"FilePath\":" + JsonQuote(script.string()), g2, true,
                     script.string(), ""});
    std::string g3 = guid("gnul");
    cases.push_back({"GUID with NUL", "ML",
                     "\"CommandGUID\":" + JsonQuote(g3 + std::string(1, '\0') + "rest") + ",\"FilePath\":" + peText, g3,
                     true, pe.string(), ""});
  }
  for (const auto& c : cases) Send(Command(c.cls, "Evaluate", c.members));
  // A numeric CommandGUID is answered with an empty one; matched by its unique path.
  const std::string numericPath = (Scratch() / "numeric-guid.exe").string();
  Send(Command("ML", "Evaluate", "\"CommandGUID\":5,\"FilePath\":" + JsonQuote(numericPath)));
  // Not a JSON object: refused by the host server before any handler, no notification.
  ASSERT_EQ(client->SendCommand("[\"Evaluate\"]", true, false), 0u);

  for (const auto& c : cases) {
    auto note = WaitNote("CommandGUID", c.guid);
    ASSERT_TRUE(note) << c.label;
    EXPECT_EQ(note->Success(), c.success) << c.label << ": " << note->text.substr(0, 300);
    EXPECT_EQ(note->Has("Score"), c.success) << c.label;
    EXPECT_EQ(note->Str("FilePath"), c.filePath) << c.label;
    if (c.pid.empty()) {
      EXPECT_FALSE(note->Has("PidUnique")) << c.label;
    } else {
      ASSERT_TRUE(note->Has("PidUnique")) << c.label;
      EXPECT_EQ(std::to_string((*note->json)["PidUnique"].GetUint64()), c.pid) << c.label;
    }
  }
  auto numeric = WaitNote("FilePath", numericPath);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->Str("CommandGUID"), "");
  EXPECT_FALSE(numeric->Success());

  // Nothing more arrives: exactly one notification each.
  EvaluatePe(pe);
  Sleep(300);
  for (const auto& c : cases) EXPECT_EQ(CountNotes("CommandGUID", c.guid), 1u) << c.label;
  EXPECT_EQ(CountNotes("FilePath", numericPath), 1u);
  EXPECT_TRUE(LogHasPrefix("[i] [ML] Evaluated [Path = " + Logged(pe) + " ][PUNQ = -1 ][Score = "));
  EXPECT_TRUE(LogHasPrefix("[e] Abandon evaluating [Path = " + Logged(Scratch()) + " ][PUNQ = 0 ] [FileExist yes]"));
  EXPECT_TRUE(LogHasPrefix("[e] Abandon evaluating [Path = /nonexistent/"));
  // Request text cannot start a line of its own.
  EXPECT_TRUE(LogHas("[e] Abandon evaluating [Path = /nonexistent/a\\r\\n[i] forged ][PUNQ = 0 ] [FileExist no]"));
  EXPECT_TRUE(LogHas("[e] Could not read input script /nonexistent/b\\n[i] forged"));
  for (const auto& l : Log()) EXPECT_NE(l.rfind("[i] forged", 0), 0u) << l;
  // The long path is cut in the log, never written whole.
  for (const auto& l : Log()) EXPECT_LT(l.size(), 10000u) << l.substr(0, 100);
}

TEST_F(MlWorkerTest, DefinitionLoadFieldsAndPathsThatAreNoFiles) {
  fs::create_directories(Scratch() / "dir.onnx");
#ifndef _WIN32
  const fs::path fifoBase = Scratch() / "fifo";
  ASSERT_EQ(mkfifo((Scratch() / "fifo.onnx").c_str(), 0600), 0);
  fs::copy_file(Models() / "static.onnx", Scratch() / "cfgfifo.onnx", fs::copy_options::overwrite_existing);
  ASSERT_EQ(mkfifo((Scratch() / "cfgfifo.cfg").c_str(), 0600), 0);
  std::error_code ignored;
  fs::create_symlink("/dev/zero", Scratch() / "dev.onnx", ignored);
#endif

  struct Case {
    const char* label;
    std::string cls;
    std::string members;
    bool success;
  };
  const std::string plain = JsonQuote((Models() / "static").string());
  const std::string plainScript = JsonQuote((Models() / "script").string());
  std::vector<Case> cases = {
      {"plain, LoadEncrypted false", "ML", "\"ModelPath\":" + plain + ",\"LoadEncrypted\":false", true},
      {"LoadEncrypted \"false\" means encrypted", "ML", "\"ModelPath\":" + plain + ",\"LoadEncrypted\":\"false\"",
       false},
      {"LoadEncrypted 0 means encrypted", "ML", "\"ModelPath\":" + plain + ",\"LoadEncrypted\":0", false},
      {"no LoadEncrypted means encrypted", "ML", "\"ModelPath\":" + plain, false},
      {"encrypted files", "ML", "\"ModelPath\":" + JsonQuote((Models() / "static_enc").string()), true},
      {"script plain", "MLSCRIPTOBFUSCATION", "\"ModelPath\":" + plainScript + ",\"LoadEncrypted\":false", true},
      {"ModelPath missing", "ML", "\"LoadEncrypted\":false", false},
      {"ModelPath a number", "MLSCRIPTOBFUSCATION", "\"ModelPath\":7,\"LoadEncrypted\":false", false},
#ifndef _WIN32
      {"FIFO model", "ML", "\"ModelPath\":" + JsonQuote(fifoBase.string()) + ",\"LoadEncrypted\":false", false},
      {"FIFO model, script", "MLSCRIPTOBFUSCATION",
       "\"ModelPath\":" + JsonQuote(fifoBase.string()) + ",\"LoadEncrypted\":false", false},
      {"FIFO cfg", "ML", "\"ModelPath\":" + JsonQuote((Scratch() / "cfgfifo").string()) + ",\"LoadEncrypted\":false",
       false},
      {"device model", "ML", "\"ModelPath\":" + JsonQuote((Scratch() / "dev").string()) + ",\"LoadEncrypted\":false",
       false},
#endif
      {"directory model", "ML", "\"ModelPath\":" + JsonQuote((Scratch() / "dir").string()) + ",\"LoadEncrypted\":false",
       false},
      {"1 MiB ModelPath", "ML", "\"ModelPath\":" + JsonQuote(std::string(1 << 20, 'm')) + ",\"LoadEncrypted\":false",
       false},
      {"invalid UTF-8", "ML", "\"ModelPath\":\"/nonexistent/\xff\",\"LoadEncrypted\":false", false},
  };
  std::vector<std::string> guids;
  for (const auto& c : cases) {
    guids.push_back(UniqueName("dl"));
    Send(Command(c.cls, "DefinitionLoad", "\"CommandGUID\":" + JsonQuote(guids.back()) + "," + c.members));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto note = WaitNote("CommandGUID", guids[i]);
    ASSERT_TRUE(note) << cases[i].label;
    EXPECT_EQ(note->Success(), cases[i].success) << cases[i].label;
    EXPECT_EQ(note->Str("id"), "DefinitionLoad");
  }
  // The loads ran one after the other; the worker still serves both servers.
  EXPECT_TRUE(LoadStatic(Models() / "static").Success());
  EXPECT_TRUE(EvaluatePe(WritePe("after.exe", 4)).Success());
  Sleep(200);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(CountNotes("CommandGUID", guids[i]), 1u) << cases[i].label;
  for (const auto& l : Log()) EXPECT_LT(l.size(), 10000u) << l.substr(0, 100);
}

// Loads of two definitions alternate while evaluations run: every evaluation sees one whole
// model or the other, never a missing or half-loaded one.
TEST_F(MlWorkerTest, LoadsNeverExposeAHalfLoadedModel) {
  const fs::path pe = WritePe("swap.exe", 5);
  // The lookup model scores table[feature 0]: two scalers that move feature 0 to different
  // entries make two definitions with known, different scores.
  ASSERT_LT(std::abs(Feature0(pe)), 1e5);
  const fs::path entryA = LookupDefinition(Scratch(), "lookup", pe, 1);
  const fs::path entryB = LookupDefinition(Scratch(), "lookup", pe, 2);
  const float scoreA = ExpectedPeScore(pe, entryA);
  const float scoreB = ExpectedPeScore(pe, entryB);
  EXPECT_EQ(scoreA, 0.5f);
  EXPECT_EQ(scoreB, 0.75f);
  ASSERT_NE(scoreA, scoreB);
  ASSERT_TRUE(LoadStatic(entryA).Success());

  std::vector<std::string> evaluations;
  std::vector<std::string> loads;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 5; ++i) {
      evaluations.push_back(UniqueName("e"));
      Send(EvaluateRequest("ML", evaluations.back(), pe.string()));
    }
    loads.push_back(UniqueName("l"));
    const fs::path base = round % 2 ? entryA : entryB;
    Send(LoadRequest("ML", loads.back(), base.string(), false));
  }
  for (const auto& g : loads) {
    auto note = WaitNote("CommandGUID", g);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->Success());
  }
  size_t a = 0, b = 0;
  for (const auto& g : evaluations) {
    auto note = WaitNote("CommandGUID", g);
    ASSERT_TRUE(note);
    ASSERT_TRUE(note->Success()) << note->text;
    const float s = static_cast<float>(note->Score());
    EXPECT_TRUE(s == scoreA || s == scoreB) << s;
    a += s == scoreA;
    b += s == scoreB;
  }
  EXPECT_EQ(a + b, evaluations.size());
}

// A slow static load holds only the static server's lock: script evaluations go on.
TEST_F(MlWorkerTest, StaticLoadDoesNotDelayScripts) {
  ASSERT_TRUE(LoadScript(Models() / "script").Success());
  const fs::path script = Scratch() / "during.js";
  WriteFile(script, "document.write('x');");
  // Decrypting a large file takes a while; what it decrypts to is no model.
  const fs::path slow = Scratch() / "slow";
  {
    std::ofstream out(slow.string() + ".onnx", std::ios::binary);
  }
  // Decrypting it takes about four times as long as sending what fills the queue.
  fs::resize_file(slow.string() + ".onnx", 384u << 20);
  const std::string loadGuid = UniqueName("slow");
  Send(LoadRequest("ML", loadGuid, slow.string(), true));
  // Give the load time to take the lock.
  Sleep(50);
  std::vector<std::string> scripts;
  for (int i = 0; i < 5; ++i) {
    scripts.push_back(UniqueName("during"));
    Send(EvaluateRequest("MLSCRIPTOBFUSCATION", scripts.back(), script.string()));
  }
  for (const auto& g : scripts) {
    auto note = WaitNote("CommandGUID", g);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->Success());
    EXPECT_EQ(CountNotes("CommandGUID", loadGuid), 0u) << "the load ended before the scripts were scored";
  }
  auto load = WaitNote("CommandGUID", loadGuid, 120000);
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->Success());
}

// Close with evaluations still queued: what was evaluated was answered once, the rest not, and
// the worker ends in order.
TEST_F(MlWorkerTest, CloseWithQueuedEvaluations) {
  ASSERT_TRUE(LoadStatic(Models() / "static").Success());
  // An overlay makes each evaluation scan 16 MiB: far longer than sending one request, so
  // Close comes while most are still queued, however the machine's load falls.
  const fs::path pe = WritePe("close.exe", 6);
  fs::resize_file(pe, fs::file_size(pe) + (16u << 20));
  std::vector<std::string> guids;
  for (int i = 0; i < 300; ++i) {
    guids.push_back(UniqueName("c"));
    Send(EvaluateRequest("ML", guids.back(), pe.string()));
  }
  Send(Command("PELLAM", "Close", ""));
  DWORD code = 0;
  ASSERT_TRUE(client->WaitForWorkerExit(60000, &code));
  EXPECT_EQ(code, 1u);
  size_t answered = 0;
  for (const auto& g : guids) {
    const size_t n = CountNotes("CommandGUID", g);
    EXPECT_LE(n, 1u);
    answered += n;
  }
  // Whatever was evaluated ran on the loaded model: shutdown unloads only after the workers left.
  for (const auto& m : client->Messages()) {
    if (IsNotification(m) && m.text.find("\"Evaluate\"") != std::string::npos) {
      EXPECT_NE(m.text.find("\"Success\":true"), std::string::npos) << m.text;
    }
  }
  EXPECT_LT(answered, guids.size()) << "Close came after every evaluation; nothing was left queued";
  auto lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[i] Ostrik exiting " + name);
  for (const auto& l : lines) EXPECT_EQ(l.find("failed to send"), std::string::npos) << l;
}

#ifndef _WIN32
// What each of the worker's threads has read so far.
std::map<pid_t, uint64_t> ReadsByThread(pid_t pid) {
  std::map<pid_t, uint64_t> reads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream io(task.path() / "io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") reads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = value;
  }
  return reads;
}

// The worker's thread that has read more than `bytes` since `before` (only an evaluation reads
// that much at once; what a thread read earlier, such as the name listings of a busy machine,
// does not count).
pid_t ThreadThatRead(pid_t pid, const std::map<pid_t, uint64_t>& before, uint64_t bytes) {
  for (const auto& [tid, read] : ReadsByThread(pid)) {
    const auto was = before.find(tid);
    if (read - (was == before.end() ? 0 : was->second) > bytes) return tid;
  }
  return 0;
}

// Shutdown waits 20 s for the evaluations in progress; one that takes longer still has its line
// in the log, after "Ostrik exiting". The evaluating thread alone is held (ptrace) from early in
// its read of a 512 MiB file until shutdown has logged its last line, so that the evaluation
// outlasts the wait whatever the load, and every other thread shuts down as it would.
TEST_F(MlWorkerTest, EvaluationThatOutlastsShutdownStillLogs) {
  ASSERT_TRUE(LoadStatic(Models() / "static").Success());
  const fs::path pe = WritePe("outlast.exe", 7);
  fs::resize_file(pe, fs::file_size(pe) + (512ull << 20));
  const pid_t pid = static_cast<pid_t>(client->WorkerPid());
  const std::string path = "[Path = " + pe.string() + " ]";
  auto logged = [&] {
    for (const auto& l : Log())
      if (l.find(path) != std::string::npos) return true;
    return false;
  };
  const std::map<pid_t, uint64_t> before = ReadsByThread(pid);
  Send(EvaluateRequest("ML", UniqueName("outlast"), pe.string()));
  pid_t evaluating = 0;
  ASSERT_TRUE(WaitUntil([&] { return (evaluating = ThreadThatRead(pid, before, 16u << 20)) != 0; },
                        std::chrono::seconds(30), std::chrono::milliseconds(0)));
  ASSERT_EQ(ptrace(PTRACE_SEIZE, evaluating, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, evaluating, nullptr, nullptr), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(waitpid(evaluating, &status, __WALL), evaluating);
  ASSERT_FALSE(logged()) << "the evaluation ended before its thread was held";
  Send(Command("PELLAM", "Close", ""));
  const std::string exiting = "[i] Ostrik exiting " + name;
  const bool shutDown = WaitUntil([&] { return LogHas(exiting); }, std::chrono::seconds(60));
  ASSERT_EQ(ptrace(PTRACE_DETACH, evaluating, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(shutDown) << "no \"" << exiting << "\" while the evaluation was held";
  DWORD code = 0;
  ASSERT_TRUE(client->WaitForWorkerExit(60000, &code));
  EXPECT_EQ(code, 1u);
  const auto lines = Log();
  const auto at = std::find(lines.begin(), lines.end(), exiting);
  ASSERT_NE(at, lines.end());
  // Its line (that it had no model: shutdown has unloaded it meanwhile) comes after.
  std::string tail;
  for (auto l = at; l != lines.end(); ++l) tail += "\n" + *l;
  EXPECT_NE(std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(path) != std::string::npos; }),
            lines.end())
      << "the evaluation's line was lost; the log after \"Ostrik exiting\":" << tail;
  std::error_code ignored;
  fs::remove(pe, ignored);
}
#endif

// Scores that are no finite number are failed evaluations; a notification stays valid JSON.
TEST_F(MlWorkerTest, NonFiniteScoresFail) {
  const fs::path pe = WritePe("nonfinite.exe", 8);
  ASSERT_LT(std::abs(Feature0(pe)), 1e5);
  for (int index = 0; index < 4; ++index) {
    ASSERT_TRUE(LoadStatic(LookupDefinition(Scratch(), "nonfinite", pe, index)).Success()) << index;
    Note note = EvaluatePe(pe);
    ASSERT_TRUE(note.json->IsObject()) << note.text;
    EXPECT_EQ(note.Success(), index == 3) << note.text;
    EXPECT_EQ(note.Has("Score"), index == 3) << note.text;
  }
  EXPECT_TRUE(LogHasPrefix("[e] [ML] Error evaluating [Path = " + Logged(pe) + " ][PUNQ = 0 ] in "));
}

// A full queue refuses at once: while a slow load holds the static server's lock, the PE
// workers wait inside their evaluations, the queue fills, and what does not fit is answered.
TEST_F(MlWorkerTest, FullQueueAnswersAtOnce) {
  const fs::path slow = Scratch() / "slowq";
  std::ofstream(slow.string() + ".onnx", std::ios::binary).close();
  // Decrypting it takes about four times as long as sending what fills the queue.
  fs::resize_file(slow.string() + ".onnx", 384u << 20);
  const fs::path pe = WritePe("queued.exe", 9);
  const std::string loadGuid = UniqueName("slowq");
  Send(LoadRequest("ML", loadGuid, slow.string(), true));
  Sleep(50);
  const std::string pad = ",\"Pad\":\"" + std::string(2u << 20, 'p') + "\"";
  std::vector<std::string> guids;
  for (int i = 0; i < 40; ++i) {
    guids.push_back(UniqueName("q"));
    Send(EvaluateRequest("ML", guids.back(), pe.string(), pad));
  }
  if (CountNotes("CommandGUID", loadGuid) != 0) GTEST_SKIP() << "machine too slow: the load ended before the queue filled";
  // 2 in the workers, 31 of about 2 MiB fit in 64 MiB; the rest is refused before the load ends.
  size_t refused = 0;
  for (size_t i = 34; i < guids.size(); ++i) {
    auto note = WaitNote("CommandGUID", guids[i]);
    ASSERT_TRUE(note) << i;
    EXPECT_FALSE(note->Success());
    EXPECT_FALSE(note->Has("Score"));
    ++refused;
  }
  ASSERT_TRUE(WaitNote("CommandGUID", loadGuid, 120000));
  // Refused while the load still ran, however late a loaded machine hands on the answers: the
  // worker logged the refusals before the load's end.
  const auto lines = Log();
  const auto full = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[e] OstrikStaticMlServer::CommandEvaluate evaluation queue full (", 0) == 0;
  });
  const auto loaded = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("[i] Loaded definitions ", 0) == 0; });
  ASSERT_NE(full, lines.end());
  EXPECT_LT(full, loaded) << "the load ended before the queue filled";
  // The load failed: what was queued is answered, without a score, and exactly once.
  for (const auto& g : guids) {
    auto note = WaitNote("CommandGUID", g);
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->Success());
  }
  Sleep(200);
  for (const auto& g : guids) EXPECT_EQ(CountNotes("CommandGUID", g), 1u);
  EXPECT_GT(refused, 0u);
}

#ifndef _WIN32
// A FIFO that no one writes to, named as a PE file, fails at once like a missing file and does
// not hold up the PE workers.
TEST_F(MlWorkerTest, PeFifoFailsAtOnce) {
  const fs::path fifo = Scratch() / "fifo.exe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string guid = UniqueName("pfifo");
  Send(EvaluateRequest("ML", guid, fifo.string()));
  auto note = WaitNote("CommandGUID", guid, 10000);
  ASSERT_TRUE(note) << "the PE worker blocked on the FIFO";
  EXPECT_FALSE(note->Success());
  EXPECT_TRUE(EvaluatePe(WritePe("afterfifo.exe", 10)).json->IsObject());
}
#endif

// The PE extractor's own lines reach the worker's log, as data.
TEST_F(MlWorkerTest, ExtractorLinesReachTheLog) {
  const fs::path odd = Scratch() / "100%s%n.exe";
  std::string damaged = MakePe(7);
  damaged.resize(300);
  WriteFile(odd, damaged);
  Note note = EvaluatePe(odd);
  EXPECT_FALSE(note.Has("Score"));
  bool sawExtractorLine = false;
  for (const auto& l : Log())
    if (l.find("100%s%n.exe") != std::string::npos && l.rfind("[e] Abandon", 0) != 0) sawExtractorLine = true;
  EXPECT_TRUE(sawExtractorLine);
}

}  // namespace
