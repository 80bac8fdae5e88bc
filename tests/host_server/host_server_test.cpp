// Process-level tests: the real worker binary, driven over the real bus by the test host.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/mailslot.h"
#include "bus/vessik.h"
#include "platform/text.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;

namespace {

// The OSTRIK_TEST_WORKER environment variable picks the worker binary when it is set and not
// empty; otherwise the path fixed at build time in OSTRIK_WORKER_PATH is used.
std::wstring WorkerPath() {
  const char* over = std::getenv("OSTRIK_TEST_WORKER");
  return platform::ToWide(over && *over ? over : OSTRIK_WORKER_PATH);
}

// The process id keeps names apart across test processes, and the atomic counter keeps them apart
// within one. For example, tag "w" in process 4120 gives "hsw4120x1" on the first call. The result
// names both the host endpoint and the log file.
std::string UniqueName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("hs") + tag + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter);
}

std::string TempDir() {
  // TMPDIR wins when set and not empty; otherwise "/tmp" is used.
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// The text of every log line after its time stamp.
std::vector<std::string> ReadLogLines(const std::string& path) {
  // A missing file leaves the stream empty, so the result is an empty vector rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // rfind at position 0 is a prefix test: a leading UTF-8 byte-order mark is dropped.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A final line without CR LF is still taken. pos then jumps past the end, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Only the first " | " splits off the stamp, so later " | " in the text stays. Lines without
    // it are skipped.
    size_t bar = line.find(" | ");
    if (bar != std::string::npos) lines.push_back(line.substr(bar + 3));
    pos = end + 2;
  }
  return lines;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& wanted) {
  size_t n = 0;
  // Only exact, whole-line matches are counted.
  for (const auto& l : lines) n += (l == wanted);
  return n;
}

std::string Json(const std::string& request, const std::string& cls, const std::string& id) {
  // Values go in verbatim with no escaping. Backslash sequences a caller writes (as in
  // OutsideTextCannotForgeLogLines) therefore reach the worker as JSON escapes. For example,
  // ("Command","MLD","ping") gives {"request":"Command","class":"MLD","id":"ping"}.
  return "{\"request\":\"" + request + "\",\"class\":\"" + cls + "\",\"id\":\"" + id + "\"}";
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWorker(); }

  // The order matters: any stale log is removed, then the host endpoint is opened before the
  // worker starts, so the worker's startup notification has somewhere to go. A failed ASSERT here
  // ends StartWorker only, and gtest then skips the test body because SetUp had a fatal failure.
  void StartWorker() {
    name = UniqueName("w");
    logPath = TempDir() + "/" + name + ".log";
    std::remove(logPath.c_str());
    client = std::make_unique<HostClient>(platform::ToWide(name));
    // Open returns 0 on success.
    ASSERT_EQ(client->Open(), 0u);
    WorkerOptions options;
    options.path = WorkerPath();
    options.logPath = platform::ToWide(logPath);
    ASSERT_TRUE(client->StartWorker(options));
    ASSERT_TRUE(client->WaitForInitialization(30000, &pid)) << "no InitializationComplete";
  }

  // A worker still running at the end is asked to close with an encrypted Close, since a plain one
  // is refused. It gets 20 s to exit and is then killed. The client goes before the log is
  // removed.
  void TearDown() override {
    if (client && client->HasWorker()) {
      DWORD code = 0;
      // A zero timeout only checks whether the worker has already exited.
      if (!client->WaitForWorkerExit(0, &code)) {
        client->SendCommand(Json("Command", "PELLAM", "Close"), true, false);
        if (!client->WaitForWorkerExit(20000, &code)) client->KillWorker();
      }
    }
    client.reset();
    std::remove(logPath.c_str());
  }

  // The whole file is re-read on each call, so every result reflects the log as it is now.
  std::vector<std::string> Log() { return ReadLogLines(logPath); }

  bool WaitForLogLine(const std::string& wanted, DWORD timeoutMs = 5000) {
    ULONGLONG start = GetTickCount64();
    // The do-while checks at least once even with a zero timeout, then polls every 20 ms.
    do {
      if (CountLines(Log(), wanted) > 0) return true;
      Sleep(20);
    } while (GetTickCount64() - start < timeoutMs);
    return false;
  }

  // Sends and returns the reply text, or "<none>" when no reply came.
  std::string Ask(const std::string& json, bool encrypted = true, DWORD timeoutMs = 5000) {
    uint64_t id = 0;
    EXPECT_EQ(client->SendCommand(json, encrypted, true, &id), 0u);
    auto reply = client->WaitForReply(id, timeoutMs);
    return reply ? *reply : "<none>";
  }

  // A request that is answered proves the worker alive and everything before it handled
  // as far as its log line (each request logs before it replies).
  void ExpectResponsive() { EXPECT_EQ(Ask(Json("Command", "MLD", "ping")), "{ \"error\":0 }"); }

  std::string name;
  std::string logPath;
  std::unique_ptr<HostClient> client;
  // Filled by WaitForInitialization with the pid the worker reported.
  uint32_t pid = 0;
};

