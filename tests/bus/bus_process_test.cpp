// Two real processes on the real bus: the test and bus_test_peer.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>

#include "bus/vessik.h"
#include "bus_test_util.h"
#include "tests/support/wait_until.h"

using namespace bustest;
using test_support::WaitUntil;

namespace {

struct PeerPair : public ::testing::Test {
  void StartPeer(uint32_t peerIoFlags = 0, uint32_t ownIoFlags = 0) {
    own = UniqueName("test");
    peerName = UniqueName("peer");
    ASSERT_EQ(me.Open(own.c_str(), nullptr, 0, ownIoFlags, nullptr), 0u);
    peer = std::make_unique<Peer>(
        std::vector<std::string>{"serve", Narrow(peerName), Narrow(own), std::to_string(peerIoFlags)});
    ASSERT_EQ(peer->ReadLine(10000), "ready 0");
  }
  void TearDown() override {
    if (peer) {
      // From an endpoint of its own: ours may be stopped already.
      ObVessik closer;
      ObSendOptions o;
      o.flags = ObFlagPlain;
      o.openTimeout = 2000;
      if (closer.Send(peerName.c_str(), "quit", ObSizeText, o, 0) != 0) peer->Kill(SIGKILL);
      peer->Wait();
    }
    me.Stop();
  }
  DWORD SendTo(const std::string& text, uint32_t flags) {
    ObSendOptions o;
    o.flags = flags;
    o.openTimeout = 2000;
    return me.Send(peerName.c_str(), text.c_str(), ObSizeText, o, 0);
  }
  std::wstring own, peerName;
  Recorder me;
  std::unique_ptr<Peer> peer;
};

}  // namespace

TEST_F(PeerPair, EncryptedAndPlainBothWays) {
  StartPeer();
  ASSERT_EQ(SendTo("secret", ObFlagEncrypted), 0u);
  ASSERT_EQ(SendTo("open", ObFlagPlain), 0u);
  ASSERT_TRUE(me.WaitFor(2, 10000));
  auto got = me.Snapshot();
  // The peer answers each with the same envelope; its order follows ours.
  EXPECT_EQ(got[0].payload, std::string("secret", 7));
  EXPECT_EQ(got[0].flags, ObFlagEncrypted);
  EXPECT_EQ(got[1].payload, std::string("open", 5));
  EXPECT_EQ(got[1].flags, ObFlagPlain);
  EXPECT_EQ(got[0].magic, ObMagicRequest);
}

TEST_F(PeerPair, BusRepliesCarryTheFlagAndTheId) {
  StartPeer();
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[64] = {};
  uint32_t size = 0;
  ObReplyEntry entry;
  entry.kind = ObReplyKindCopy;
  entry.u.copy.buffer = buffer;
  entry.u.copy.capacity = sizeof(buffer);
  entry.u.copy.payloadSize = &size;
  entry.event = done;
  ObSendOptions o;
  o.flags = ObFlagEncrypted;
  o.openTimeout = 2000;
  uint64_t id = 0;
  ASSERT_EQ(me.SendRequest(peerName.c_str(), "ping", ObSizeText, o, entry, &id), 0u);
  ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(buffer, "re:ping");
  EXPECT_EQ(me.Count(), 0u);
  CloseHandle(done);

  // The same through a raw mailslot, to see the reply header itself.
  std::wstring rawName = UniqueName("rawreply");
  RawSlot raw(rawName);
  ASSERT_EQ(raw.error, 0u);
  auto request = Encrypt(BuildPlain(ObMagicRequest, ObFlagPlain, 0x1122334455667788ull, std::string("hi", 3),
                                    Narrow(rawName)));
  ASSERT_EQ(WriteRaw(peerName, request.data(), static_cast<uint32_t>(request.size())), 0u);
  ASSERT_TRUE(raw.WaitFor(1, 10000));
  auto wire = Decrypt(raw.Snapshot()[0]);
  ASSERT_GE(wire.size(), 64u);
  const auto* h = reinterpret_cast<const ObMessageHeader*>(wire.data());
  EXPECT_EQ(h->magic, ObMagicReply);
  EXPECT_EQ(h->flags, ObFlagEncrypted | ObFlagReply);
  EXPECT_EQ(h->messageId, 0x1122334455667788ull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()) + h->payloadOffset, h->payloadSize),
            std::string("re:hi", 6));
}

TEST_F(PeerPair, LargeMessagesArriveWholeInOneDelivery) {
  StartPeer();
  ASSERT_EQ(SendTo("big 5000", ObFlagEncrypted), 0u);
  ASSERT_EQ(SendTo("big 70000", ObFlagPlain), 0u);
  ASSERT_TRUE(me.WaitFor(2, 10000));
  Sleep(50);
  auto got = me.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  std::string five(4999, 'b'), seventy(69999, 'b');
  five.push_back('\0');
  seventy.push_back('\0');
  EXPECT_EQ(got[0].payload, five);
  EXPECT_EQ(got[1].payload, seventy);
}

TEST_F(PeerPair, IoFlags2HandlesTwoMessagesAtOnce) {
  std::atomic<int> inside{0}, most{0};
  me.hook = [&](ObMessageHeader*, uint32_t) {
    int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Stay until a second handler joins (or give up after 3 s).
    WaitUntil([&] { return most.load() >= 2; }, std::chrono::seconds(3));
    --inside;
  };
  StartPeer(0, 2);
  ASSERT_EQ(SendTo("pair", ObFlagEncrypted), 0u);
  ASSERT_TRUE(me.WaitFor(2, 10000));
  EXPECT_EQ(most.load(), 2);
  me.hook = nullptr;
}

