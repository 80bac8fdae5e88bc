// The worker's main job under load, process-level: two sender processes flood it with "Evaluate"
// requests while the host endpoint counts the notifications by "CommandGUID".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "worker_support.h"

using namespace worker_test;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::ExitCode;
using test_support::WaitUntil;

namespace {

size_t EnvCount(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<size_t>(std::strtoull(text, nullptr, 10));
}

// An ostrik-host process; its output is not read.
ChildProcess StartTool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {OSTRIK_HOST_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  ChildOptions options;
  options.captureOutput = false;
  ChildProcess tool;
  tool.Start(all, options);
  return tool;
}

// What a file answers when it is scored on its own.
struct Expected {
  bool success = false;
  bool hasScore = false;
  double score = 0;
};

std::string Describe(const Expected& e) {
  return e.success ? (e.hasScore ? "score " + std::to_string(e.score) : "success without score") : "failure";
}

// Each fixture scored twice, one request at a time, by a worker of its own.
std::vector<Expected> ScoreAlone(const std::vector<Fixture>& fixtures) {
  std::vector<Expected> expected;
  Worker worker("base");
  EXPECT_TRUE(worker.Start());
  EXPECT_TRUE(worker.LoadModels());
  for (const Fixture& f : fixtures) {
    Expected e;
    for (int round = 0; round < 2; ++round) {
      auto n = worker.Evaluate(f.cls, f.path);
      EXPECT_TRUE(n) << f.label;
      if (!n) break;
      Expected now{n->success, n->hasScore, n->score};
      if (round == 1) {
        EXPECT_EQ(now.success, e.success) << f.label;
        EXPECT_EQ(now.score, e.score) << f.label;
      }
      e = now;
    }
    expected.push_back(e);
  }
  return expected;
}

TEST(WorkerFixtures, PeFilesEndWithAZeroByte) {
  for (const Fixture& f : LoadFixtures()) {
    if (f.cls != kPeClass) continue;
    std::string bytes = ReadFile(f.path);
    if (!bytes.empty()) {
      EXPECT_EQ(bytes.back(), '\0') << f.label;
    }
  }
}

// The fixtures score as their kind says: the generated models give valid files a score, the
// damaged and missing ones fail.
TEST(WorkerFixtures, KindsScoreAsExpected) {
  auto fixtures = LoadFixtures();
  auto expected = ScoreAlone(fixtures);
  ASSERT_EQ(expected.size(), fixtures.size());
  std::set<double> pe;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    const std::string& label = fixtures[i].label;
    bool valid = label.rfind("mingw", 0) == 0 || label.rfind("built", 0) == 0 || label.rfind("script ", 0) == 0 ||
                 label == "cut in the last section";
    EXPECT_EQ(expected[i].success, valid) << label << ": " << Describe(expected[i]);
    EXPECT_EQ(expected[i].hasScore, valid) << label;
    if (valid) {
      EXPECT_GT(expected[i].score, 0.0) << label;
      EXPECT_LT(expected[i].score, 1.0) << label;
    }
    if (valid && fixtures[i].cls == kPeClass) pe.insert(expected[i].score);
  }
  EXPECT_GE(pe.size(), 2u) << "the PE files all score alike";
}

struct Sent {
  size_t fixture;
  uint64_t pid;
};

