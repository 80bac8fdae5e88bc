// The host server's checks, called directly with messages as the bus delivers them (decrypted).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/entry.h"
#include "host/log.h"
#include "host/server.h"
#include "platform/text.h"

namespace {

// Keeps only the text after the first " | " on each line, so stamps drop out. Lines without that
// separator are skipped, and a trailing CR is removed first.
std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> lines;
  std::string text = all.str(), line;
  std::istringstream stream(text);
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t bar = line.find(" | ");
    if (bar != std::string::npos) lines.push_back(line.substr(bar + 3));
  }
  return lines;
}

struct Message {
  std::vector<uint8_t> bytes;
  // The pointer is valid only until bytes is resized, so callers take it again after any resize.
  ObMessageHeader* header() { return reinterpret_cast<ObMessageHeader*>(bytes.data()); }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// Header, one NUL as sender name, then the payload; offset and size as a correct sender writes.
Message Make(const std::string& payload, uint32_t flags = ObFlagEncrypted) {
  Message m;
  m.bytes.assign(sizeof(ObMessageHeader) + 1, 0);
  m.bytes.insert(m.bytes.end(), payload.begin(), payload.end());
  ObMessageHeader* h = m.header();
  h->magic = ObMagicRequest;
  h->version = 2;
  h->flags = flags;
  // Offsets 64 and 65 fit a 64-byte header, as the sizes below show: Z("{}") gives 64 + 1 + 3 = 68
  // bytes.
  h->senderNameOffset = 64;
  h->payloadOffset = 65;
  h->payloadSize = static_cast<uint32_t>(payload.size());
  return m;
}

// The payload must end with a NUL; the "no terminator" case shows the refusal otherwise.
std::string Z(const std::string& json) { return json + std::string(1, '\0'); }

class OnReceiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the log file apart from other runs at the same time.
    logPath = "/tmp/ostrik_on_receive_" + std::to_string(GetCurrentProcessId()) + ".log";
    std::remove(logPath.c_str());
    Logger::GetInstance().SetDefaultLogFile(platform::ToWide(logPath).c_str());
    // The stop event is manual-reset and shared by all tests, so the tests reset it themselves.
    if (StopEvent == nullptr) StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  static void TearDownTestSuite() {
    Logger::GetInstance().CloseAllLogFiles();
    std::remove(logPath.c_str());
  }
  // The lines that handling m added to the log.
  std::vector<std::string> Handle(Message m) {
    size_t before = LogLines(logPath).size();
    // An empty message is passed as a null header to cover the case where no header exists.
    OstrikServer::GetInstance().OnReceive(m.bytes.empty() ? nullptr : m.header(), m.size(), nullptr);
    auto lines = LogLines(logPath);
    return std::vector<std::string>(lines.begin() + before, lines.end());
  }
  static std::string logPath;
};
std::string OnReceiveTest::logPath;

