// Process-level tests: the real worker binary, driven over the real bus by the test host.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bus/mailslot.h"
#include "bus/vessik.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;

namespace {

std::string Json(const std::string& request, const std::string& cls, const std::string& id) {
  return "{\"request\":\"" + request + "\",\"class\":\"" + cls + "\",\"id\":\"" + id + "\"}";
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = std::make_unique<TestWorker>("hsw");
    client = worker->client.get();
    name = worker->name;
    logPath = worker->logPath;
    ASSERT_TRUE(worker->Start()) << worker->startError;
    pid = worker->pid;
  }

  void TearDown() override { worker.reset(); }

  std::vector<std::string> Log() { return worker->Log(); }

  bool WaitForLogLine(const std::string& wanted, DWORD timeoutMs = 5000) {
    return worker->WaitForLogLine(wanted, timeoutMs);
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

  std::unique_ptr<TestWorker> worker;
  HostClient* client = nullptr;
  std::string name;
  std::string logPath;
  uint32_t pid = 0;
};

TEST_F(WorkerTest, StartupNotificationCarriesPidAsNumber) {
  EXPECT_EQ(pid, client->WorkerPid());
  auto init = client->WaitFor([](const ReceivedMessage& m) { return !m.reply; }, 0);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->encrypted);
  EXPECT_EQ(init->text, "{\"request\":\"Notification\",\"class\":\"PELLAM\",\"id\":\"InitializationComplete\","
                        "\"OstrikPID\":" + std::to_string(pid) + "}");
  EXPECT_EQ(init->payloadSize, init->text.size() + 1);  // sent with its NUL
}

TEST_F(WorkerTest, CloseObeyedOnlyWhenEncrypted) {
  // Plain: refused with kReplyNotEncrypted, not logged, the worker keeps running.
  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close"), false), "{ \"error\":57 }");
  ExpectResponsive();
  DWORD code = 0;
  EXPECT_FALSE(client->WaitForWorkerExit(300, &code));
  EXPECT_EQ(CountLines(Log(), "[i] Received stop command."), 0u);

  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close")), "{ \"error\":0 }");
  ASSERT_TRUE(client->WaitForWorkerExit(20000, &code));
  EXPECT_EQ(code, 1u);
  auto lines = Log();
  EXPECT_EQ(CountLines(lines, "[i] Received stop command."), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[i] Ostrik exiting " + name);
}

struct RoutingCase {
  const char* label;
  std::string json;
  std::string reply;    // expected reply text
  std::string logLine;  // expected line, empty: none that mentions the request
};

TEST_F(WorkerTest, RoutingTable) {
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
    EXPECT_EQ(Ask(c.json), c.reply) << c.label;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(WaitForLogLine(c.logLine)) << c.label;
    }
  }
  auto lines = Log();
  for (const auto& c : cases) {
    if (c.logLine.empty()) {
      for (const auto& l : lines) EXPECT_EQ(l.find("Dup"), std::string::npos) << l;
      for (const auto& l : lines) EXPECT_EQ(l.find("Anything"), std::string::npos) << l;
    } else {
      EXPECT_EQ(CountLines(lines, c.logLine), 1u) << c.label;
    }
  }
}

TEST_F(WorkerTest, KnownIdsAreAcceptedSilently) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"ML", "Evaluate"}, {"ML", "PEFeaturesToJson"}, {"ML", "DefinitionLoad"},
      {"MLSCRIPTOBFUSCATION", "Evaluate"}, {"MLSCRIPTOBFUSCATION", "DefinitionLoad"}};
  for (const auto& [cls, id] : known) EXPECT_EQ(Ask(Json("Command", cls, id)), "{ \"error\":0 }") << cls << id;
  for (const auto& l : Log()) EXPECT_EQ(l.find("Unknown"), std::string::npos) << l;
}

// Size of the plain message that BuildMessage makes for m: what the worker sees after decryption.
uint32_t PlainSize(RawMessage m) {
  m.encrypted = false;
  return static_cast<uint32_t>(BuildMessage(m).size());
}