// Every request gets exactly one notification carrying its GUID, its path and its PidUnique,
// and the score the file has on its own; the worker's memory stays flat.
TEST(WorkerLoad, TwoSendersEveryRequestAnsweredOnce) {
  const size_t total = EnvCount("OSTRIK_LOAD_REQUESTS", 10000);
  const DWORD paceUs = static_cast<DWORD>(EnvCount("OSTRIK_LOAD_PACE_US", 0));
  auto fixtures = LoadFixtures();
  auto expected = ScoreAlone(fixtures);
  ASSERT_EQ(expected.size(), fixtures.size());

  Worker worker("load");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.LoadModels());
  worker.client->ClearMessages();

  std::unordered_map<std::string, Sent> sent;
  std::string lines[2];
  for (size_t i = 0; i < total; ++i) {
    size_t which = (i * 7) % fixtures.size();  // spreads kinds and classes over both senders
    std::string guid = NewCommandGuid();
    ASSERT_TRUE(sent.emplace(guid, Sent{which, i + 1}).second) << "GUID drawn twice";
    lines[i % 2] += EvaluateRequest(fixtures[which].cls, guid, fixtures[which].path, i + 1) + "\n";
  }
  std::string files[2];
  for (int s = 0; s < 2; ++s) {
    files[s] = FixtureDir() + "/" + worker.name + "-sender" + std::to_string(s) + ".txt";
    WriteFile(files[s], lines[s]);
  }

  // Resident memory against the progress of the run.
  std::atomic<bool> sampling{true};
  std::vector<std::pair<size_t, Memory>> samples;
  std::mutex samplesLock;
  std::thread sampler([&] {
    while (sampling) {
      Memory m = ReadMemory(worker.pid);
      size_t done = worker.client->GuidNotificationCount();
      {
        std::lock_guard<std::mutex> guard(samplesLock);
        samples.emplace_back(done, m);
      }
      Sleep(50);
    }
  });

  // Both definitions are loaded again and again while the flood runs, alternating their plain
  // and encrypted files of the same models: no evaluation may see a missing or half-loaded
  // model, so every score stays the one the file has alone.
  std::atomic<size_t> reloads{0}, failedReloads{0};
  std::atomic<bool> reloading{true};
  std::vector<std::string> reloadGuids;
  auto answeredEvaluations = [&] {
    size_t all = worker.client->GuidNotificationCount(), loads = reloads.load();
    return all > loads ? all - loads : 0;
  };
  // A bounded number: every load on another pool thread leaves some memory in that thread's
  // malloc arena, which is not what the flatness check below is after.
  std::thread reloader([&] {
    for (size_t round = 0; reloading && round < 16; ++round) {
      bool encrypted = round % 2 == 0;
      const char* cls = (round / 2) % 2 == 0 ? kPeClass : kScriptClass;
      std::string base = ModelBase(cls == kPeClass ? (encrypted ? "pe_enc" : "pe") : (encrypted ? "script_enc" : "script"));
      std::string guid = NewCommandGuid();
      reloadGuids.push_back(guid);
      auto n = worker.Call(DefinitionLoadRequest(cls, guid, base, encrypted), guid);
      ++reloads;
      if (!n || !n->success) ++failedReloads;
      // A second load at least, even when the worker keeps far ahead of the senders.
      if (round >= 1 && answeredEvaluations() >= total / 2) break;
      Sleep(50);
    }
  });

  auto started = std::chrono::steady_clock::now();
  ChildProcess senders[2];
  for (int s = 0; s < 2; ++s) {
    senders[s] = StartTool({"--name", worker.name + "s" + std::to_string(s), "--to", worker.name, "--quiet", "--pace",
                            std::to_string(paceUs), "--send-lines", files[s]});
    EXPECT_TRUE(senders[s].Started());
  }
  for (ChildProcess& sender : senders) {
    if (!sender.Started()) continue;
    const std::optional<int> status = sender.Wait(std::chrono::seconds(300));
    EXPECT_TRUE(status) << "a sender still runs";
    EXPECT_EQ(ExitCode(status), 0) << "a sender failed";
  }
  auto sendersDone = std::chrono::steady_clock::now();

  reloading = false;
  reloader.join();
  // Done when every request is answered, or when nothing more arrives for 20 s.
  size_t last = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  WaitUntil(
      [&] {
        const size_t now = answeredEvaluations();
        if (now != last) {
          last = now;
          lastProgress = std::chrono::steady_clock::now();
        }
        return now >= total || std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(20);
      },
      std::chrono::hours(1), std::chrono::milliseconds(20));
  auto answered = std::chrono::steady_clock::now();
  Memory atEnd = ReadMemory(worker.pid);
  sampling = false;
  sampler.join();

  // Late duplicates would have left before the worker ended.
  auto code = worker.Close();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);

  size_t missing = 0, duplicated = 0, wrong = 0;
  // PidUnique ranges of the faults: when they happened in the run.
  uint64_t missingFirst = UINT64_MAX, missingLast = 0, wrongFirst = UINT64_MAX, wrongLast = 0;
  std::map<std::string, size_t> wrongByLabel;
  for (const auto& [guid, s] : sent) {
    auto got = worker.client->NotificationsFor(guid);
    if (got.empty()) {
      missingFirst = std::min(missingFirst, s.pid);
      missingLast = std::max(missingLast, s.pid);
      if (++missing <= 10) ADD_FAILURE() << "no notification for " << fixtures[s.fixture].label << ", PidUnique " << s.pid;
      continue;
    }
    if (got.size() > 1) ++duplicated;
    Notification n = ParseNotification(got.front().text);
    const Fixture& f = fixtures[s.fixture];
    const Expected& e = expected[s.fixture];
    bool ok = n.parsed && n.id == "Evaluate" && n.cls == f.cls && n.filePath == f.path && n.hasPid && n.pid == s.pid &&
              n.success == e.success && n.hasScore == e.hasScore && (!e.hasScore || n.score == e.score);
    if (!ok) {
      ++wrong;
      wrongFirst = std::min(wrongFirst, s.pid);
      wrongLast = std::max(wrongLast, s.pid);
      if (wrongByLabel[f.label]++ == 0) {
        ADD_FAILURE() << f.label << ": expected " << Describe(e) << ", got " << got.front().text;
      }
    }
  }
  EXPECT_EQ(missing, 0u) << "requests without a notification";
  EXPECT_EQ(duplicated, 0u) << "requests answered more than once";
  EXPECT_EQ(wrong, 0u) << "notifications that differ from the file scored alone";
  EXPECT_EQ(worker.client->GuidNotificationCount(), total + reloads) << "notifications for GUIDs never sent, or duplicates";
  EXPECT_GT(reloads.load(), 1u);
  EXPECT_EQ(failedReloads.load(), 0u);
  for (const std::string& guid : reloadGuids) EXPECT_EQ(worker.client->NotificationsFor(guid).size(), 1u) << guid;

  size_t failedSends = 0, exceptions = 0;
  for (const std::string& line : worker.Log()) {
    failedSends += line.find("failed to send") != std::string::npos;
    // The handlers' own exception lines; the extractor's lines for the damaged files are expected.
    exceptions += line.find("MlServer::Command") != std::string::npos && line.find(" exception ") != std::string::npos;
  }
  EXPECT_EQ(failedSends, 0u);
  EXPECT_EQ(exceptions, 0u);
  if (exceptions) worker.keepLog = true;

  // Flat: after the first tenth of the run the worker grows by less than 32 MiB.
  Memory early{};
  for (const auto& [done, m] : samples) {
    if (done >= total / 10 && m.rssKiB != 0) {
      early = m;
      break;
    }
  }
  uint64_t peak = std::max(atEnd.peakKiB, early.peakKiB);
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  std::printf("load: %zu requests, %zu definition loads meanwhile, senders done in %lld ms, all answered in %lld ms (pace %u us)\n", total, reloads.load(),
              static_cast<long long>(ms(started, sendersDone)), static_cast<long long>(ms(started, answered)),
              static_cast<unsigned>(paceUs));
  std::printf("load: worker RSS %llu KiB after a tenth, %llu KiB at the end, peak %llu KiB; %zu missing, %zu "
              "duplicated, %zu wrong, %zu failed sends\n",
              static_cast<unsigned long long>(early.rssKiB), static_cast<unsigned long long>(atEnd.rssKiB),
              static_cast<unsigned long long>(peak), missing, duplicated, wrong, failedSends);
  if (missing) std::printf("load: missing PidUnique %llu to %llu\n", (unsigned long long)missingFirst, (unsigned long long)missingLast);
  if (wrong) std::printf("load: wrong PidUnique %llu to %llu\n", (unsigned long long)wrongFirst, (unsigned long long)wrongLast);
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(peak));
  ::testing::Test::RecordProperty("end_rss_kib", std::to_string(atEnd.rssKiB));
  ASSERT_NE(early.rssKiB, 0u);
  // A sanitizer's allocator keeps what it frees for a while, so growth there says nothing of ours.
  const char* noRss = std::getenv("OSTRIK_SKIP_RSS_CHECK");
  if (!noRss || std::string(noRss) != "1") {
    EXPECT_LT(atEnd.rssKiB, early.rssKiB + 32 * 1024) << "the worker's memory grew over the run";
  }
  if (HasFailure()) worker.keepLog = true;
}

