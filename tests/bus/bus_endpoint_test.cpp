// One process: the endpoint's receive checks, reply map, timer, open/stop and sending rules,
// and the read binding's buffer and recovery rules, over the real mailslots and thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/pool_io.h"
#include "bus/trace.h"
#include "bus/vessik.h"
#include "bus_test_util.h"
#include "platform/overlapped_mailslot.h"
#include "tests/support/wait_until.h"

using namespace bustest;
using test_support::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

ObMessageHeader* H(std::vector<uint8_t>& m) { return reinterpret_cast<ObMessageHeader*>(m.data()); }

}  // namespace

TEST(BusReceive, HostileHeadersAreDroppedWithoutACall) {
  Recorder r;
  std::vector<std::vector<uint8_t>> bad;
  std::vector<uint8_t> good = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("{}", 3));

  bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 63));  // 63 bytes
  { auto m = good; H(m)->version = 3; bad.push_back(m); }
  { auto m = good; H(m)->magic = 0x12345678; bad.push_back(m); }
  { auto m = good; H(m)->replyToOffset = static_cast<uint16_t>(m.size()); bad.push_back(m); }
  {
    // A reply-to name that runs to the end without a NUL.
    auto m = good;
    H(m)->replyToOffset = static_cast<uint16_t>(m.size());
    m.push_back('x');
    m.push_back('y');
    bad.push_back(m);
  }
  // Bad padding: the byte before the last block flips the last plaintext byte, the pad length,
  // to 33..48 (a flip in the last block itself leaves valid padding once in 256).
  {
    auto m = Encrypt(good);
    m[m.size() - 17] ^= 0x20;
    bad.push_back(m);
  }
  { auto m = Encrypt(good); m.pop_back(); bad.push_back(m); }          // not whole blocks
  { auto m = Encrypt(good); std::memset(H(m)->iv, 0, 16); m[m.size() - 17] ^= 1; bad.push_back(m); }
  { auto m = BuildPlain(ObMagicReply, ObFlagPlain | ObFlagReply, 0, std::string("x", 2)); bad.push_back(m); }

  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<uint8_t> copy = bad[i];
    copy.shrink_to_fit();
    r.Receive(copy.data(), static_cast<uint32_t>(copy.size()), nullptr);
    EXPECT_EQ(r.Count(), 0u) << "case " << i;
  }
  r.Receive(nullptr, 100, nullptr);

  // A version whose high half is set still passes; the good message in both forms arrives.
  { auto m = good; H(m)->version = 0x00010002; r.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr); }
  { auto m = Encrypt(good); r.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr); }
  { auto m = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("{}", 3), "me");
    r.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr); }
  // A reply-to name anywhere below the end that finds a NUL is acceptable, even inside the
  // header (byte 40 starts the zero message id).
  { auto m = good; H(m)->replyToOffset = 40; r.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr); }
  {
    // 76 bytes on the wire that decrypt to 60: the header's tail is not there, so it is dropped.
    std::vector<uint8_t> plain60(60, 0);
    H(plain60)->magic = ObMagicRequest;
    H(plain60)->version = 2;
    H(plain60)->flags = ObFlagPlain;
    auto m = Encrypt(plain60);
    EXPECT_EQ(m.size(), 76u);
    r.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr);
  }
  auto got = r.Snapshot();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].size, 68u);  // the delivered size after decryption
  EXPECT_EQ(got[1].payload, std::string("{}", 3));
  EXPECT_EQ(got[2].replyTo, "me");
  EXPECT_EQ(got[3].replyToOffset, 40);
}

TEST(BusReceive, HostileDatagramsDoNotStallReception) {
  Recorder r;
  std::wstring name = UniqueName("hostile");
  ASSERT_EQ(r.Open(name.c_str(), nullptr, 0, 2, nullptr), 0u);
  std::vector<uint8_t> good = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("ok", 3));
  std::vector<uint8_t> odd = Encrypt(good);
  odd.pop_back();
  std::vector<uint8_t> huge(16u << 20, 0xEE);
  std::memcpy(huge.data(), good.data(), 64);
  H(huge)->flags = ObFlagEncrypted;  // 16 MiB of ciphertext that does not decrypt
  EXPECT_EQ(WriteRaw(name, "", 0), 0u);
  EXPECT_EQ(WriteRaw(name, odd.data(), static_cast<uint32_t>(odd.size())), 0u);
  EXPECT_EQ(WriteRaw(name, huge.data(), static_cast<uint32_t>(huge.size())), 0u);
  EXPECT_EQ(WriteRaw(name, good.data(), 10), 0u);
  EXPECT_EQ(WriteRaw(name, good.data(), static_cast<uint32_t>(good.size())), 0u);
  // Refusing the 16 MiB takes seconds under a sanitizer on a loaded machine.
  ASSERT_TRUE(r.WaitFor(1, 60000));
  EXPECT_EQ(r.Snapshot()[0].payload, std::string("ok", 3));
  Sleep(50);
  EXPECT_EQ(r.Count(), 1u);
}