TEST_F(WorkerTest, MalformedRequestsAreLoggedAndNotAnswered) {
  struct Case {
    const char* label;
    RawMessage message;
    std::string logLine;  // "%SIZE%" and "%DATASIZE%" are filled in
  };
  auto request = [&](std::string payload) {
    RawMessage m;
    m.payload = std::move(payload);
    m.replyTo = client->ReplyToName();
    m.messageId = client->NextMessageId();
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"array", request(TextPayload("[1,2]")), "[!] OnReceive( [1,2] ) = Invalid schema"});
  cases.push_back({"no id", request(TextPayload("{\"request\":\"Command\",\"class\":\"MLD\"}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":\"MLD\"} ) = Invalid schema"});
  cases.push_back({"numeric id", request(TextPayload("{\"request\":\"Command\",\"class\":\"MLD\",\"id\":5}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":\"MLD\",\"id\":5} ) = Invalid schema"});
  cases.push_back({"trailing text", request(TextPayload(Json("Command", "MLD", "t") + " x")),
                   "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%] " + Json("Command", "MLD", "t") +
                       " x ) = (ParseErrorCode)2"});
  cases.push_back({"empty text", request(TextPayload("")),
                   "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%]  ) = (ParseErrorCode)1"});
  cases.push_back({"no terminator", request(Json("Command", "MLD", "t")),
                   "[!] OnReceive( Size:%SIZE%, DataSize:%DATASIZE% ) = JSON not NULL terminated"});
  {
    RawMessage m = request(TextPayload(Json("Command", "MLD", "t")));
    m.payloadSize = 0;
    cases.push_back({"size zero", m, "[!] OnReceive( Size:%SIZE% ) = Framework error"});
  }
  {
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
    m.payloadOffset = 59;
    m.payloadSize = 1;
    cases.push_back({"offset inside the header", m,
                     "[!] OnReceive( Size:%SIZE%, Data:[%DATASIZE%]  ) = (ParseErrorCode)1"});
  }
  for (auto& c : cases) {
    std::string line = c.logLine;
    auto fill = [&](const std::string& key, uint32_t value) {
      size_t at = line.find(key);
      if (at != std::string::npos) line.replace(at, key.size(), std::to_string(value));
    };
    fill("%SIZE%", PlainSize(c.message));
    fill("%DATASIZE%", c.message.payloadSize ? *c.message.payloadSize : static_cast<uint32_t>(c.message.payload.size()));
    c.logLine = line;
    ASSERT_EQ(client->SendRaw(c.message), 0u) << c.label;
    EXPECT_TRUE(WaitForLogLine(c.logLine)) << c.label << ": " << c.logLine;
  }
  ExpectResponsive();
  Sleep(200);
  for (const auto& c : cases) {
    EXPECT_FALSE(client->WaitForReply(c.message.messageId, 0)) << c.label;
  }
}

TEST_F(WorkerTest, InnerNulEndsThePayloadText) {
  RawMessage m;
  m.payload = Json("Command", "Inner", "x") + std::string(1, '\0') + "garbage" + std::string(1, '\0');
  m.replyTo = client->ReplyToName();
  m.messageId = client->NextMessageId();
  ASSERT_EQ(client->SendRaw(m), 0u);
  auto reply = client->WaitForReply(m.messageId, 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{ \"error\":0 }");
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( Inner ) = Unknown class"));
}

TEST_F(WorkerTest, NoReplyWithoutReplyTo) {
  ASSERT_EQ(client->SendCommand(Json("Notification", "X", "y"), true, false), 0u);
  ASSERT_EQ(client->SendCommand(Json("Command", "PELLAM", "Close"), false, false), 0u);
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( OstrikServer ) = Unknown request ( Notification )"));
  ExpectResponsive();
  Sleep(200);
  size_t replies = 0;
  for (const auto& m : client->Messages()) replies += m.reply;
  EXPECT_EQ(replies, 1u);  // the ping's
}

TEST_F(WorkerTest, OutsideTextCannotForgeLogLines) {
  EXPECT_EQ(Ask(Json("Command", "a\\r\\n[i] forged\\u0007", "x")), "{ \"error\":0 }");
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( a\\r\\n[i] forged\\x07 ) = Unknown class"));
  RawMessage m;
  m.payload = TextPayload("[\n\"[i] forged too\"\n]");
  ASSERT_EQ(client->SendRaw(m), 0u);
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( [\\n\"[i] forged too\"\\n] ) = Invalid schema"));
  // A long payload is cut to its first 4096 bytes in the log.
  std::string big = "[\"" + std::string(10000, 'b') + "\"]";
  m.payload = TextPayload(big);
  ASSERT_EQ(client->SendRaw(m), 0u);
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( " + big.substr(0, 4096) + "... ) = Invalid schema"));
  for (const auto& l : Log()) EXPECT_NE(l.rfind("[i] forged", 0), 0u) << l;
}

TEST_F(WorkerTest, ManyRequestsAtOnce) {
  std::vector<uint64_t> ids(300);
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
  std::vector<ChildProcess> senders(2);
  ChildOptions options;
  options.captureOutput = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(senders[i].Start({OSTRIK_HOST_TOOL, "--name", name + "f" + std::to_string(i), "--to", name, "--quiet",
                                  "--flood", std::to_string(perSender)},
                                 options));
  }
  for (ChildProcess& sender : senders) {
    const std::optional<int> status = sender.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "a sender still runs";
    EXPECT_EQ(ExitCode(status), 0);
  }
  // The senders end long before an instrumented worker is through with the flood.
  EXPECT_EQ(Ask(Json("Command", "MLD", "ping"), true, 30000), "{ \"error\":0 }");
  // Every kind of damage was logged by the flood (one in eight requests each).
  EXPECT_TRUE(WaitForLogLine("[!] OnReceive( [1,2,3] ) = Invalid schema", 20000));
  size_t schema = 0;
  WaitUntil(
      [&] {
        schema = CountLines(Log(), "[!] OnReceive( [1,2,3] ) = Invalid schema");
        return schema == 2 * perSender / 8;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  EXPECT_EQ(schema, static_cast<size_t>(2 * perSender / 8));
  EXPECT_EQ(CountLines(Log(), "[!] OnReceive( Size:64 ) = Framework error"), static_cast<size_t>(2 * perSender / 8));

  EXPECT_EQ(Ask(Json("Command", "PELLAM", "Close")), "{ \"error\":0 }");
  DWORD code = 0;
  ASSERT_TRUE(client->WaitForWorkerExit(30000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(Log().back(), "[i] Ostrik exiting " + name);
}

// Close arrives while requests are still coming in and being handled.
TEST(WorkerShutdown, UnderLoadRepeatedly) {
  for (int round = 0; round < 10; ++round) {
    TestWorker worker("hss");
    HostClient& client = *worker.client;
    const std::string& name = worker.name;
    ASSERT_TRUE(worker.Start()) << worker.startError;
    std::atomic<bool> stop{false};
    // One attempt per send: once the worker is gone the load ends at once.
    client.SetOpenTimeout(0);
    std::thread load([&] {
      int i = 0;
      while (!stop) {
        client.SendCommand(i % 2 ? Json("Command", "Nope", "x") : "[0]", true, i % 3 == 0);
        ++i;
      }
    });
    Sleep(30 + 20 * round);
    // The load may fill what this process may have queued at the worker (1450 at once) or its
    // backlog (231): a host sends again what was refused so.
    const std::string close = Json("Command", "PELLAM", "Close");
    DWORD closed;
    while ((closed = client.SendCommand(close, true, false)) == ERROR_NO_SYSTEM_RESOURCES || closed == ERROR_PIPE_BUSY)
      Sleep(10);
    DWORD code = 0;
    // The main loop's second and shutdown's own bounds.
    bool ended = closed == 0 && client.WaitForWorkerExit(60000, &code);
    stop = true;
    load.join();
    ASSERT_EQ(closed, 0u) << "round " << round;
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_EQ(code, 1u) << "round " << round;
    auto lines = worker.Log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[i] Ostrik exiting " + name) << "round " << round;
  }
}

TEST(WorkerStartup, NotificationWaitsForLateHost) {
  TestWorker worker("hsl");
  HostClient& client = *worker.client;
  ASSERT_TRUE(worker.Launch());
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
}

#ifndef _WIN32
// Linux only: it runs the test host as another user.
// A message from a user who may not write is dropped unread; the worker's log says so at once
// (within the main loop's one-second step), so that a host run as the wrong user shows somewhere.
TEST_F(WorkerTest, RefusedSenderIsLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user (CI runs the tests as root)";
  const std::string line = "[!] OnReceive( OstrikServer ) = 1 message(s) dropped unread: their senders may not write";
  // The test host, run as the other user: it derives the bus key as anyone can.
  ChildProcess intruder;
  ChildOptions asOther;
  asOther.user = kOtherUser;
  ASSERT_TRUE(intruder.Start({OSTRIK_HOST_TOOL, "--name", UniqueName("intruder"), "--to", name, "--send-noreply",
                              Json("Command", "MLD", "intruder")},
                             asOther));
  // Its open succeeds; its send does too, or fails with 109 when the worker has refused the
  // connection already: either way nothing of it is read.
  const int code = ExitCode(intruder.Wait(std::chrono::seconds(30)));
  EXPECT_TRUE(code == 0 || code == 1) << code << ": " << intruder.ReadAll(std::chrono::seconds(1));
  EXPECT_TRUE(WaitForLogLine(line, 10000)) << "no line for the refused message";
  ExpectResponsive();
}
#endif

TEST(WorkerStartup, EndpointTakenEndsWithError) {
  TestWorker worker("hst");
  HostClient& client = *worker.client;
  ASSERT_EQ(client.Open(), 0u);
  // Someone already owns the worker's endpoint.
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(client.WorkerEndpoint().c_str(), path);
  ObMailslot squatter;
  ASSERT_EQ(squatter.Create(path, nullptr, nullptr, nullptr, 0, 0, nullptr), 0u);
  ASSERT_TRUE(worker.Launch());
  DWORD code = 0;
  ASSERT_TRUE(client.WaitForWorkerExit(30000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(client.Messages().empty());
  auto lines = worker.Log();
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "[e] Failed to initialize in ";
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  EXPECT_EQ(lines.back().substr(lines.back().size() - 4), " sec");
  squatter.Close();
}

}  // namespace

// Host endpoint names beyond ASCII, a character outside the BMP among them (a surrogate pair in
// UTF-16): the worker starts on the name, notifies and closes, and a host whose name its ANSI
// code page holds gets its bus replies (the reply-to name travels in that code page).
TEST(WorkerNames, HostNamesBeyondAscii) {
  struct Case {
    const char* tag;
    bool replies;
  };
#ifdef _WIN32
  const bool wideReplies = false;  // no ANSI code page of Windows holds U+1F600
#else
  const bool wideReplies = true;
#endif
  for (const Case& c : {Case{"h\xC3\xA9", true}, Case{"h\xF0\x9F\x98\x80\xC3\xA9", wideReplies}}) {
    SCOPED_TRACE(c.tag);
    TestWorker worker(c.tag);
    ASSERT_TRUE(worker.Start()) << worker.startError;
    if (c.replies) {
      uint64_t id = 0;
      ASSERT_EQ(worker.client->SendCommand(Json("Command", "MLD", "ping"), true, true, &id), 0u);
      const std::optional<std::string> reply = worker.client->WaitForReply(id, 10000);
      ASSERT_TRUE(reply) << "no bus reply reached the host " << worker.name;
      EXPECT_EQ(*reply, "{ \"error\":0 }");
    }
    EXPECT_EQ(worker.Close(), std::optional<DWORD>(1));
    EXPECT_EQ(CountLines(worker.Log(), "[i] Ostrik exiting " + worker.name), 1u);
  }
}