// "Close" while the queues are full: whatever was evaluated before it is answered, the queued
// rest is dropped without a notification, and the worker ends in order with exit code 1.
TEST(WorkerLoad, CloseInTheMiddle) {
  const size_t total = EnvCount("OSTRIK_CLOSE_REQUESTS", 3000);
  Worker worker("close");
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.LoadModels());
  worker.client->ClearMessages();
  // Large enough that the queue cannot drain while the sender is still sending.
  std::string pe = Put(worker.name + "-big.exe", BuiltProgram(4 << 20, 9).bytes + std::string(1, '\0'));
  std::string script = Put(worker.name + "-s.js", "var x = 1;\n");
  std::string lines;
  std::vector<std::string> guids;
  for (size_t i = 0; i < total; ++i) {
    guids.push_back(NewCommandGuid());
    bool isScript = i % 4 == 3;
    lines += EvaluateRequest(isScript ? kScriptClass : kPeClass, guids.back(), isScript ? script : pe, i + 1) + "\n";
  }
  std::string file = FixtureDir() + "/" + worker.name + "-lines.txt";
  WriteFile(file, lines);
  ChildProcess sender = StartTool({"--name", worker.name + "s", "--to", worker.name, "--quiet", "--send-lines", file});
  ASSERT_TRUE(sender.Started());
  const std::optional<int> senderStatus = sender.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(senderStatus) << "the sender still runs";
  EXPECT_EQ(ExitCode(senderStatus), 0);
  WaitUntil([&] { return worker.client->GuidNotificationCount() >= 20; }, std::chrono::seconds(60),
            std::chrono::milliseconds(5));
  auto code = worker.Close();
  ASSERT_TRUE(code) << "the worker did not end after Close";
  EXPECT_EQ(*code, 1u);

  // Evaluated per the log, by PidUnique; answered per the host endpoint.
  std::set<uint64_t> evaluated, answered;
  size_t failedSends = 0;
  auto lines_ = worker.Log();
  for (const std::string& line : lines_) {
    failedSends += line.find("failed to send") != std::string::npos;
    if (line.rfind("[i] [ML] Evaluated ", 0) != 0 && line.rfind("[i] [MLScript] Evaluated ", 0) != 0) continue;
    size_t at = line.find("[PUNQ = ");
    if (at != std::string::npos) evaluated.insert(std::strtoull(line.c_str() + at + 8, nullptr, 10));
  }
  for (const std::string& guid : guids) {
    auto got = worker.client->NotificationsFor(guid);
    EXPECT_LE(got.size(), 1u) << guid;
    if (got.empty()) continue;
    Notification n = ParseNotification(got.front().text);
    EXPECT_TRUE(n.success) << got.front().text;
    answered.insert(n.pid);
  }
  std::printf("close: %zu queued, %zu evaluated, %zu answered, %zu failed sends\n", total, evaluated.size(),
              answered.size(), failedSends);
  EXPECT_GE(answered.size(), 20u);
  EXPECT_LT(evaluated.size(), total) << "Close came too late to leave anything queued";
  for (uint64_t p : answered) EXPECT_TRUE(evaluated.count(p)) << "answered without being evaluated: " << p;
  // An evaluation that finished while the worker stopped may lose its notification, and says so.
  EXPECT_EQ(evaluated.size(), answered.size() + failedSends);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "[i] Ostrik exiting " + worker.name);
  if (HasFailure()) worker.keepLog = true;
}

}  // namespace