TEST_F(PeerPair, StopWaitsForADeliveryInProgress) {
  std::atomic<bool> inside{false}, finished{false};
  me.hook = [&](ObMessageHeader*, uint32_t) {
    inside = true;
    Sleep(300);
    finished = true;
  };
  StartPeer(0, 2);
  ASSERT_EQ(SendTo("slow", ObFlagEncrypted), 0u);
  WaitUntil([&] { return inside.load(); }, std::chrono::seconds(5), std::chrono::milliseconds(5));
  ASSERT_TRUE(inside);
  me.Stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(me.Count(), 1u);
  me.hook = nullptr;
}

TEST(BusProcess, SecondEndpointOfANameFailsInAnotherProcess) {
  std::wstring name = UniqueName("dup");
  ObVessik mine;
  ASSERT_EQ(mine.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  Peer other({"open", Narrow(name)});
  EXPECT_EQ(other.ReadLine(10000), "183");
  other.Wait();
  mine.Stop();
  Peer after({"open", Narrow(name)});
  EXPECT_EQ(after.ReadLine(10000), "0");
}

TEST(BusProcess, KilledEndpointCanBeOpenedAgainAtOnce) {
  std::wstring name = UniqueName("killed");
  Peer holder({"hold", Narrow(name)});
  ASSERT_EQ(holder.ReadLine(10000), "ready 0");
  ObVessik mine;
  EXPECT_EQ(mine.Open(name.c_str(), nullptr, 0, 0, nullptr), 183u);
  holder.Kill(SIGKILL);
  holder.Wait();
  // Sending to the dead endpoint fails rather than vanishing into a stale socket.
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  EXPECT_EQ(sender.Send(name.c_str(), "x", 2, o, 0), 2u);
  Recorder again;
  ASSERT_EQ(again.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(sender.Send(name.c_str(), "x", 2, o, 0), 0u);
  EXPECT_TRUE(again.WaitFor(1, 5000));
}

TEST(BusProcess, EveryProcessDerivesTheSameKey) {
  Peer a({"key"}), b({"key"});
  std::string ka = a.ReadLine(10000), kb = b.ReadLine(10000);
  EXPECT_EQ(ka.size(), 64u);
  EXPECT_EQ(ka, kb);
  ObVessik e;
  uint8_t key[32];
  e.GetKeyMaterial(key, 32, nullptr);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
  EXPECT_EQ(ka, std::string(hex));
}

TEST_F(PeerPair, MalformedMessagesFromOutsideAreDroppedSilently) {
  StartPeer();
  // Written straight to our endpoint: none may reach OnReceive; the good one after them does.
  auto good = BuildPlain(ObMagicRequest, ObFlagPlain, 0, std::string("fine", 5));
  auto wrongKey = Encrypt(good);
  wrongKey[30] ^= 0xFF;  // garbles the first block...
  wrongKey[wrongKey.size() - 20] ^= 0xFF;  // ...and the padding of the last
  auto wrongVersion = good;
  reinterpret_cast<ObMessageHeader*>(wrongVersion.data())->version = 3;
  EXPECT_EQ(WriteRaw(own, wrongKey.data(), static_cast<uint32_t>(wrongKey.size())), 0u);
  EXPECT_EQ(WriteRaw(own, good.data(), 63), 0u);
  EXPECT_EQ(WriteRaw(own, wrongVersion.data(), static_cast<uint32_t>(wrongVersion.size())), 0u);
  // And through the peer: a request it echoes proves the path is alive afterwards.
  ASSERT_EQ(SendTo("after", ObFlagEncrypted), 0u);
  ASSERT_TRUE(me.WaitFor(1, 10000));
  Sleep(50);
  auto got = me.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, std::string("after", 6));
}

#ifndef _WIN32  // the peer is stopped with a signal
// A 16 MiB - 1 text (with its NUL, the largest a send takes) while the reader is behind: its
// process stopped until its connection is full. The kernel keeps it; it passes whole.
TEST_F(PeerPair, LargestTextPassesWhileTheReaderIsBehind) {
  StartPeer();
  ASSERT_EQ(kill(peer->pid(), SIGSTOP), 0);
  constexpr int kSmall = 500;  // more than one connection holds
  for (int i = 0; i < kSmall; ++i) ASSERT_EQ(SendTo("small" + std::to_string(i), ObFlagPlain), 0u) << i;
  const std::string big(ObMaxTextScan - 1, 'x');
  EXPECT_EQ(SendTo(big, ObFlagPlain), 0u);
  ASSERT_EQ(kill(peer->pid(), SIGCONT), 0);
  // The peer answers each with the same text, in order.
  ASSERT_TRUE(me.WaitFor(kSmall + 1, 60000)) << me.Count();
  auto got = me.Snapshot();
  EXPECT_EQ(got[kSmall - 1].payload, "small" + std::to_string(kSmall - 1) + std::string(1, '\0'));
  EXPECT_TRUE(got[kSmall].payload == big + std::string(1, '\0')) << got[kSmall].payload.size();
}
#endif