TEST_F(OnReceiveTest, FramingAndParsing) {
  struct Case {
    const char* label;
    Message message;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"no header", Message{}, "[!] OnReceive( Size:0 ) = Framework error"});
  {
    Message m = Make("");
    // Cutting the message to 64 bytes leaves the header with no room for a name or payload.
    m.bytes.resize(64);
    m.header()->payloadOffset = 0;
    m.header()->payloadSize = 1;
    cases.push_back({"64 bytes", m, "[!] OnReceive( Size:64 ) = Framework error"});
  }
  {
    Message m = Make(Z("{}"));
    m.header()->payloadSize += 1;
    cases.push_back({"past the end", m, "[!] OnReceive( Size:68 ) = Framework error"});
  }
  {
    Message m = Make(Z("{}"));
    // 65 + 0xFFFFFFFF wraps to 64 in 32 bits, so the check must not be fooled by the wrap.
    m.header()->payloadSize = 0xFFFFFFFFu;
    cases.push_back({"offset plus size overflows", m, "[!] OnReceive( Size:68 ) = Framework error"});
  }
  {
    Message m = Make(Z("{}"));
    m.header()->payloadSize = 0;
    cases.push_back({"size 0", m, "[!] OnReceive( Size:68 ) = Framework error"});
  }
  {
    Message m = Make(Z("{}"));
    m.header()->payloadOffset = 0;
    m.header()->payloadSize = 2;
    // With offset 0, a size of 2 is refused while a size of 1 is read as empty text (next case).
    cases.push_back({"offset 0 allows one byte only", m, "[!] OnReceive( Size:68 ) = Framework error"});
  }
  {
    Message m = Make(Z("{}"));
    m.header()->payloadOffset = 0;
    m.header()->payloadSize = 1;
    cases.push_back({"offset 0 is the empty text", m, "[!] OnReceive( Size:68, Data:[1]  ) = (ParseErrorCode)1"});
  }
  {
    // Inside the message though inside the header; byte 59 is a zero.
    Message m = Make(Z("{}"));
    m.header()->payloadOffset = 59;
    m.header()->payloadSize = 1;
    cases.push_back({"offset inside the header", m, "[!] OnReceive( Size:68, Data:[1]  ) = (ParseErrorCode)1"});
  }
  cases.push_back({"no terminator", Make("{}"), "[!] OnReceive( Size:67, DataSize:2 ) = JSON not NULL terminated"});
  // Data:[5] counts the four text bytes plus the NUL. Text after the JSON value is a parse error.
  cases.push_back({"trailing text", Make(Z("{} 1")), "[!] OnReceive( Size:70, Data:[5] {} 1 ) = (ParseErrorCode)2"});
  cases.push_back({"blank only", Make(Z(" \n")), "[!] OnReceive( Size:68, Data:[3]  \\n ) = (ParseErrorCode)1"});
  // Schema errors log the JSON itself. An unknown class logs only the class name.
  cases.push_back({"string root", Make(Z("\"x\"")), "[!] OnReceive( \"x\" ) = Invalid schema"});
  cases.push_back({"class not a string", Make(Z("{\"request\":\"Command\",\"class\":[],\"id\":\"x\"}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":[],\"id\":\"x\"} ) = Invalid schema"});
  cases.push_back({"first of two ids counts", Make(Z("{\"request\":\"Command\",\"class\":\"X\",\"id\":1,\"id\":\"x\"}")),
                   "[!] OnReceive( {\"request\":\"Command\",\"class\":\"X\",\"id\":1,\"id\":\"x\"} ) = Invalid schema"});
  cases.push_back({"white space around", Make(Z(" \r\n{\"request\":\"Command\",\"class\":\"K\",\"id\":\"x\"}\t ")),
                   "[!] OnReceive( K ) = Unknown class"});
  // Deep nesting must neither exhaust the stack nor flood the log.
  cases.push_back({"deep nesting", Make(Z(std::string(200000, '[') + std::string(200000, ']'))),
                   "[!] OnReceive( " + std::string(4096, '[') + "... ) = Invalid schema"});
  for (auto& c : cases) {
    auto lines = Handle(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_EQ(lines[0], c.line) << c.label;
  }
}

// Plain messages, even a valid close, are dropped without a log line and without setting the stop
// event. Only the encrypted close is logged and sets it.
TEST_F(OnReceiveTest, EncryptedOnlyAndClose) {
  ResetEvent(StopEvent);
  const std::string close = Z("{\"request\":\"Command\",\"class\":\"PELLAM\",\"id\":\"Close\"}");
  EXPECT_TRUE(Handle(Make(close, ObFlagPlain)).empty());
  EXPECT_EQ(WaitForSingleObject(StopEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(Handle(Make(Z("{\"request\":\"Nonsense\",\"class\":\"X\",\"id\":\"x\"}"), ObFlagPlain)).empty());

  auto lines = Handle(Make(close));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[i] Received stop command.");
  EXPECT_EQ(WaitForSingleObject(StopEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ResetEvent(StopEvent);
}

}  // namespace

// The first refused message is told at once; later ones at most once a minute, each line with
// the count since the one before.
TEST(RefusedSenderReport, FirstAtOnceThenOncePerMinute) {
  RefusedSenderReport report;
  constexpr ULONGLONG kMinute = RefusedSenderReport::kIntervalMs;
  struct Step {
    uint64_t refusedSoFar;
    ULONGLONG now;
    uint64_t logged;
  } steps[] = {
      {0, 1000, 0},                     // nothing refused yet
      {2, 2000, 2},                     // the first: at once, with what came in the same second
      {5, 3000, 0},                     // within the minute: held back
      {9, 2000 + kMinute - 1, 0},       // still within it
      {9, 2000 + kMinute, 7},           // a minute after the last line: all since it
      {9, 2000 + 5 * kMinute, 0},       // nothing new, however long after
      {10, 2000 + 5 * kMinute + 1, 1},  // something new after a quiet spell: at once
  };
  // Take gets the running total and the current time and returns the count to log now. Worked
  // through: 2 are logged at 2000; at 2000 + kMinute the total is 9, so 9 − 2 = 7 are logged; the
  // later step at 10 logs 10 − 9 = 1.
  for (const Step& step : steps) EXPECT_EQ(report.Take(step.refusedSoFar, step.now), step.logged) << step.now;
}
