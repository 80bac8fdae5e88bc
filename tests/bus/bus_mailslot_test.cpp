// The mailslot's pool choice, its traces, INTERACTIVE write access, and sends whose IV cannot be made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/mailslot.h"
#include "bus/trace.h"
#include "bus/vessik.h"
#include "bus_test_util.h"
#include "platform/overlapped_mailslot.h"

using namespace bustest;

namespace {

// Access mask the tests expect GrantInteractiveWrite to leave in exactly one allowed ACE for the
// INTERACTIVE SID; CountInteractive compares masks for equality, so a superset would not count.
constexpr DWORD kWriteMask = 0x0012019E;

struct Lines {
  std::vector<std::string> tags, texts;
};

// Log sink: keeps each trace's tag and text in parallel vectors, so index i of both belongs to the
// same line.
DWORD Collect(void* context, uint32_t, const char*, const char* tag, const char* text) {
  auto* lines = static_cast<Lines*>(context);
  lines->tags.push_back(tag);
  lines->texts.push_back(text);
  return 0;
}

// Installs Collect for one test and clears the sink on destruction, so later traces never write
// into a destroyed Lines.
struct SinkScope {
  explicit SinkScope(Lines* lines) { LogCallbacks::GetInstance().SetSink(Collect, lines); }
  ~SinkScope() { LogCallbacks::GetInstance().SetSink(nullptr, nullptr); }
};

// Caller owns the SID and must FreeSid it; on failure the result stays nullptr.
PSID Interactive() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
  return sid;
}

struct AceView {
  BYTE type;
  DWORD mask;
  bool interactive;
};

// Returns an empty list if the DACL cannot be read. Denied ACEs are read through the allowed-ACE
// layout, which shares the header, mask and SID start.
std::vector<AceView> ReadDacl(HANDLE h) {
  std::vector<AceView> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) != 0)
    return out;
  PSID interactive = Interactive();
  // A null DACL yields no entries rather than a crash.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    out.push_back({a->Header.AceType, a->Mask, EqualSid(reinterpret_cast<PSID>(&a->SidStart), interactive) != 0});
  }
  FreeSid(interactive);
  // dacl points into sd, so sd is freed only after the loop is done with it.
  LocalFree(sd);
  return out;
}

int CountInteractive(const std::vector<AceView>& aces, BYTE type, DWORD mask) {
  int n = 0;
  for (const AceView& a : aces) n += a.interactive && a.type == type && a.mask == mask;
  return n;
}

}  // namespace