TEST(BusEndpoint, OpenNamesAndStates) {
  ObVessik a;
  EXPECT_EQ(a.Stop(), 0u);  // never opened
  ASSERT_EQ(a.Open(nullptr, nullptr, 0, 0, nullptr), 0u);
  std::wstring own = a.OwnName();
  std::wstring tid = std::to_wstring(GetCurrentThreadId());
  ASSERT_GT(own.size(), 8 + tid.size() - 1);
  EXPECT_EQ(own.substr(own.size() - tid.size()), tid);
  EXPECT_EQ(own.substr(0, own.size() - tid.size()).find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_EQ(a.Mailslot().Name(), L"\\\\.\\mailslot\\Vessik\\" + own);
  EXPECT_EQ(a.Open(L"other", nullptr, 0, 0, nullptr), 183u);
  EXPECT_TRUE(a.Mailslot().IsOpen());
  EXPECT_EQ(a.OwnName(), own);

  ObVessik b;
  std::wstring dir = UniqueName("A");
  ASSERT_EQ(b.Open((dir + L"\\B").c_str(), nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(b.OwnName(), L"B");

  ObVessik twin;
  EXPECT_EQ(twin.Open((dir + L"\\B").c_str(), nullptr, 0, 0, nullptr), 183u);
  ObSendOptions o;
  o.flags = ObFlagPlain;
  EXPECT_EQ(twin.Send((dir + L"\\B").c_str(), "x", 2, o, 0), 1223u);
  o.flags = ObFlagPlain | ObFlagReply;
  o.openTimeout = 0;
  EXPECT_EQ(twin.Send(UniqueName("missing").c_str(), "x", 2, o, 0), 2u);  // a reply is still attempted
  // Open again clears the closing flag.
  ASSERT_EQ(twin.Open(UniqueName("again").c_str(), nullptr, 0, 0, nullptr), 0u);
  o.flags = ObFlagPlain;
  EXPECT_EQ(twin.Send((dir + L"\\B").c_str(), "x", 2, o, 0), 0u);
}

TEST(BusEndpoint, NewMessageIds) {
  ObVessik e;
  uint64_t a = e.NewMessageId(), b = e.NewMessageId(), c = e.NewMessageId();
  EXPECT_EQ(a & 0xFFFFFFFFu, 1u);
  EXPECT_EQ(b & 0xFFFFFFFFu, 2u);
  EXPECT_EQ(c & 0xFFFFFFFFu, 3u);
  EXPECT_EQ(a >> 32, c >> 32);
  EXPECT_EQ(a >> 48, GetCurrentThreadId() & 0xFFFFu);
}

TEST(BusEndpoint, ReplyOnlyWhenAskedAndOnce) {
  std::wstring peerName = UniqueName("replyto");
  RawSlot raw(peerName);
  ASSERT_EQ(raw.error, 0u);
  ObVessik e;
  auto noReplyTo = BuildPlain(ObMagicRequest, ObFlagPlain, 7, std::string("{}", 3));
  EXPECT_EQ(e.Reply(H(noReplyTo), "x"), 0u);
  EXPECT_EQ(e.Reply(nullptr, "x"), 87u);

  auto request = BuildPlain(ObMagicRequest, ObFlagPlain, 7, std::string("{}", 3), Narrow(peerName));
  ASSERT_EQ(e.Reply(H(request), "answer"), 0u);
  EXPECT_EQ(H(request)->replyToOffset, 0);
  EXPECT_EQ(e.Reply(H(request), "again"), 0u);  // answered at most once

  auto secret = BuildPlain(ObMagicRequest, ObFlagEncrypted, 8, std::string("{}", 3), Narrow(peerName));
  ASSERT_EQ(e.Reply(H(secret), "hidden"), 0u);
  ASSERT_TRUE(raw.WaitFor(2, 5000));
  Sleep(100);
  auto got = raw.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  const auto* first = reinterpret_cast<const ObMessageHeader*>(got[0].data());
  EXPECT_EQ(first->magic, ObMagicReply);
  EXPECT_EQ(first->flags, ObFlagPlain | ObFlagReply);
  EXPECT_EQ(first->messageId, 7u);
  EXPECT_EQ(std::memcmp(got[0].data() + first->payloadOffset, "answer", 7), 0);
  const auto* second = reinterpret_cast<const ObMessageHeader*>(got[1].data());
  EXPECT_EQ(second->flags, ObFlagEncrypted | ObFlagReply);
  EXPECT_EQ(second->magic, ObMagicReply);
  EXPECT_EQ((got[1].size() - 28) % 16, 0u);

  // Reply-to names from outside: too long for 260 characters, or climbing out of the namespace.
  auto tooLong = BuildPlain(ObMagicRequest, ObFlagPlain, 9, std::string("{}", 3), std::string(300, 'n'));
  EXPECT_EQ(e.Reply(H(tooLong), "x"), 122u);
  EXPECT_NE(H(tooLong)->replyToOffset, 0);
  auto climbing = BuildPlain(ObMagicRequest, ObFlagPlain, 9, std::string("{}", 3), "..\\..\\pipe\\x");
  EXPECT_EQ(e.Reply(H(climbing), "x"), 123u);
}

namespace {

struct ReplyFixture : public ::testing::Test {
  void SetUp() override {
    targetName = UniqueName("target");
    raw = std::make_unique<RawSlot>(targetName);
    ASSERT_EQ(raw->error, 0u);
    ASSERT_EQ(e.Open(UniqueName("asker").c_str(), nullptr, 0, 0, nullptr), 0u);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    e.Stop();
    CloseHandle(event);
  }
  uint64_t Ask(ObReplyEntry& entry, uint32_t flags) {
    ObSendOptions o;
    o.flags = flags;
    uint64_t id = 0;
    EXPECT_EQ(e.SendRequest(targetName.c_str(), "q", ObSizeText, o, entry, &id), 0u);
    return id;
  }
  void Answer(uint64_t id, const std::string& payload, bool encrypted) {
    auto m = BuildPlain(ObMagicReply, ObFlagPlain | ObFlagReply, id, payload);
    if (encrypted) m = Encrypt(m);
    e.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr);
  }
  std::wstring targetName;
  std::unique_ptr<RawSlot> raw;
  Recorder e;
  HANDLE event = nullptr;
};

struct CallbackLog {
  std::atomic<int> replies{0};
  std::atomic<int> timeouts{0};
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> phase{0};
  std::atomic<long long> timeoutAt{0};
  Clock::time_point start = Clock::now();
  std::string payload;
};

void OnReply(ObVessik*, ObMessageHeader* reply, uint32_t, PTP_CALLBACK_INSTANCE, void* context) {
  auto* log = static_cast<CallbackLog*>(context);
  log->payload.assign(reinterpret_cast<const char*>(reply) + reply->payloadOffset, reply->payloadSize);
  log->replies++;
}

void OnTimeout(ObVessik*, DWORD error, DWORD phase, void* context) {
  auto* log = static_cast<CallbackLog*>(context);
  log->error = error;
  log->phase = phase;
  log->timeoutAt = MsSince(log->start);
  log->timeouts++;
}

}  // namespace

TEST_F(ReplyFixture, RequestCarriesReplyToAndIdAndItsReplyCompletesTheEntry) {
  uint32_t size = 0;
  char buffer[4] = {};
  ObReplyEntry entry;
  entry.kind = ObReplyKindCopy;
  entry.u.copy.buffer = buffer;
  entry.u.copy.capacity = sizeof(buffer);
  entry.u.copy.payloadSize = &size;
  entry.event = event;
  uint64_t id = Ask(entry, ObFlagEncrypted);
  EXPECT_EQ(id & 0xFFFFFFFFu, 1u);
  EXPECT_EQ(entry.flags, ObFlagEncrypted);  // written back into the caller's entry
  ASSERT_TRUE(raw->WaitFor(1, 5000));
  // The request on the wire decrypts to a reply-to name that is the asker's own name.
  Recorder decoder;
  auto wire = raw->Snapshot()[0];
  decoder.Receive(wire.data(), static_cast<uint32_t>(wire.size()), nullptr);
  ASSERT_EQ(decoder.Count(), 1u);
  EXPECT_EQ(decoder.Snapshot()[0].replyTo, Narrow(e.OwnName()));
  EXPECT_EQ(decoder.Snapshot()[0].messageId, id);

  Answer(id + 1, "wrong id!", true);  // no entry: nothing changes
  EXPECT_EQ(e.PendingReplies(), 1u);
  Answer(id, std::string("0123456789", 10), true);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(e.PendingReplies(), 0u);
  EXPECT_EQ(e.Count(), 0u);  // replies never reach OnReceive
}

TEST_F(ReplyFixture, ReplyPayloadMustLieInsideTheMessage) {
  struct Case {
    const char* label;
    uint16_t offset;
    uint32_t size;
    bool completes;
  };
  // The reply as built: 68 bytes, payload "{}" and its NUL at 65.
  const std::vector<Case> cases = {
      {"as sent", 65, 3, true},
      {"inside the header", 60, 3, true},
      {"ends at the last byte", 67, 1, true},
      {"runs past the end", 65, 4, false},
      {"offset past the end", 0xFFFF, 3, false},
      {"offset plus size wraps", 65, 0xFFFFFFFFu, false},
      {"offset 0 is the empty text", 0, 1, true},
      {"offset 0 allows one byte only", 0, 2, false},
  };
  for (const Case& c : cases) {
    ResetEvent(event);
    uint32_t size = 0xDEAD;
    ObReplyEntry entry;
    entry.kind = ObReplyKindCopy;
    entry.u.copy.payloadSize = &size;
    entry.event = event;
    uint64_t id = Ask(entry, ObFlagPlain);
    auto m = BuildPlain(ObMagicReply, ObFlagPlain | ObFlagReply, id, std::string("{}", 3));
    ASSERT_EQ(m.size(), 68u);
    H(m)->payloadOffset = c.offset;
    H(m)->payloadSize = c.size;
    e.Receive(m.data(), static_cast<uint32_t>(m.size()), nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0) == WAIT_OBJECT_0, c.completes) << c.label;
    EXPECT_EQ(size, c.completes ? c.size : 0xDEADu) << c.label;
    EXPECT_EQ(e.PendingReplies(), c.completes ? 0u : 1u) << c.label;
    if (!c.completes) Answer(id, std::string("{}", 3), false);  // leaves the map empty for the next case
    EXPECT_EQ(e.PendingReplies(), 0u) << c.label;
  }
}

TEST_F(ReplyFixture, PlainReplyToEncryptedRequestCompletesNothing) {
  uint32_t size = 0xDEAD;
  ObReplyEntry entry;
  entry.kind = ObReplyKindCopy;
  entry.u.copy.payloadSize = &size;
  entry.event = event;
  uint64_t id = Ask(entry, ObFlagEncrypted);
  Answer(id, "plain", false);
  EXPECT_EQ(e.PendingReplies(), 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(size, 0xDEADu);
}

TEST_F(ReplyFixture, AllocateAndCallbackKinds) {
  void* block = nullptr;
  uint32_t size = 0;
  ObReplyEntry allocate;
  allocate.kind = ObReplyKindAllocate;
  allocate.u.allocate.block = &block;
  allocate.u.allocate.payloadSize = &size;
  allocate.event = event;
  uint64_t id = Ask(allocate, ObFlagPlain);
  Answer(id, std::string("payload", 8), false);  // a plain request accepts any reply
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(static_cast<char*>(block), "payload");
  HeapFree(GetProcessHeap(), 0, block);

  CallbackLog log;
  ObReplyEntry callback;
  callback.kind = ObReplyKindCallback;
  callback.u.callback.replyCallback = OnReply;
  callback.u.callback.replyContext = &log;
  callback.u.callback.timeoutCallback = OnTimeout;
  callback.u.callback.timeoutContext = &log;
  callback.deadline = GetTickCount64() + 60000;
  id = Ask(callback, ObFlagPlain);
  Answer(id, std::string("cb", 3), true);
  EXPECT_EQ(log.replies.load(), 1);
  EXPECT_EQ(log.payload, std::string("cb", 3));
  EXPECT_EQ(log.timeouts.load(), 0);
}

TEST_F(ReplyFixture, UnansweredEntryTimesOutOnTheThirdTick) {
  CallbackLog log;
  ObReplyEntry callback;
  callback.kind = ObReplyKindCallback;
  callback.u.callback.replyCallback = OnReply;
  callback.u.callback.replyContext = &log;
  callback.u.callback.timeoutCallback = OnTimeout;
  callback.u.callback.timeoutContext = &log;
  callback.deadline = GetTickCount64() + 2500;
  log.start = Clock::now();
  Ask(callback, ObFlagPlain);
  WaitUntil([&] { return log.timeouts.load() != 0; }, std::chrono::seconds(5));
  ASSERT_EQ(log.timeouts.load(), 1);
  EXPECT_EQ(log.error.load(), 1460u);
  EXPECT_EQ(log.phase.load(), 2u);
  EXPECT_GE(log.timeoutAt.load(), 2500);
  EXPECT_EQ(e.PendingReplies(), 0u);
  // The timer stopped: a second entry starts it again.
  callback.deadline = GetTickCount64() + 500;
  Ask(callback, ObFlagPlain);
  WaitUntil([&] { return log.timeouts.load() != 1; }, std::chrono::seconds(3));
  EXPECT_EQ(log.timeouts.load(), 2);
}

TEST_F(ReplyFixture, StopEndsEntriesThatOnlyAReplyCouldEnd) {
  uint32_t size = 0;
  ObReplyEntry entry;
  entry.kind = ObReplyKindCopy;
  entry.u.copy.payloadSize = &size;
  entry.event = event;
  Ask(entry, ObFlagPlain);
  auto start = Clock::now();
  e.Stop();
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // the waiter is woken
  EXPECT_EQ(e.PendingReplies(), 0u);
}

namespace {

// A test whose endpoint hangs in a callback cannot stop it: the process cannot go on.
void EndIfStuck(bool done, const char* what) {
  if (done) return;
  ADD_FAILURE() << what;
  std::fflush(stdout);
  std::_Exit(1);
}

struct EndpointUse {
  ObVessik* endpoint = nullptr;
  std::atomic<int> first{0};
  std::atomic<int> added{0};
  std::atomic<int> poolLines{0};
};

void SecondListener(ObVessik*, ObMessageHeader*, uint32_t, PTP_CALLBACK_INSTANCE, void* context) {
  static_cast<EndpointUse*>(context)->added++;
}

void FirstListener(ObVessik* endpoint, ObMessageHeader*, uint32_t, PTP_CALLBACK_INSTANCE, void* context) {
  auto* use = static_cast<EndpointUse*>(context);
  if (use->first++ == 0) endpoint->AddListener(SecondListener, use);
}

DWORD PoolLineSink(void* context, uint32_t, const char*, const char* tag, const char*) {
  auto* use = static_cast<EndpointUse*>(context);
  if (std::strcmp(tag, "Pool") != 0 || !use->endpoint) return 0;
  use->endpoint->PendingReplies();
  use->poolLines++;
  return 0;
}

}  // namespace

// Callbacks that use the endpoint they are called from: a listener that adds a listener, and a
// trace sink that looks at the reply map when the reply timer starts and stops. Both ran under
// a lock of the endpoint (the listeners', the reply map's) that these calls take again.
TEST(BusEndpoint, ListenersAndTheTraceSinkMayUseTheirEndpoint) {
  EndpointUse use;
  ObVessik e;
  e.AddListener(FirstListener, &use);
  const std::wstring name = UniqueName("uses");
  ASSERT_EQ(e.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  ASSERT_EQ(sender.Send(name.c_str(), "one", ObSizeText, o, 0), 0u);
  ASSERT_EQ(sender.Send(name.c_str(), "two", ObSizeText, o, 0), 0u);
  EndIfStuck(WaitUntil([&] { return use.added.load() == 1; }, std::chrono::seconds(10)),
             "a listener that added a listener hangs");
  EXPECT_EQ(use.first.load(), 2);

  const std::wstring target = UniqueName("silent");
  RawSlot silent(target);
  ASSERT_EQ(silent.error, 0u);
  use.endpoint = &e;
  LogCallbacks::GetInstance().SetSink(PoolLineSink, &use);
  ObReplyEntry entry;
  entry.kind = ObReplyKindCallback;
  entry.deadline = GetTickCount64() + 200;
  EXPECT_EQ(e.SendRequest(target.c_str(), "q", ObSizeText, o, entry), 0u);
  // "StartTimer", then "StopTimer" once the entry has expired at the first tick.
  const bool stopped = WaitUntil([&] { return use.poolLines.load() >= 2; }, std::chrono::seconds(10));
  LogCallbacks::GetInstance().SetSink(nullptr, nullptr);
  EndIfStuck(stopped, "a trace sink that looked at the reply map hangs");
  EXPECT_EQ(e.PendingReplies(), 0u);
  e.Stop();
}

TEST(BusSend, StoppedEndpointRefusesAllButReplies) {
  ObVessik e;
  ASSERT_EQ(e.Open(UniqueName("stopped").c_str(), nullptr, 0, 0, nullptr), 0u);
  e.Stop();
  ObSendOptions o;
  o.flags = ObFlagPlain;
  EXPECT_EQ(e.Send(L"anything", "x", 2, o, 0), 1223u);
  o.flags = ObFlagPlain | ObFlagReply;
  EXPECT_EQ(e.Send(UniqueName("nobody").c_str(), "x", 2, o, 0), 2u);
}

// A sender keeps its handle to a peer between sends; the handle never hides what became of the
// peer: one that went away fails the next send as a missing one does (ERROR_FILE_NOT_FOUND),
// and a new endpoint under the same name gets what is sent after it came.
TEST(BusSend, KeptHandleFollowsThePeer) {
  const std::wstring name = UniqueName("kept");
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  o.openTimeout = ObOpenTimeoutOnce;
  for (const char* peerName : {"first", "second"}) {
    SCOPED_TRACE(peerName);
    Recorder peer;
    ASSERT_EQ(peer.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.Send(name.c_str(), peerName, ObSizeText, o, 0), 0u);
    ASSERT_TRUE(peer.WaitFor(3, 20000));
    for (const Received& r : peer.Snapshot()) EXPECT_EQ(r.payload, std::string(peerName) + '\0');
  }
  EXPECT_EQ(sender.Send(name.c_str(), "after", ObSizeText, o, 0), 2u) << "a send to a stopped peer went through";
}

TEST(BusSend, ConnectRetriesUntilTheTimeoutOrTheAbortEvent) {
  ObVessik e;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  o.openTimeout = 300;
  auto start = Clock::now();
  EXPECT_EQ(e.Send(UniqueName("absent").c_str(), "x", 2, o, 0), 2u);
  EXPECT_GE(MsSince(start), 300);
  EXPECT_LT(MsSince(start), 3000);

  // An endpoint that appears while the sender retries is reached.
  std::wstring late = UniqueName("late");
  Recorder r;
  std::thread opener([&] {
    Sleep(100);
    r.Open(late.c_str(), nullptr, 0, 0, nullptr);
  });
  o.openTimeout = 5000;
  EXPECT_EQ(e.Send(late.c_str(), "x", 2, o, 0), 0u);
  opener.join();
  EXPECT_TRUE(r.WaitFor(1, 5000));

  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  e.SetAbortEvent(abort);
  std::atomic<long long> setAt{0};
  start = Clock::now();
  std::thread stopper([&] {
    Sleep(200);
    setAt = MsSince(start);
    SetEvent(abort);
  });
  o.openTimeout = ObOpenTimeoutForever;
  EXPECT_EQ(e.Send(UniqueName("never").c_str(), "x", 2, o, 0), 1223u);
  long long cut = MsSince(start) - setAt.load();
  stopper.join();
  EXPECT_LT(cut, 5000);  // noticed long before any give-up, whatever the machine's load
  CloseHandle(abort);
}

TEST(BusSend, SendOnceGivesUpAfterTenSecondsOrAtTheStopEvent) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread stopper([&] {
    Sleep(150);
    SetEvent(stop);
  });
  auto start = Clock::now();
  EXPECT_EQ(SendOnce(stop, UniqueName("gone").c_str(), "{}", 3), 1223u);
  EXPECT_LT(MsSince(start), 10000);  // at the stop, not at the give-up
  stopper.join();
  CloseHandle(stop);

  start = Clock::now();
  EXPECT_EQ(SendOnce(nullptr, UniqueName("gone").c_str(), "{}", 3), 2u);
  EXPECT_GE(MsSince(start), 10000);
  EXPECT_LT(MsSince(start), 15000);
}

namespace {
struct AsyncLog {
  std::atomic<int> calls{0};
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> phase{0};
};
void OnAsyncError(ObVessik*, DWORD error, DWORD phase, void* context) {
  auto* log = static_cast<AsyncLog*>(context);
  log->error = error;
  log->phase = phase;
  log->calls++;
}
}  // namespace

TEST(BusSend, AsyncSendReportsLaterAndStopWaitsForIt) {
  AsyncLog log;
  ObVessik e;
  ObSendOptions o;
  o.flags = ObFlagPlain | ObFlagAsync;
  o.openTimeout = 2000;
  o.errorCallback = OnAsyncError;
  o.context = &log;
  EXPECT_EQ(e.Send(UniqueName("void").c_str(), "x", 2, o, 0), 0u);
  // A send that waited out its open time-out would have reported before returning.
  EXPECT_EQ(log.calls.load(), 0) << "the send did not return before its open time-out";
  WaitUntil([&] { return log.calls.load() != 0; }, std::chrono::seconds(10));
  EXPECT_EQ(log.calls.load(), 1);
  EXPECT_EQ(log.error.load(), 2u);
  EXPECT_EQ(log.phase.load(), 1u);

  // Stop during the retries of a queued send: it waits for the send, which ends with ERROR_CANCELLED.
  o.flags = ObFlagPlain | ObFlagAsync;
  o.openTimeout = ObOpenTimeoutForever;
  EXPECT_EQ(e.Send(UniqueName("void").c_str(), "x", 2, o, 0), 0u);
  Sleep(50);
  auto start = Clock::now();
  e.Stop();
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(log.calls.load(), 2);
  EXPECT_EQ(log.error.load(), 1223u);
  o.openTimeout = 200;

  Recorder r;
  std::wstring name = UniqueName("asyncok");
  ASSERT_EQ(r.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  ObVessik f;
  o.flags = ObFlagAsync;
  EXPECT_EQ(f.Send(name.c_str(), "y", 2, o, 0), 0u);
  ASSERT_TRUE(r.WaitFor(1, 5000));
  EXPECT_EQ(r.Snapshot()[0].flags, ObFlagPlain | ObFlagAsync);  // the sender's bit stays in the header
}

TEST(BusSend, FullReceiveQueueNeverHangsTheSender) {
  // A mailslot nobody reads: sends either queue or fail with an error, each in bounded time.
  std::wstring name = UniqueName("full");
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(name.c_str(), path);
  HANDLE slot = platform::CreateOverlappedMailslot(path, 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  ObVessik e;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  std::vector<char> kib(1024, 'k');
  kib.back() = 0;
  DWORD failure = 0;
  int sent = 0;
  for (; sent < 3000 && failure == 0; ++sent) {
    auto start = Clock::now();
    failure = e.Send(name.c_str(), kib.data(), 1024, o, 0);
    EXPECT_LT(MsSince(start), 10000);
  }
  // A queue that filled up ends the send with the write's own error, never a refusal.
  if (failure) {
    EXPECT_NE(failure, 1223u);
  }
  EXPECT_GT(sent, 1);
  // The backlog is still readable whole.
  DWORD next = 0, count = 0;
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, 64u + 1 + 1024);
  CloseHandle(slot);
}

// ---- The read binding with callbacks of the test's own.

namespace {

struct BindingProbe {
  std::atomic<int> reads{0};
  std::atomic<int> failReads{0};  // this many reads fail with ERROR_GEN_FAILURE
  std::atomic<int> deliveries{0};
  std::atomic<int> errors{0};
  std::atomic<DWORD> lastError{0};
};

void ProbeData(HANDLE, uint8_t*, uint32_t, void* context, PTP_CALLBACK_INSTANCE) {
  static_cast<BindingProbe*>(context)->deliveries++;
}

DWORD ProbeRead(HANDLE h, uint8_t* buffer, uint32_t capacity, DWORD* bytesRead, ObIoSlot* slot, void* context) {
  auto* probe = static_cast<BindingProbe*>(context);
  probe->reads++;
  if (probe->failReads.load() > 0) {
    probe->failReads--;
    return ERROR_GEN_FAILURE;
  }
  return ReadFile(h, buffer, capacity, bytesRead, &slot->overlapped) ? 0 : GetLastError();
}

void ProbeError(HANDLE, DWORD error, ObIoSlot*, void* context) {
  auto* probe = static_cast<BindingProbe*>(context);
  probe->lastError = error;
  probe->errors++;
}

}  // namespace

TEST(BusPoolIo, AReadChainEndedByAnErrorStartsAgain) {
  std::wstring name = UniqueName("restart");
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(name.c_str(), path);
  HANDLE slot = platform::CreateOverlappedMailslot(path, 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  BindingProbe probe;
  ObPoolIoCallbacks callbacks{ProbeData, ProbeRead, nullptr, ProbeError};
  ObPoolIo* io = nullptr;
  ASSERT_EQ(ObPool::Default().StartIo(&io, slot, callbacks, &probe, 0), 0u);
  auto m = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("a", 2));
  probe.failReads = 2;  // the read posted after the next message fails, and so does the first retry
  ASSERT_EQ(WriteRaw(name, m.data(), static_cast<uint32_t>(m.size())), 0u);
  WaitUntil([&] { return probe.errors.load() >= 2; }, std::chrono::milliseconds(2500), std::chrono::milliseconds(5));
  EXPECT_EQ(probe.errors.load(), 2);
  EXPECT_EQ(probe.lastError.load(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  ASSERT_EQ(WriteRaw(name, m.data(), static_cast<uint32_t>(m.size())), 0u);
  WaitUntil([&] { return probe.deliveries.load() >= 2; }, std::chrono::milliseconds(2500),
            std::chrono::milliseconds(5));
  EXPECT_EQ(probe.deliveries.load(), 2);  // not deaf
  io->Close(nullptr, true);
  io->Release();
  ObPool::Default().ReleaseObject();
}

TEST(BusPoolIo, LateWorkItemsDoNothingAfterClose) {
  std::wstring name = UniqueName("late");
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(name.c_str(), path);
  HANDLE slot = platform::CreateOverlappedMailslot(path, 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  BindingProbe probe;
  ObPoolIoCallbacks callbacks{ProbeData, nullptr, nullptr, ProbeError};
  ObPoolIo* io = nullptr;
  ASSERT_EQ(ObPool::Default().StartIo(&io, slot, callbacks, &probe, ObIoWorkItems), 0u);
  // A work item that a slow pool starts only after Close: it holds a reference of its own.
  auto* item = static_cast<ObIoWorkItem*>(HeapAlloc(GetProcessHeap(), 0, 12 + 4));
  item->owner = io;
  item->size = 4;
  io->AddRef();
  io->Close(nullptr, true);
  io->Release();  // the owner lets go; the item keeps the object alive
  ObPool::Default().ReleaseObject();
  io->RunWorkItem(item, nullptr);
  io->Release();
  EXPECT_EQ(probe.deliveries.load(), 0);
}

TEST(BusPoolIo, BuffersGrowToTheMessageAndShrinkWhenIdle) {
  ObIoSizeCheckIntervalMs = 300;
  Recorder r;
  std::wstring name = UniqueName("grow");
  ASSERT_EQ(r.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  std::string five(4999, 'f');
  five.push_back('\0');
  std::string seventy(69999, 's');
  seventy.push_back('\0');
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  ASSERT_EQ(sender.Send(name.c_str(), five.data(), 5000, o, 0), 0u);
  ASSERT_TRUE(r.WaitFor(1, 5000));
  EXPECT_EQ(r.Mailslot().PoolIo()->SlotBufferSize(0), 8192u);
  ASSERT_EQ(sender.Send(name.c_str(), seventy.data(), 70000, o, 0), 0u);
  ASSERT_TRUE(r.WaitFor(2, 5000));
  Sleep(20);
  EXPECT_EQ(r.Mailslot().PoolIo()->SlotBufferSize(0), 73728u);
  Sleep(400);
  ASSERT_EQ(sender.Send(name.c_str(), "small", ObSizeText, o, 0), 0u);
  ASSERT_TRUE(r.WaitFor(3, 5000));
  Sleep(20);
  EXPECT_EQ(r.Mailslot().PoolIo()->SlotBufferSize(0), 4096u);
  auto got = r.Snapshot();
  EXPECT_EQ(got[0].payload, five);  // whole, in one delivery each
  EXPECT_EQ(got[1].payload, seventy);
  ObIoSizeCheckIntervalMs = ObIoSizeCheckMs;
}

TEST(BusPoolIo, EveryIoFlagsCombinationDeliversEachMessageOnce) {
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    Recorder r;
    std::wstring name = UniqueName("flags");
    ASSERT_EQ(r.Open(name.c_str(), nullptr, 0, flags, nullptr), 0u) << flags;
    ObVessik sender;
    sender.SetEncryptByDefault(true);
    ObSendOptions o;
    std::string big(4999, 'g');
    big.push_back('\0');
    ASSERT_EQ(sender.Send(name.c_str(), "one", ObSizeText, o, 0), 0u);
    ASSERT_EQ(sender.Send(name.c_str(), big.data(), 5000, o, 0), 0u);
    ASSERT_EQ(sender.Send(name.c_str(), "three", ObSizeText, o, 0), 0u);
    ASSERT_TRUE(r.WaitFor(3, 5000)) << flags;
    Sleep(30);
    auto got = r.Snapshot();
    ASSERT_EQ(got.size(), 3u) << flags;
    std::vector<std::string> payloads;
    for (const Received& m : got) payloads.push_back(m.payload);
    std::sort(payloads.begin(), payloads.end());  // work items may finish in any order
    std::vector<std::string> expected = {std::string("one", 4), std::string("three", 6), big};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(payloads, expected) << flags;
  }
}

// An endpoint whose handler sends a request with a reply deadline, which starts the reply
// timer in the pool. A message that waited in the mailslot before the binding started went to
// that handler inline, on the thread that starts the binding and under the pool's lock, which the
// timer's start takes again: the binding never started. Here the start is done by hand, so that a
// message certainly waits when it begins.
TEST(BusPoolIo, AMessageWaitingWhenTheBindingStartsIsHandledOnAPoolThread) {
  struct Asker : Recorder {
    std::atomic<DWORD> handlerThread{0};
    std::atomic<DWORD> sent{~0u};
    std::atomic<bool> answered{false};
  } asker;
  ASSERT_EQ(asker.Open(UniqueName("asker").c_str(), nullptr, 0, 0, nullptr), 0u);
  asker.hook = [&](ObMessageHeader* header, uint32_t) {
    const std::string payload(reinterpret_cast<const char*>(header) + header->payloadOffset);
    if (payload == "ask") {
      asker.Reply(header, "answer");
      return;
    }
    if (payload != "waiting") return;
    asker.handlerThread = GetCurrentThreadId();
    ObReplyEntry entry;
    entry.kind = ObReplyKindCallback;
    entry.u.callback.replyCallback = [](ObVessik*, ObMessageHeader*, uint32_t, PTP_CALLBACK_INSTANCE, void* context) {
      static_cast<std::atomic<bool>*>(context)->store(true);
    };
    entry.u.callback.replyContext = &asker.answered;
    entry.deadline = GetTickCount64() + 10000;
    ObSendOptions options;
    options.flags = ObFlagPlain;
    asker.sent = asker.SendRequest(asker.OwnName().c_str(), "ask", ObSizeText, options, entry);
  };

  const std::wstring name = UniqueName("waiting");
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(name.c_str(), path);
  HANDLE slot = platform::CreateOverlappedMailslot(path, 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  auto waiting = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("waiting", 8));
  ASSERT_EQ(WriteRaw(name, waiting.data(), static_cast<uint32_t>(waiting.size())), 0u);
  ObPoolIoCallbacks callbacks{[](HANDLE, uint8_t* bytes, uint32_t size, void* context, PTP_CALLBACK_INSTANCE delivery) {
                                ObVessik::OnMailslotData(bytes, size, context, nullptr, delivery);
                              },
                              nullptr, nullptr, nullptr};
  ObPoolIo* io = nullptr;
  std::atomic<bool> started{false};
  std::atomic<DWORD> starter{0};
  std::thread start([&] {
    starter = GetCurrentThreadId();
    EXPECT_EQ(ObPool::Default().StartIo(&io, slot, callbacks, &asker, 0), 0u);
    started = true;
  });
  if (!WaitUntil([&] { return started.load(); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the binding's start hangs: its first message was handled under the pool's lock";
    std::fflush(stdout);
    std::_Exit(1);  // the pool's lock is held for good: nothing else in this process can go on
  }
  start.join();
  ASSERT_TRUE(WaitUntil([&] { return asker.answered.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(asker.sent.load(), 0u);
  EXPECT_NE(asker.handlerThread.load(), starter.load()) << "handled on the thread that started the binding";
  io->Close(nullptr, true);
  io->Release();
  ObPool::Default().ReleaseObject();
}

// Every worker of the pool blocked (more items than the pool ever had threads for) does not
// deafen an endpoint: its reading threads are not workers, and while a work item of its own
// waits for a worker, they handle what they read themselves.
TEST(BusPoolIo, AnEndpointAnswersWhileEveryWorkerIsBlocked) {
  constexpr int kBlockers = 600;
  struct Blockers {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> ended{0};
    ~Blockers() { CloseHandle(release); }
  } blockers;
  Recorder r;
  std::atomic<bool> firstArrived{false};
  std::atomic<bool> holdFirst{true};
  r.hook = [&](ObMessageHeader* header, uint32_t) {
    // The first message keeps its reading thread until the end, as a long handler does.
    if (std::string(reinterpret_cast<const char*>(header) + header->payloadOffset) != "first") return;
    firstArrived = true;
    WaitUntil([&] { return !holdFirst.load(); }, std::chrono::seconds(60));
  };
  const std::wstring name = UniqueName("blocked");
  ASSERT_EQ(r.Open(name.c_str(), nullptr, 0, ObIoWorkItems, nullptr), 0u);
  for (int i = 0; i < kBlockers; ++i)
    ASSERT_TRUE(TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, PVOID p) {
          auto* b = static_cast<Blockers*>(p);
          WaitForSingleObject(b->release, 60000);
          b->ended++;
        },
        &blockers, nullptr));
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  // "first" is handled where it was read and holds that thread; "second" finds it pending and
  // goes to a work item, which waits behind the blocked ones.
  ASSERT_EQ(sender.Send(name.c_str(), "first", ObSizeText, o, 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return firstArrived.load(); }, std::chrono::seconds(10)));
  ASSERT_EQ(sender.Send(name.c_str(), "second", ObSizeText, o, 0), 0u);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sender.Send(name.c_str(), "next", ObSizeText, o, 0), 0u);
    if (!r.WaitFor(static_cast<size_t>(1 + i), 10000)) break;
    ++answered;
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(blockers.ended.load(), 0);
  holdFirst = false;
  SetEvent(blockers.release);
  EXPECT_TRUE(r.WaitFor(22, 60000));
  EXPECT_TRUE(WaitUntil([&] { return blockers.ended.load() == kBlockers; }, std::chrono::seconds(60)));
}

// A request's payload framing is judged by the receiver (the host server logs it), so such a
// request still arrives.
TEST(BusReceive, RequestFramingIsLeftToTheReceiver) {
  std::vector<uint8_t> good = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("{}", 3));
  std::vector<std::vector<uint8_t>> framing;
  { auto m = good; H(m)->payloadOffset = 60; framing.push_back(m); }  // inside the header
  { auto m = good; H(m)->payloadSize = 4; framing.push_back(m); }     // runs past the end
  { auto m = good; H(m)->payloadOffset = 0xFFFF; framing.push_back(m); }
  { auto m = good; H(m)->payloadSize = 0xFFFFFFFFu; framing.push_back(m); }  // offset + size wraps
  { auto m = good; H(m)->payloadOffset = 0; H(m)->payloadSize = 2; framing.push_back(m); }
  for (size_t i = 0; i < framing.size(); ++i) {
    Recorder r;
    std::vector<uint8_t> copy = framing[i];
    r.Receive(copy.data(), static_cast<uint32_t>(copy.size()), nullptr);
    EXPECT_EQ(r.Count(), 1u) << "request case " << i;
  }
}
