// Wire format, envelope, key material, name expansion, trace hook and buffer sizing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/pool_io.h"
#include "bus/trace.h"
#include "bus/vessik.h"
#include "bus_test_util.h"
#include "ostrik_settings.h"
#include "platform/text.h"

using bustest::RawSlot;
using bustest::UniqueName;

namespace {

// Tests check what ObVessik::Send writes to the wire, and the helpers behind it: the size rules,
// AES-CBC, key building, mailslot name rules, the trace hook, duration text and page-rounded
// buffers. Send tests capture the real datagram: SendFromAB opens a sender whose own name is AB
// and sends to a raw mailslot. Each test then reads the fields by casting the bytes to
// ObMessageHeader, which requires at least a full header to be present. The trace tests share the
// LogCallbacks singleton. TraceTest installs a recording sink, and every test that sets a sink or
// filter clears it again so later tests start with none.
const ObMessageHeader* Header(const std::vector<uint8_t>& m) {
  return reinterpret_cast<const ObMessageHeader*>(m.data());
}

// Sends from an endpoint with the own name AB to a raw mailslot and returns the datagram.
std::vector<uint8_t> SendFromAB(const void* data, uint32_t size, uint32_t flags, bool encryptByDefault,
                                uint32_t* resolved = nullptr) {
  // A fresh unique name per call keeps datagrams from separate sends, and separate tests, out of
  // each other's slot.
  std::wstring target = UniqueName("raw");
  RawSlot raw(target);
  EXPECT_EQ(raw.error, 0u);
  ObVessik sender;
  // The own name is the text after the last backslash, so a unique folder gives the name AB.
  std::wstring name = UniqueName("dir") + L"\\AB";
  EXPECT_EQ(sender.Open(name.c_str(), nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(sender.OwnName(), L"AB");
  // The default only matters when the flags name neither Plain nor Encrypted; FlagResolution shows
  // explicit flags win.
  sender.SetEncryptByDefault(encryptByDefault);
  ObSendOptions options;
  options.flags = flags;
  EXPECT_EQ(sender.Send(target.c_str(), data, size, options, 0), 0u);
  // Send writes the resolved flags back into options.flags, which is how FlagResolution sees the
  // choice without parsing the datagram.
  if (resolved) *resolved = options.flags;
  EXPECT_TRUE(raw.WaitFor(1, 5000));
  auto all = raw.Snapshot();
  // An empty vector when nothing arrived lets the caller's size assertion fail instead of indexing
  // past the end.
  return all.empty() ? std::vector<uint8_t>() : all[0];
}

}  // namespace

// Trace: 64-byte header, then "AB\0" at 64 (3 bytes), then "{}\0" at 67 (3 bytes), giving 70.
// replyToOffset 0 means no reply-to name, and a plain message leaves the IV all zero.
TEST(BusFormat, WorkedExamplePlainIs70Bytes) {
  std::vector<uint8_t> m = SendFromAB("{}", 3, ObFlagPlain, false);
  ASSERT_EQ(m.size(), 70u);
  const ObMessageHeader* h = Header(m);
  EXPECT_EQ(h->magic, ObMagicRequest);
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(h->flags, ObFlagPlain);
  EXPECT_EQ(h->senderNameOffset, 64);
  EXPECT_EQ(h->replyToOffset, 0);
  EXPECT_EQ(h->payloadOffset, 67);
  EXPECT_EQ(h->payloadSize, 3u);
  EXPECT_EQ(h->reserved1, 0u);
  EXPECT_EQ(h->reserved2, 0u);
  EXPECT_EQ(h->messageId, 0u);
  EXPECT_EQ(h->threadId, GetCurrentThreadId());
  EXPECT_NE(uint64_t{h->sendTime}, 0u);
  for (uint8_t b : h->iv) EXPECT_EQ(b, 0);
  EXPECT_EQ(std::memcmp(m.data() + 64, "AB\0{}\0", 6), 0);
}

TEST(BusFormat, EncryptedSizesFollowPkcs7) {
  // L = 42 -> 76 bytes; L = 48 (a whole number of blocks) gains a block -> 92 bytes.
  struct Case {
    std::string payload;
    size_t written;
  } cases[] = {{std::string("{}", 3), 76}, {std::string("12345678", 9), 92}};
  for (const Case& c : cases) {
    // Flags 0 with encryption by default resolves to Encrypted, as FlagResolution also checks.
    std::vector<uint8_t> m = SendFromAB(c.payload.data(), static_cast<uint32_t>(c.payload.size()), 0, true);
    ASSERT_EQ(m.size(), c.written) << c.payload;
    const ObMessageHeader* h = Header(m);
    EXPECT_EQ(h->flags, ObFlagEncrypted);
    EXPECT_EQ(h->magic, ObMagicRequest);
    bool ivSet = false;
    for (uint8_t b : h->iv) ivSet |= b != 0;
    EXPECT_TRUE(ivSet);
    // The envelope really covers byte 28 on: the payload is not visible.
    EXPECT_EQ(std::search(m.begin(), m.end(), c.payload.begin(), c.payload.end() - 1), m.end());
  }
}

// The same payload, key and sender are used twice, so any difference in IV or in the 48 bytes from
// offset 28 (76 - 28) must come from a new IV per message.
TEST(BusFormat, FreshIvPerMessage) {
  std::vector<uint8_t> a = SendFromAB("{}", 3, ObFlagEncrypted, false);
  std::vector<uint8_t> b = SendFromAB("{}", 3, ObFlagEncrypted, false);
  ASSERT_EQ(a.size(), 76u);
  ASSERT_EQ(b.size(), 76u);
  EXPECT_NE(std::memcmp(Header(a)->iv, Header(b)->iv, 16), 0);
  EXPECT_NE(std::memcmp(a.data() + 28, b.data() + 28, 48), 0);
}

// Rules traced by the cases: flags 0 take the default; Plain plus Encrypted resolves to Encrypted;
// explicit Plain overrides an encrypt default; the Reply bit is kept and switches the magic to
// ObMagicReply.
TEST(BusFormat, FlagResolution) {
  struct Case {
    uint32_t flags;
    bool byDefault;
    uint32_t expected;
  } cases[] = {
      {0, true, ObFlagEncrypted},
      {0, false, ObFlagPlain},
      {ObFlagPlain | ObFlagEncrypted, false, ObFlagEncrypted},
      {ObFlagPlain, true, ObFlagPlain},
      {ObFlagReply | ObFlagPlain, true, ObFlagReply | ObFlagPlain},
  };
  for (const Case& c : cases) {
    uint32_t resolved = 0;
    std::vector<uint8_t> m = SendFromAB("{}", 3, c.flags, c.byDefault, &resolved);
    ASSERT_GE(m.size(), 64u);
    EXPECT_EQ(resolved, c.expected) << c.flags;
    EXPECT_EQ(Header(m)->flags, c.expected) << c.flags;
    EXPECT_EQ(Header(m)->magic, (c.expected & ObFlagReply) ? ObMagicReply : ObMagicRequest);
  }
}

// ObSizeText takes the size from the text up to and including its NUL, so "abc" counts as 4. An
// endpoint that was never opened still sends, with an own name that is just the NUL at 64: 64 + 1
// + 4 = 69.
TEST(BusFormat, TextSizeCountsNulAndEmptyOwnName) {
  std::wstring target = UniqueName("raw");
  RawSlot raw(target);
  ASSERT_EQ(raw.error, 0u);
  ObVessik never;  // never opened: empty own name
  ObSendOptions options;
  options.flags = ObFlagPlain;
  ASSERT_EQ(never.Send(target.c_str(), "abc", ObSizeText, options, 0), 0u);
  ASSERT_TRUE(raw.WaitFor(1, 5000));
  std::vector<uint8_t> m = raw.Snapshot()[0];
  ASSERT_EQ(m.size(), 64u + 1 + 4);
  EXPECT_EQ(Header(m)->payloadOffset, 65);
  EXPECT_EQ(Header(m)->payloadSize, 4u);
  EXPECT_EQ(m[64], 0);
  EXPECT_EQ(std::memcmp(m.data() + 65, "abc", 4), 0);
}

TEST(BusFormat, SendRefusesBadArguments) {
  ObVessik e;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  // Longer than ObMaxTextScan with no NUL anywhere, so an ObSizeText scan reaches its limit
  // without finding an end.
  std::vector<char> noNul(ObMaxTextScan + 16, 'x');
  EXPECT_EQ(e.Send(nullptr, "a", 2, o, 0), 87u);
  EXPECT_EQ(e.Send(L"", "a", 2, o, 0), 87u);
  EXPECT_EQ(e.Send(L"x", nullptr, 2, o, 0), 87u);
  EXPECT_EQ(e.Send(L"x", "a", 0, o, 0), 87u);
  EXPECT_EQ(e.Send(L"x", noNul.data(), ObSizeText, o, 0), 13u);
  // A size whose message would not fit in 32 bits is refused before anything is allocated.
  EXPECT_EQ(e.Send(L"x", "a", 0xFFFFFFF0u, o, 0), 87u);
  o.flags = ObFlagEncrypted;
  // With the one-byte empty own name, 64 + 1 + 0xFFFFFFBE is 0xFFFFFFFF, which still fits. The
  // encrypted size goes past 32 bits, as ObEncryptedSize(0xFFFFFFFC) = 0 below shows.
  EXPECT_EQ(e.Send(L"x", "a", 0xFFFFFFBEu, o, 0), 87u);  // plain fits in 32 bits, the padded form does not
}

// ObEncryptedSize pads the bytes from offset 28 up to a whole block, adding a block when they are
// already whole. 70 gives 28 + 48 = 76. 76 gives 28 + 64 = 92. 0xFFFFFFFB - 28 = 0xFFFFFFDF pads
// to 0xFFFFFFE0, giving 0xFFFFFFFC. 0xFFFFFFFC - 28 is already whole, so it grows to 0xFFFFFFF0,
// and adding 28 would pass 32 bits, so the result is 0.
TEST(BusFormat, EncryptedSizeAndRanges) {
  EXPECT_EQ(ObEncryptedSize(70), 76u);
  EXPECT_EQ(ObEncryptedSize(76), 92u);
  EXPECT_EQ(ObEncryptedSize(0xFFFFFFFBu), 0xFFFFFFFCu);
  EXPECT_EQ(ObEncryptedSize(0xFFFFFFFCu), 0u);  // the padded size would pass 32 bits
  // ObRangeInside(offset, length, total): 64 + 6 ends exactly at 70 and is accepted. An offset
  // past the end fails even with length 0. 65 + 0xFFFFFFFF wraps to 64, which a plain sum check
  // would wrongly accept.
  EXPECT_TRUE(ObRangeInside(64, 6, 70));
  EXPECT_FALSE(ObRangeInside(64, 7, 70));
  EXPECT_FALSE(ObRangeInside(71, 0, 70));
  EXPECT_FALSE(ObRangeInside(65, 0xFFFFFFFFu, 70));  // the sum wraps in 32 bits
}

TEST(BusCrypto, AesCbcCryptRefusesArguments) {
  uint8_t key[32] = {1};
  uint8_t iv[16] = {2};
  uint8_t in[32] = {};
  uint8_t out[48];
  struct Case {
    uint32_t mode;
    const uint8_t* input;
    uint32_t length;
    uint32_t capacity;
    const uint8_t* key;
  } cases[] = {
      {1, nullptr, 16, 48, key}, {1, in, 0, 48, key}, {1, in, 16, 0, key},
      {1, in, 32, 16, key},      {1, in, 16, 48, nullptr}, {3, in, 16, 48, key},
  };
  for (const Case& c : cases) {
    uint32_t size = c.capacity;
    EXPECT_EQ(AesCbcCrypt(c.mode, c.input, c.length, out, &size, c.key, iv), 87) << c.mode << " " << c.length;
  }
}

TEST(BusCrypto, RoundTripAndBadCiphertext) {
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  uint8_t ivBefore[16];
  std::memcpy(ivBefore, iv, 16);
  uint8_t data[64];
  for (int i = 0; i < 42; ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
  uint8_t original[42];
  std::memcpy(original, data, 42);
  uint32_t size = 48;
  // The call encrypts in place: 42 bytes pad to 48, so the buffer must hold 48 and size carries
  // the capacity in and the written length out.
  ASSERT_EQ(AesCbcCrypt(1, data, 42, data, &size, key, iv), 0);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(std::memcmp(iv, ivBefore, 16), 0);  // the caller's IV is not advanced
  uint32_t plain = 48;
  ASSERT_EQ(AesCbcCrypt(2, data, 48, data, &plain, key, iv), 0);
  EXPECT_EQ(plain, 42u);
  EXPECT_EQ(std::memcmp(data, original, 42), 0);

  // 47 bytes is not a whole number of 16-byte blocks, so decryption must fail with a negative
  // result.
  uint32_t odd = 47;
  EXPECT_LT(AesCbcCrypt(2, data, 47, data, &odd, key, iv), 0);
  key[0] ^= 1;  // wrong key: the padding check fails
  size = 48;
  uint8_t again[48];
  std::memcpy(again, original, 42);
  // right flips byte 0 back, so it is the key used for the round trip above. The ciphertext below
  // is made with the correct key and then decrypted with wrong ones.
  uint8_t right[32];
  std::memcpy(right, key, 32);
  right[0] ^= 1;
  ASSERT_EQ(AesCbcCrypt(1, again, 42, again, &size, right, iv), 0);
  int failures = 0;
  // key[0] stays flipped, so all 8 keys differ from right, even on the trial where key[1] takes
  // its original value 7. A trial counts as failed on an error return, a wrong length, or wrong
  // bytes.
  for (int trial = 0; trial < 8; ++trial) {
    uint32_t n = 48;
    uint8_t copy[48];
    std::memcpy(copy, again, 48);
    key[1] = static_cast<uint8_t>(trial);
    if (AesCbcCrypt(2, copy, 48, copy, &n, key, iv) != 0 || n != 42 || std::memcmp(copy, original, 42) != 0)
      ++failures;
  }
  EXPECT_EQ(failures, 8);
}

TEST(BusKey, MaterialRules) {
  ObVessik e;
  uint8_t iv[16] = {}, iv2[16] = {};
  // With a null key, only a fresh IV is produced, and two calls must differ.
  ASSERT_EQ(e.GetKeyMaterial(nullptr, 32, iv), 0);
  ASSERT_EQ(e.GetKeyMaterial(nullptr, 32, iv2), 0);
  EXPECT_NE(std::memcmp(iv, iv2, 16), 0);

  uint8_t key20[24];
  std::memset(key20, 0xAA, sizeof(key20));
  // A length of 20 zero-fills exactly 20 bytes; the 0xAA at index 20 shows nothing past the length
  // is written.
  e.GetKeyMaterial(key20, 20, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(key20[i], 0);
  EXPECT_EQ(key20[20], 0xAA);

  uint8_t a[32], b[32];
  e.GetKeyMaterial(a, 32, nullptr);
  e.GetKeyMaterial(b, 32, nullptr);
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  EXPECT_NE(BusKeyBootValue.load(), 0u);
  uint8_t expected[32];
  ObBuildBusKey(BusKeyBootValue.load(), expected, 32);
  EXPECT_EQ(std::memcmp(a, expected, 32), 0);
}

TEST(BusKey, WordsFollowTheConstants) {
  const uint32_t* c = ostrik_settings::kBusKeyConstants;
  const uint64_t boot = 0x0123456789ABCDEFull;
  const uint32_t lo = 0x89ABCDEFu, hi = 0x01234567u;
  uint8_t k16[16], k24[24], k32[32];
  ObBuildBusKey(boot, k16, 16);
  ObBuildBusKey(boot, k24, 24);
  ObBuildBusKey(boot, k32, 32);
  // Reads key word i as a little-endian 32-bit value.
  auto word = [](const uint8_t* k, int i) {
    return uint32_t{k[i * 4]} | uint32_t{k[i * 4 + 1]} << 8 | uint32_t{k[i * 4 + 2]} << 16 |
           uint32_t{k[i * 4 + 3]} << 24;
  };
  // Each word is one half of the boot value XORed with a fixed set of kBusKeyConstants that
  // depends on the key length and the word index; the assertions pin several of those sets.
  EXPECT_EQ(word(k16, 0), lo ^ c[0]);
  EXPECT_EQ(word(k16, 3), hi ^ c[0] ^ c[2]);
  EXPECT_EQ(word(k24, 0), lo ^ c[0] ^ c[3]);
  EXPECT_EQ(word(k24, 4), lo ^ c[3] ^ c[5]);
  EXPECT_EQ(word(k32, 0), lo ^ c[0] ^ c[3] ^ c[6]);
  EXPECT_EQ(word(k32, 7), hi ^ c[6] ^ c[0]);
  uint8_t other[32];
  ObBuildBusKey(boot + 1, other, 32);
  EXPECT_NE(std::memcmp(k32, other, 32), 0);
}

// ExpandMailslotName puts the mailslot prefix in front of the name. It replaces %pid%, %tid%,
// %sess% and %ticks% regardless of case, and leaves unknown tokens and backslashes as written.
TEST(BusNames, ExpandTokens) {
  wchar_t out[ObMaxEndpointName];
  const std::wstring prefix = L"\\\\.\\mailslot\\Vessik\\";
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring tid = std::to_wstring(GetCurrentThreadId());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  struct Case {
    const wchar_t* name;
    std::wstring expected;
  } cases[] = {
      {L"W%pid%", prefix + L"W" + pid},
      {L"W%PID%", prefix + L"W" + pid},
      {L"%pid%%pid%", prefix + pid + pid},
      {L"x%tid%", prefix + L"x" + tid},
      {L"s%SESS%", prefix + L"s" + std::to_wstring(session)},
      {L"A\\B", prefix + L"A\\B"},
      {L"%nope%", prefix + L"%nope%"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandMailslotName(c.name, out), c.expected) << c.name;

  ExpandMailslotName(L"%ticks%", out);
  std::wstring ticks = std::wstring(out).substr(prefix.size());
  EXPECT_GE(ticks.size(), 8u);
  // Ticks are written as lowercase hex, so only 0-9 and a-f may appear.
  EXPECT_EQ(ticks.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);

  EXPECT_EQ(ExpandMailslotName(nullptr, out), std::wstring());
  EXPECT_EQ(ExpandMailslotName(L"", out), std::wstring());
  // A 259-character name is kept and the result cut to 259 characters. A 260-character name gives
  // an empty result rather than a cut one.
  std::wstring n259(259, L'n'), n260(260, L'n');
  EXPECT_EQ(std::wstring(ExpandMailslotName(n259.c_str(), out)), (prefix + n259).substr(0, 259));
  EXPECT_EQ(std::wstring(ExpandMailslotName(n260.c_str(), out)), std::wstring());
  // A replacement that would pass 259 characters is not made: the counter has at least 8 digits.
  std::wstring nearFull = std::wstring(252, L'n') + L"%ticks%";
  ExpandMailslotName(nearFull.c_str(), out);
  EXPECT_EQ(std::wstring(out), (prefix + nearFull).substr(0, 259));
  // A path cut at 259 characters never ends in half a character: on Windows U+1F600 is two
  // UTF-16 units, and the cut would fall between them.
  const std::wstring wide = std::wstring(238, L'n') + L"\U0001F600";
  std::string utf8;
  EXPECT_TRUE(platform::ToUtf8Strict(ExpandMailslotName(wide.c_str(), out), utf8));
  // rfind at position 0 tests that the UTF-8 result starts with the prefix and the 238 n's.
  EXPECT_EQ(utf8.rfind(platform::ToUtf8(prefix + std::wstring(238, L'n')), 0), 0u);
}

TEST(BusNames, NamesNeverLeaveTheMailslotNamespace) {
  struct Case {
    const wchar_t* name;
    DWORD expected;
  } cases[] = {
      {L"host", 0},       {L"a.b", 0},          {L"A\\B", 0},       {L".hidden", 0},
      {L"..", 123},       {L".", 123},          {L"..\\pipe\\x", 123}, {L"a\\..\\..\\b", 123},
      {L"a/../b", 123},   {L"a\\.\\b", 123},    {L"a\\...", 123},   {L"a\\. .", 123},
  };
  wchar_t out[ObMaxEndpointName];
  for (const Case& c : cases) {
    EXPECT_EQ(ObCheckEndpointName(c.name), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(std::wstring(ExpandMailslotName(c.name, out)), std::wstring()) << c.name;
    }
  }
  ObVessik e;
  EXPECT_EQ(e.Open(L"..\\..\\escape", nullptr, 0, 0, nullptr), 123u);
  ObSendOptions o;
  o.flags = ObFlagPlain;
  // A failed Open leaves the endpoint closed, and Send then reports 1223 before looking at the
  // target. A never-opened endpoint is not closed, so it reaches the name check and gets 123.
  EXPECT_EQ(e.Send(L"..\\x", "a", 2, o, 0), 1223u);  // closed by the failed Open
  ObVessik fresh;
  EXPECT_EQ(fresh.Send(L"..\\x", "a", 2, o, 0), 123u);
}

namespace {

// Parallel vectors with one entry per line that reaches the sink, in delivery order.
struct SinkRecord {
  std::vector<std::string> lines;
  std::vector<std::string> tags;
  std::vector<std::string> components;
  std::vector<uint32_t> levels;
};

DWORD RecordSink(void* context, uint32_t level, const char* component, const char* tag, const char* text) {
  auto* r = static_cast<SinkRecord*>(context);
  r->lines.push_back(text);
  r->tags.push_back(tag);
  r->components.push_back(component);
  r->levels.push_back(level);
  return 0;
}

// Filter that drops every level-2 line; returning true lets a line through.
bool DropLevel2(void*, uint32_t level, const char*, const char*) { return level != 2; }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCallbacks::GetInstance().SetSink(RecordSink, &record); }
  // The sink and filter live in a process-wide singleton, so both are cleared or they would reach
  // into later tests.
  void TearDown() override {
    LogCallbacks::GetInstance().SetSink(nullptr, nullptr);
    LogCallbacks::GetInstance().SetFilter(nullptr, nullptr);
  }
  SinkRecord record;
};

}  // namespace

namespace {
int filterCalls = 0;
bool CountingFilter(void*, uint32_t, const char*, const char*) {
  ++filterCalls;
  return true;
}
}  // namespace

TEST(BusTraceNoSink, NothingIsCalled) {
  // Holds only because every test that sets a sink removes it in TearDown.
  EXPECT_FALSE(TraceEnabled());
  LogCallbacks::GetInstance().SetFilter(CountingFilter, nullptr);
  // Without a sink not even the filter runs, let alone the formatting of these arguments.
  EXPECT_EQ(Trace("I/O", 2, L"%s %s %s", L"a", L"b", L"c"), 0u);
  EXPECT_EQ(LogCallbacks::GetInstance().Log(0, "c", "t", "%s", "narrow"), 0u);
  EXPECT_EQ(filterCalls, 0);
  // Cleared so the counting filter does not stay installed for later tests.
  LogCallbacks::GetInstance().SetFilter(nullptr, nullptr);
}

TEST_F(TraceTest, FormatsDeliversAndFilters) {
  char took[128];
  Trace("Pool", 0, L"StopTimer( \"%hs\" ) = 0x%x (%hs)\n", "ReplyMap", 0u, FormatDuration(1000, took));
  ASSERT_EQ(record.lines.size(), 1u);
  // The trailing newline is removed before delivery, %hs takes narrow strings, and
  // FormatDuration(1000) gives "1s".
  EXPECT_EQ(record.lines[0], "StopTimer( \"ReplyMap\" ) = 0x0 (1s)");
  EXPECT_EQ(record.tags[0], "Pool");
  EXPECT_EQ(record.components[0], "");
  EXPECT_EQ(record.levels[0], 0u);

  // DropLevel2 stops the level-2 line, so only the Slot line arrives, with 16 printed by 0x%zx as
  // 0x10.
  LogCallbacks::GetInstance().SetFilter(DropLevel2, nullptr);
  Trace("I/O", 2, L"ReadEnd( Size:%zu ) = %s\n", static_cast<size_t>(5), L"0x5");
  Trace("Slot", 0, L"Error( Mailslot:0x%zx ) = %s\n", static_cast<size_t>(16), L"0x6");
  ASSERT_EQ(record.lines.size(), 2u);
  EXPECT_EQ(record.tags[1], "Slot");
  EXPECT_EQ(record.lines[1], "Error( Mailslot:0x10 ) = 0x6");
}

TEST_F(TraceTest, LongLinesAndNonAsciiTakeTheHeapPath) {
  std::wstring long600(600, L'x');
  Trace("Vessik", 2, L"%s", long600.c_str());
  // Each é is two UTF-8 bytes.
  std::wstring wide(400, L'\u00e9');  // 800 UTF-8 bytes: too many for the stack buffer
  Trace("Vessik", 2, L"%s\r\n", wide.c_str());
  std::string narrow(700, 'n');
  // Trailing "\r\n" and " \t" are stripped as well, as the expected lines show.
  LogCallbacks::GetInstance().Log(1, "comp", "tag", "%s \t", narrow.c_str());
  ASSERT_EQ(record.lines.size(), 3u);
  EXPECT_EQ(record.lines[0], std::string(600, 'x'));
  EXPECT_EQ(record.lines[1], platform::ToUtf8(wide));
  EXPECT_EQ(record.lines[2], narrow);
  EXPECT_EQ(record.components[2], "comp");
}

TEST(BusTraceText, ErrorTextAndDuration) {
  EXPECT_EQ(FormatErrorText(0), L"0x0");
  EXPECT_EQ(FormatErrorText(0x12345678u), L"0x12345678");
  std::wstring two = FormatErrorText(2);
  // Code 2 has system message text, so the result is the hex code followed by the text in quotes.
  EXPECT_EQ(two.rfind(L"0x2 \"", 0), 0u) << platform::ToUtf8(two);
  EXPECT_EQ(two.back(), L'"');
  EXPECT_NE(two.back() - 1, L'.');
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {{0, "0ms"}, {1000, "1s"}, {61000, "1m1s"}, {86400000ull + 3600000 + 60000 + 1000 + 1, "1d1h1m1s1ms"},
               {604800000ull, "1w"}, {59999, "59s999ms"}, {1, "1ms"}};
  char buffer[128];
  for (const Case& c : cases) EXPECT_STREQ(FormatDuration(c.ms, buffer), c.text) << c.ms;
  EXPECT_EQ(FormatDuration(5, nullptr), nullptr);
}

TEST(BusIoBuffer, ResizeRoundsToPages) {
  struct Case {
    uint32_t request;
    uint32_t size;
  } cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {70000, 73728}, {0, 0}};
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(ResizeIoBuffer(&buffer, &size, c.request), 0u);
    EXPECT_EQ(size, c.size) << c.request;
    EXPECT_EQ(buffer == nullptr, c.size == 0);
    if (buffer) std::memset(buffer, 0x5A, size);  // the whole size is usable
  }
  ASSERT_EQ(ResizeIoBuffer(&buffer, &size, 4096), 0u);
  uint8_t* before = buffer;
  // Rounding 0xFFFFFFFF up to a page would wrap to 0, so the call returns 14 and leaves both the
  // buffer and size as they were.
  EXPECT_EQ(ResizeIoBuffer(&buffer, &size, 0xFFFFFFFFu), 14u);  // would wrap to 0: refused, buffer kept
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(size, 4096u);
  ResizeIoBuffer(&buffer, &size, 0);
}