TEST(BusMailslot, PoolChoiceAndCreateTrace) {
  Lines lines;
  SinkScope scope(&lines);
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(UniqueName("slot").c_str(), path);
  // Kind 2 stands for a pool Create cannot use; the test expects it to fall back to the default
  // pool.
  ObPool notUsable;
  notUsable.kind = 2;
  ObMailslot first;
  ASSERT_EQ(first.Create(path, &notUsable, nullptr, nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(first.Pool(), &ObPool::Default());
  // A second Create on an already-open slot returns 0 and writes no trace.
  EXPECT_EQ(first.Create(path, nullptr, nullptr, nullptr, 0, 0, nullptr), 0u);  // open already: unchanged
  EXPECT_TRUE(lines.texts.empty());

  ObMailslot second;
  // 183 is the code the trace prints as 0xb7: the name is held by first.
  EXPECT_EQ(second.Create(path, nullptr, nullptr, nullptr, 0, 0, nullptr), 183u);
  ASSERT_EQ(lines.texts.size(), 1u);
  EXPECT_EQ(lines.tags[0], "Slot");
  EXPECT_EQ(lines.texts[0].rfind("CreateMailslot( \"", 0), 0u) << lines.texts[0];
  EXPECT_NE(lines.texts[0].find(") = 0xb7"), std::string::npos) << lines.texts[0];
}

TEST(BusMailslot, ConnectFailuresAreTracedAtMostEvery500ms) {
  Lines lines;
  SinkScope scope(&lines);
  ObVessik e;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  o.openTimeout = 1200;
  // With no reader the send ends with 2, the same code the trace shows as 0x2, once the 1200 ms
  // open timeout runs out.
  EXPECT_EQ(e.Send(UniqueName("nobody").c_str(), "x", 2, o, 0), 2u);
  // About 120 attempts: the first is traced, then one every 500 ms.
  ASSERT_GE(lines.texts.size(), 2u);
  EXPECT_LE(lines.texts.size(), 4u);
  EXPECT_EQ(lines.tags[0], "Vessik");
  EXPECT_EQ(lines.texts[0].rfind("CreateFile( \"\\\\.\\mailslot\\Vessik\\bt_nobody", 0), 0u) << lines.texts[0];
  EXPECT_NE(lines.texts[0].find("/1200ms ) = 0x2"), std::string::npos) << lines.texts[0];
}

TEST(BusMailslot, GrantInteractiveWrite) {
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(UniqueName("grant").c_str(), path);
  HANDLE slot = platform::CreateOverlappedMailslot(path, 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  // A null handle is rejected with 6 before any DACL work.
  EXPECT_EQ(GrantInteractiveWrite(nullptr), 6u);

  ASSERT_EQ(GrantInteractiveWrite(slot), 0u);
  auto granted = ReadDacl(slot);
  EXPECT_EQ(CountInteractive(granted, ACCESS_ALLOWED_ACE_TYPE, kWriteMask), 1);
  ASSERT_EQ(GrantInteractiveWrite(slot), 0u);  // already there: nothing changes
  auto again = ReadDacl(slot);
  // An unchanged ACE count shows the repeat call added no duplicate entry.
  ASSERT_EQ(again.size(), granted.size());

  // A DACL with INTERACTIVE allowed a different mask, and denied something.
  PSID interactive = Interactive();
  std::vector<BYTE> buffer(512);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
  // The deny entry goes first and must survive: the checks below expect it kept while the allowed
  // entry with mask 1 is replaced.
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 0x00010000, interactive));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x00000001, interactive));
  ASSERT_EQ(SetSecurityInfo(slot, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), 0u);
  ASSERT_EQ(GrantInteractiveWrite(slot), 0u);
  auto replaced = ReadDacl(slot);
  EXPECT_EQ(CountInteractive(replaced, ACCESS_ALLOWED_ACE_TYPE, kWriteMask), 1);
  EXPECT_EQ(CountInteractive(replaced, ACCESS_ALLOWED_ACE_TYPE, 0x00000001), 0);
  EXPECT_EQ(CountInteractive(replaced, ACCESS_DENIED_ACE_TYPE, 0x00010000), 1);
  FreeSid(interactive);
  CloseHandle(slot);
}

namespace {
// An endpoint whose random-number generator fails.
class NoRandom : public ObVessik {
 public:
  // Key-only calls succeed through the base class; any request for an IV fills it with a fixed
  // pattern and then fails.
  NTSTATUS GetKeyMaterial(uint8_t* key, uint32_t keyLength, uint8_t* iv) override {
    ObVessik::GetKeyMaterial(key, keyLength, nullptr);
    if (iv) std::memset(iv, 0xCD, 16);
    return iv ? static_cast<NTSTATUS>(0xC0000001L) : 0;
  }
};
}  // namespace

TEST(BusMailslot, NoMessageLeavesWithAFixedIv) {
  std::wstring target = UniqueName("iv");
  RawSlot raw(target);
  ASSERT_EQ(raw.error, 0u);
  NoRandom e;
  ObSendOptions o;
  o.flags = ObFlagEncrypted;
  // The failed IV status is returned as is, and the test later shows that nothing was sent.
  EXPECT_EQ(e.Send(target.c_str(), "{}", 3, o, 0), 0xC0000001u);
  o.flags = ObFlagPlain;  // plain messages need no IV
  EXPECT_EQ(e.Send(target.c_str(), "{}", 3, o, 0), 0u);
  ASSERT_TRUE(raw.WaitFor(1, 5000));
  // Gives a stray second message time to arrive, so the count of exactly one is meaningful.
  Sleep(50);
  ASSERT_EQ(raw.Snapshot().size(), 1u);
  // The single message received is the plain one.
  EXPECT_EQ(reinterpret_cast<const ObMessageHeader*>(raw.Snapshot()[0].data())->flags, ObFlagPlain);
}