TEST_F(WorkerTest, StartupNotificationCarriesPidAsNumber) {
  EXPECT_EQ(pid, client->WorkerPid());
  // The startup notification is the only message that is not a reply. A zero timeout works because
  // WaitForInitialization has already seen it arrive.
  auto init = client->WaitFor([](const ReceivedMessage& m) { return !m.reply; }, 0);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->encrypted);
  EXPECT_EQ(init->text, "{\"request\":\"Notification\",\"class\":\"PELLAM\",\"id\":\"InitializationComplete\","
                        "\"OstrikPID\":" + std::to_string(pid) + "}");
  // The payload size counts the terminating NUL, so it is one more than the text length.
  EXPECT_EQ(init->payloadSize, init->text.size() + 1);  // sent with its NUL
}

TEST_F(WorkerTest, CloseObeyedOnlyWhenEncrypted) {
  // Plain: refused with 57, not logged, the worker keeps running.
  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close"), false), "{ \"error\":57 }");
  // Getting an answer proves the worker handled the refused Close. The 300 ms exit wait that
  // follows then shows it did not leave.
  ExpectResponsive();
  DWORD code = 0;
  EXPECT_FALSE(client->WaitForWorkerExit(300, &code));
  EXPECT_EQ(CountLines(Log(), "[i] Received stop command."), 0u);

  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close")), "{ \"error\":0 }");
  ASSERT_TRUE(client->WaitForWorkerExit(20000, &code));
  // Exit code 1 is what the worker returns after an obeyed Close here.
  EXPECT_EQ(code, 1u);
  auto lines = Log();
  EXPECT_EQ(CountLines(lines, "[i] Received stop command."), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[i] Ostrik exiting " + name);
}

// One routing case: the request sent, the reply text it must get, and the log line it must leave.
struct RoutingCase {
  const char* label;
  std::string json;
  std::string reply;    // expected reply text
  std::string logLine;  // expected line, empty: none that mentions the request
};

TEST_F(WorkerTest, RoutingTable) {
  // Class and id are matched case-sensitively, so "ml" and "close" are unknown. MLD takes any id
  // without logging. Members other than the three are ignored. With a duplicate key, the first
  // value counts, so the request routes to MLD rather than "Dup".
  const std::vector<RoutingCase> cases = {
      {"notification request", Json("Notification", "ML", "Evaluate"), "{ \"error\":4320 }",
       "[!] OnReceive( OstrikServer ) = Unknown request ( Notification )"},
      {"class case", Json("Command", "ml", "Evaluate"), "{ \"error\":0 }", "[!] OnReceive( ml ) = Unknown class"},
      {"unknown class", Json("Command", "Other", "x"), "{ \"error\":0 }", "[!] OnReceive( Other ) = Unknown class"},
      {"close case", Json("Command", "PELLAM", "close"), "{ \"error\":0 }",
       "[!] OstrikServer::MainNotificationCallback ( close ) = Unknown message"},
      {"ML unknown id", Json("Command", "ML", "evaluate"), "{ \"error\":0 }",
       "[!] OstrikStaticMlServer::MainNotificationCallback ( evaluate ) = Unknown message"},
      {"script unknown id", Json("Command", "MLSCRIPTOBFUSCATION", "PEFeaturesToJson"), "{ \"error\":0 }",
       "[!] OstrikScriptObfuscationMlServer::MainNotificationCallback ( PEFeaturesToJson ) = Unknown message"},
      {"MLD", Json("Command", "MLD", "Anything"), "{ \"error\":0 }", ""},
      {"extra members", "{\"request\":\"Command\",\"x\":[1,{}],\"class\":\"MLD\",\"id\":\"y\",\"z\":null}",
       "{ \"error\":0 }", ""},
      {"first occurrence counts", "{\"request\":\"Command\",\"class\":\"MLD\",\"class\":\"Dup\",\"id\":\"y\"}",
       "{ \"error\":0 }", ""},
      {"empty values", Json("Command", "", ""), "{ \"error\":0 }", "[!] OnReceive(  ) = Unknown class"},
  };
  for (const auto& c : cases) {
    // Ask waits for each reply before the next case is sent, so the cases reach the worker one at
    // a time.
    EXPECT_EQ(Ask(c.json), c.reply) << c.label;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(WaitForLogLine(c.logLine)) << c.label;
    }
  }
  auto lines = Log();
  for (const auto& c : cases) {
    if (c.logLine.empty()) {
      // Whatever case this is, every log line is searched for "Dup" and "Anything". These words
      // come from the two silent MLD cases.
      for (const auto& l : lines) EXPECT_EQ(l.find("Dup"), std::string::npos) << l;
      for (const auto& l : lines) EXPECT_EQ(l.find("Anything"), std::string::npos) << l;
    } else {
      // Exactly one line per case: a request must not be logged twice.
      EXPECT_EQ(CountLines(lines, c.logLine), 1u) << c.label;
    }
  }
}

