// A writer that checks whose endpoint it writes to: another user who took a name first gets
// nothing, and the program hears who owns it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus/owner.h"
#include "bus/vessik.h"
#include "bus_test_util.h"
#include "tests/support/child_process.h"

using namespace bustest;

namespace {

struct Refusal {
  std::wstring path, owner;
};
std::vector<Refusal> refusals;

void Record(const wchar_t* path, const wchar_t* owner) { refusals.push_back({path, owner}); }

// An endpoint held by another user: a forked copy that becomes that user, opens it, says
// "ready" and then how many messages reached it before "quit" (from root) came.
test_support::ChildProcess OtherUsersEndpoint(const std::wstring& name) {
  test_support::ChildProcess child;
  test_support::ChildOptions options;
  options.user = test_support::kOtherUser;
  options.lifetime = std::chrono::seconds(60);
  child.Fork(
      [name] {
        Recorder endpoint;
        if (endpoint.Open(name.c_str(), nullptr, 0, 0, nullptr) != 0) return 1;
        // Root, that is the test, may write to it: the quit comes through.
        std::printf("ready\n");
        std::fflush(stdout);
        for (size_t seen = 0;;) {
          endpoint.WaitFor(seen + 1, 60000);
          auto got = endpoint.Snapshot();
          // Judged on this snapshot: what came after it is waited for next.
          seen = got.size();
          if (got.empty() || got.back().payload != std::string("quit", 5)) continue;
          std::printf("got %zu\n", got.size() - 1);
          std::fflush(stdout);
          return 0;
        }
      },
      options);
  return child;
}

DWORD SendTo(const std::wstring& name, const char* text) {
  ObVessik sender;
  ObSendOptions o;
  o.flags = ObFlagPlain;
  o.openTimeout = 2000;
  return sender.Send(name.c_str(), text, ObSizeText, o, 0);
}

}  // namespace

TEST(EndpointOwner, OnlyTrustedOwnersAreSentTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (CI runs the tests as root)";
  const std::wstring name = UniqueName("owned");
  test_support::ChildProcess holder = OtherUsersEndpoint(name);
  ASSERT_EQ(holder.ReadLine(), "ready");
  Recorder mine;
  const std::wstring own = UniqueName("mine");
  ASSERT_EQ(mine.Open(own.c_str(), nullptr, 0, 0, nullptr), 0u);

  refusals.clear();
  ObSetTrustedOwners(ObOwnSystemAndProcessOwners(0), Record);
  EXPECT_EQ(SendTo(name, "to the squatter"), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(SendOnce(nullptr, name.c_str(), "once", 5), (DWORD)ERROR_ACCESS_DENIED);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_NE(refusals[0].path.find(name), std::wstring::npos);
  EXPECT_EQ(refusals[0].owner, L"S-1-22-1-" + std::to_wstring(test_support::kOtherUser));
  EXPECT_EQ(SendTo(own, "to myself"), 0u) << "an endpoint of this user was refused";

  // The user of a process named at start-up (the worker's host) is trusted as well.
  ObSetTrustedOwners(ObOwnSystemAndProcessOwners(static_cast<DWORD>(holder.pid())), Record);
  EXPECT_EQ(SendTo(name, "to the host"), 0u);
  // Without a list, every owner passes.
  ObSetTrustedOwners({}, nullptr);
  EXPECT_EQ(SendTo(name, "unchecked"), 0u);
  EXPECT_EQ(refusals.size(), 2u);

  ASSERT_EQ(SendTo(name, "quit"), 0u);
  EXPECT_EQ(holder.ReadLine(), "got 2") << "the refused sends reached the other user";
  mine.Stop();
}