TEST_F(WorkerTest, KnownIdsAreAcceptedSilently) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"ML", "Evaluate"}, {"ML", "PEFeaturesToJson"}, {"ML", "DefinitionLoad"},
      {"MLSCRIPTOBFUSCATION", "Evaluate"}, {"MLSCRIPTOBFUSCATION", "DefinitionLoad"}};
  for (const auto& [cls, id] : known) EXPECT_EQ(Ask(Json("Command", cls, id)), "{ \"error\":0 }") << cls << id;
  // No log line may contain "Unknown" after these known class and id pairs.
  for (const auto& l : Log()) EXPECT_EQ(l.find("Unknown"), std::string::npos) << l;
}

// Size of the plain message that BuildMessage makes for m: what the worker sees after decryption.
uint32_t PlainSize(RawMessage m) {
  // m is a copy, so clearing encrypted only sizes the plain form the worker sees after decryption,
  // which is what it logs as Size.
  m.encrypted = false;
  return static_cast<uint32_t>(BuildMessage(m).size());
}

TEST_F(WorkerTest, MalformedRequestsAreLoggedAndNotAnswered) {
  struct Case {
    const char* label;
    RawMessage message;
    std::string logLine;  // "%SIZE%" and "%DATASIZE%" are filled in
  };
  // Each request carries a reply-to name and a fresh message id. A missing reply then comes from
  // the worker, and WaitForReply can look the id up.
  auto request = [&](std::string payload) {
    RawMessage m;
    m.payload = std::move(payload);
    m.replyTo = client->HostNameNarrow();
    m.messageId = client->NextMessageId();
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"array", request(TextPayload("[1,2]")), "[!] OnReceive( [1,2] ) = Invalid schema"});
  cases.push_back({"no id", request(TextPayload("{\"request\":\"Command\",\"class\":\"MLD\"}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":\"MLD\"} ) = Invalid schema"});
  cases.push_back({"numeric id", request(TextPayload("{\"request\":\"Command\",\"class\":\"MLD\",\"id\":5}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":\"MLD\",\"id\":5} ) = Invalid schema"});
  // Trailing text after a valid object and an empty text each give their own parse error code in
  // the log, 2 and 1.
  cases.push_back({"trailing text", request(TextPayload(Json("Command", "MLD", "t") + " x")),
                   "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%] " + Json("Command", "MLD", "t") +
                       " x ) = (ParseErrorCode)2"});
  cases.push_back({"empty text", request(TextPayload("")),
                   "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%]  ) = (ParseErrorCode)1"});
  // Unlike the other cases, the payload does not go through TextPayload, which yields the worker's
  // "not NULL terminated" line.
  cases.push_back({"no terminator", request(Json("Command", "MLD", "t")),
                   "[!] OnReceive( Size:%SIZE%, DataSize:%DATASIZE% ) = JSON not NULL terminated"});
  {
    RawMessage m = request(TextPayload(Json("Command", "MLD", "t")));
    // A valid payload with a declared size of zero is a framework error, logged with the message
    // size only.
    m.payloadSize = 0;
    cases.push_back({"size zero", m, "[!] OnReceive( Size:%SIZE% ) = Framework error"});
  }
  {
    // No reply-to, no sender name and no payload, with a plain size of 64: the message is the bare
    // header. The flood test counts the same line.
    RawMessage m = request("");
    m.replyTo.reset();
    m.senderName.clear();
    m.plainSize = 64;
    m.payloadOffset = 0;
    m.payloadSize = 0;
    cases.push_back({"header only", m, "[!] OnReceive( Size:64 ) = Framework error"});
  }
  {
    RawMessage m = request(TextPayload(Json("Command", "MLD", "t")));
    m.payloadOffset = 0;
    m.payloadSize = 2;
    cases.push_back({"offset 0 with size 2", m, "[!] OnReceive( Size:%SIZE% ) = Framework error"});
  }
  {
    // A payload offset inside the header is still inside the message: byte 59 is a zero.
    RawMessage m = request(TextPayload(Json("Command", "MLD", "t")));
    // Offset 59 with size 1 points at a zero byte in the header, so the text is empty and logs
    // like the empty-text case.
    m.payloadOffset = 59;
    m.payloadSize = 1;
    cases.push_back({"offset inside the header", m,
                     "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%]  ) = (ParseErrorCode)1"});
  }
  for (auto& c : cases) {
    std::string line = c.logLine;
    auto fill = [&](const std::string& key, uint32_t value) {
      size_t at = line.find(key);
      // Only the first occurrence of a key is replaced; each template holds each key at most once.
      if (at != std::string::npos) line.replace(at, key.size(), std::to_string(value));
    };
    fill("%SIZE%", PlainSize(c.message));
    // The declared payload size wins when set; otherwise the real payload length is used.
    fill("%DATASIZE%", c.message.payloadSize ? *c.message.payloadSize : static_cast<uint32_t>(c.message.payload.size()));
    c.logLine = line;
    ASSERT_EQ(client->SendRaw(c.message), 0u) << c.label;
    EXPECT_TRUE(WaitForLogLine(c.logLine)) << c.label << ": " << c.logLine;
  }
  // The ping answer shows that every raw message before it was handled. The 200 ms pause gives any
  // stray reply time to arrive before each id is checked with a zero wait.
  ExpectResponsive();
  Sleep(200);
  for (const auto& c : cases) {
    EXPECT_FALSE(client->WaitForReply(c.message.messageId, 0)) << c.label;
  }
}

TEST_F(WorkerTest, InnerNulEndsThePayloadText) {
  RawMessage m;
  // The payload carries its own trailing NUL, so TextPayload is not used. The text ends at the
  // first NUL: class "Inner" is read and "garbage" never parsed.
  m.payload = Json("Command", "Inner", "x") + std::string(1, '\0') + "garbage" + std::string(1, '\0');
  m.replyTo = client->HostNameNarrow();
  m.messageId = client->NextMessageId();
  ASSERT_EQ(client->SendRaw(m), 0u);
  auto reply = client->WaitForReply(m.messageId, 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{ \"error\":0 }");
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( Inner ) = Unknown class"));
}

TEST_F(WorkerTest, NoReplyWithoutReplyTo) {
  // Neither send asks for a reply. The plain Close must also be refused silently, which the ping
  // answer later confirms.
  ASSERT_EQ(client->SendCommand(Json("Notification", "X", "y"), true, false), 0u);
  ASSERT_EQ(client->SendCommand(Json("Command", "PELLAM", "Close"), false, false), 0u);
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( OstrikServer ) = Unknown request ( Notification )"));
  ExpectResponsive();
  Sleep(200);
  size_t replies = 0;
  // reply is a bool, so the sum counts replies.
  for (const auto& m : client->Messages()) replies += m.reply;
  EXPECT_EQ(replies, 1u);  // the ping's
}

TEST_F(WorkerTest, OutsideTextCannotForgeLogLines) {
  // The escapes decode to CR, LF and BEL inside the class. The log shows them as \r\n and \x07, so
  // no new line beginning "[i] forged" can appear.
  EXPECT_EQ(Ask(Json("Command", "a\\r\\n[i] forged\\u0007", "x")), "{ \"error\":0 }");
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( a\\r\\n[i] forged\\x07 ) = Unknown class"));
  RawMessage m;
  // Raw newlines in an invalid payload are logged as \n too. m has no reply-to, so no reply is
  // expected.
  m.payload = TextPayload("[\n\"[i] forged too\"\n]");
  ASSERT_EQ(client->SendRaw(m), 0u);
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( [\\n\"[i] forged too\"\\n] ) = Invalid schema"));
  // A long payload is cut to its first 4096 bytes in the log.
  std::string big = "[\"" + std::string(10000, 'b') + "\"]";
  m.payload = TextPayload(big);
  ASSERT_EQ(client->SendRaw(m), 0u);
  // Only the first 4096 bytes are logged, followed by "...".
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( " + big.substr(0, 4096) + "... ) = Invalid schema"));
  // rfind at 0 tests for the prefix: no line may start with the forged text.
  for (const auto& l : Log()) EXPECT_NE(l.rfind("[i] forged", 0), 0u) << l;
}

TEST_F(WorkerTest, ManyRequestsAtOnce) {
  std::vector<uint64_t> ids(300);
  // All 300 requests go out before any reply is awaited, so the worker holds them all at once.
  for (auto& id : ids) ASSERT_EQ(client->SendCommand(Json("Command", "MLD", "many"), true, true, &id), 0u);
  for (uint64_t id : ids) {
    auto reply = client->WaitForReply(id, 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "{ \"error\":0 }");
  }
}

// Two ostrik-host processes flood the worker with a mix of good and broken requests.
TEST_F(WorkerTest, FloodFromTwoSenders) {
  const int perSender = 5000;
  std::vector<HANDLE> processes;
  for (int i = 0; i < 2; ++i) {
    // Each tool instance gets its own endpoint name (name + "f0", "f1") and sends to the worker's
    // name.
    std::wstring cmd = L"\"" + platform::ToWide(OSTRIK_HOST_TOOL) + L"\" --name " + platform::ToWide(name) +
                       L"f" + std::to_wstring(i) + L" --to " + platform::ToWide(name) + L" --quiet --flood " +
                       std::to_wstring(perSender);
    // CreateProcessW may write into its command line, so it gets a writable NUL-terminated copy.
    std::vector<wchar_t> buffer(cmd.begin(), cmd.end());
    buffer.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring app = platform::ToWide(OSTRIK_HOST_TOOL);
    ASSERT_TRUE(CreateProcessW(app.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    // Only the process handle is kept, to wait on and read the exit code.
    CloseHandle(info.hThread);
    processes.push_back(info.hProcess);
  }
  for (HANDLE p : processes) {
    ASSERT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    // The 99 start value makes a failed GetExitCodeProcess show up as a mismatch.
    DWORD code = 99;
    GetExitCodeProcess(p, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(p);
  }
  ExpectResponsive();
  // Every kind of damage was logged by the flood (one in eight requests each).
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( [1,2,3] ) = Invalid schema", 20000));
  // The log can trail the replies, so counting is polled for up to 20 s. With one request in eight
  // of each kind from two senders of 5000, the target is 2 × 5000 / 8 = 1250.
  ULONGLONG start = GetTickCount64();
  size_t schema = 0;
  do {
    schema = CountLines(Log(), "[!] OnReceive( [1,2,3] ) = Invalid schema");
    if (schema == 2 * perSender / 8) break;
    Sleep(100);
  } while (GetTickCount64() - start < 20000);
  EXPECT_EQ(schema, static_cast<size_t>(2 * perSender / 8));
  EXPECT_EQ(CountLines(Log(), "[!] OnReceive( Size:64 ) = Framework error"), static_cast<size_t>(2 * perSender / 8));

  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close")), "{ \"error\":0 }");
  DWORD code = 0;
  ASSERT_TRUE(client->WaitForWorkerExit(30000, &code));
  EXPECT_EQ(code, 1u);
  // The exit line must be the last one, after everything the flood caused.
  EXPECT_EQ(Log().back(), "[i] Ostrik exiting " + name);
}

// Close arrives while requests are still coming in and being handled.
TEST(WorkerShutdown, UnderLoadRepeatedly) {
  // Ten rounds with Close sent after 30 + 20 × round ms, from 30 to 210 ms, hit the load at
  // different points.
  for (int round = 0; round < 10; ++round) {
    std::string name = UniqueName("s");
    std::string logPath = TempDir() + "/" + name + ".log";
    HostClient client(platform::ToWide(name));
    ASSERT_EQ(client.Open(), 0u);
    WorkerOptions options;
    options.path = WorkerPath();
    options.logPath = platform::ToWide(logPath);
    ASSERT_TRUE(client.StartWorker(options));
    ASSERT_TRUE(client.WaitForInitialization(30000));
    std::atomic<bool> stop{false};
    // One attempt per send: once the worker is gone the load ends at once.
    client.SetOpenTimeout(0);
    std::thread load([&] {
      int i = 0;
      while (!stop) {
        // Odd i sends an unknown class and even i sends "[0]", an invalid schema. Every third send
        // asks for a reply.
        client.SendCommand(i % 2 ? Json("Command", "Nope", "x") : "[0]", true, i % 3 == 0);
        ++i;
      }
    });
    Sleep(30 + 20 * round);
    client.SendCommand(Json("Command", "PELLAM", "Close"), true, false);
    DWORD code = 0;
    bool ended = client.WaitForWorkerExit(30000, &code);
    // The load stops and joins before the ASSERTs, so a failed round never leaves the thread
    // running against a destroyed client.
    stop = true;
    load.join();
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_EQ(code, 1u) << "round " << round;
    auto lines = ReadLogLines(logPath);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[i] Ostrik exiting " + name) << "round " << round;
    std::remove(logPath.c_str());
  }
}

TEST(WorkerStartup, NotificationWaitsForLateHost) {
  std::string name = UniqueName("l");
  std::string logPath = TempDir() + "/" + name + ".log";
  HostClient client(platform::ToWide(name));
  WorkerOptions options;
  options.path = WorkerPath();
  options.logPath = platform::ToWide(logPath);
  ASSERT_TRUE(client.StartWorker(options));
  // The host endpoint appears well inside the worker's connect window.
  Sleep(1500);
  ASSERT_EQ(client.Open(), 0u);
  uint32_t pid = 0;
  ASSERT_TRUE(client.WaitForInitialization(15000, &pid));
  EXPECT_EQ(pid, client.WorkerPid());
  ASSERT_EQ(client.SendCommand(Json("Command", "PELLAM", "Close"), true, false), 0u);
  DWORD code = 0;
  ASSERT_TRUE(client.WaitForWorkerExit(20000, &code));
  EXPECT_EQ(code, 1u);
  std::remove(logPath.c_str());
}

TEST(WorkerStartup, EndpointTakenEndsWithError) {
  std::string name = UniqueName("t");
  std::string logPath = TempDir() + "/" + name + ".log";
  HostClient client(platform::ToWide(name));
  ASSERT_EQ(client.Open(), 0u);
  // Someone already owns the worker's endpoint.
  wchar_t path[ObMaxEndpointName];
  // The squatter creates a mailslot at the worker's expanded endpoint path before the worker
  // starts. A result of 0 is success.
  ExpandMailslotName(client.WorkerEndpoint().c_str(), path);
  ObMailslot squatter;
  ASSERT_EQ(squatter.Create(path, nullptr, nullptr, nullptr, 0, 0, nullptr), 0u);
  WorkerOptions options;
  options.path = WorkerPath();
  options.logPath = platform::ToWide(logPath);
  ASSERT_TRUE(client.StartWorker(options));
  DWORD code = 0;
  ASSERT_TRUE(client.WaitForWorkerExit(30000, &code));
  EXPECT_EQ(code, 1u);
  // A worker that cannot take its endpoint sends nothing to the host.
  EXPECT_TRUE(client.Messages().empty());
  auto lines = ReadLogLines(logPath);
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "[e] Failed to initialize in ";
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  // The failure line ends with the time taken in seconds.
  EXPECT_EQ(lines.back().substr(lines.back().size() - 4), " sec");
  // The squatter closes only after the worker has exited, so it holds the endpoint for the
  // worker's whole attempt.
  squatter.Close();
  std::remove(logPath.c_str());
}

}  // namespace
