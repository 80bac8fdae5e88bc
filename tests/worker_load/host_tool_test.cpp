// The test host's request helpers, and ostrik-host driving the main job from its command line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"
#include "worker_support.h"

using namespace worker_test;
using namespace test_support;

namespace {

TEST(HostRequests, GuidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string g = NewCommandGuid();
    ASSERT_EQ(g.size(), 38u) << g;
    for (size_t k = 0; k < g.size(); ++k) {
      char c = g[k];
      if (k == 0) EXPECT_EQ(c, '{');
      else if (k == 37) EXPECT_EQ(c, '}');
      else if (k == 9 || k == 14 || k == 19 || k == 24) EXPECT_EQ(c, '-');
      else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    }
    EXPECT_TRUE(seen.insert(g).second) << g;
  }
}

TEST(HostRequests, FieldsSurviveEscaping) {
  // Quotes, backslashes, control and non-ASCII characters in a path stay what they were.
  const std::string path = "C:\\dir \"q\"\n\x01/\xC3\xA9t\xC3\xA9.exe";
  std::string json = EvaluateRequest(kPeClass, "{G}", path, 18446744073709551615ull);
  rapidjson::Document d;
  d.Parse(json.c_str());
  ASSERT_FALSE(d.HasParseError()) << json;
  EXPECT_STREQ(d["request"].GetString(), "Command");
  EXPECT_STREQ(d["class"].GetString(), "ML");
  EXPECT_STREQ(d["id"].GetString(), "Evaluate");
  EXPECT_STREQ(d["CommandGUID"].GetString(), "{G}");
  EXPECT_EQ(std::string(d["FilePath"].GetString(), d["FilePath"].GetStringLength()), path);
  ASSERT_TRUE(d["PidUnique"].IsUint64());
  EXPECT_EQ(d["PidUnique"].GetUint64(), 18446744073709551615ull);

  EXPECT_EQ(EvaluateRequest(kScriptClass, "g", "p"),
            "{\"request\":\"Command\",\"class\":\"MLSCRIPTOBFUSCATION\",\"id\":\"Evaluate\",\"CommandGUID\":\"g\","
            "\"FilePath\":\"p\"}");
  EXPECT_EQ(DefinitionLoadRequest(kPeClass, "g", "m", false),
            "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"DefinitionLoad\",\"CommandGUID\":\"g\","
            "\"ModelPath\":\"m\",\"LoadEncrypted\":false}");
}

TEST(HostRequests, GuidOfANotification) {
  struct Case {
    const char* text;
    std::optional<std::string> guid;
  };
  const Case cases[] = {
      {"{\"CommandGUID\":\"{A}\",\"Success\":true}", "{A}"},
      {"{\"CommandGUID\":\"\"}", ""},
      {"{\"CommandGUID\":\"first\",\"CommandGUID\":\"second\"}", "first"},
      {"{\"CommandGUID\":5}", std::nullopt},
      {"{\"x\":{\"CommandGUID\":\"inner\"}}", std::nullopt},
      {"[\"CommandGUID\"]", std::nullopt},
      {"{\"CommandGUID\":\"cut", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandGuidOf(c.text), c.guid) << c.text;
}

struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs ostrik-host with args to its end; its stderr is dropped.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = std::string(),
                const std::string& workingDirectory = std::string()) {
  std::vector<std::string> all = {OSTRIK_HOST_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  ChildOptions options;
  options.quietErrors = true;
  options.input = input;
  options.workingDirectory = workingDirectory;
  const RunResult result = RunProgram(all, std::chrono::seconds(240), options);
  ToolRun run;
  run.status = result.exitCode();
  run.lines = SplitLines(result.output);
  return run;
}

// The notifications that a run printed, in the order they came.
std::vector<Notification> PrintedNotifications(const ToolRun& run) {
  std::vector<Notification> found;
  for (const std::string& line : run.lines) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("bus") || !d["bus"].IsString() ||
        std::string(d["bus"].GetString()) != "notification" || !d.HasMember("payload")) {
      continue;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d["payload"].Accept(writer);
    Notification n = ParseNotification(buffer.GetString());
    if (!n.guid.empty()) found.push_back(n);
  }
  return found;
}

TEST(HostTool, LoadsAndScoresFromTheCommandLine) {
  auto fixtures = LoadFixtures();
  auto find = [&](const std::string& label) {
    for (const Fixture& f : fixtures)
      if (f.label == label) return f.path;
    return std::string();
  };
  std::string name = UniqueName("wltool");
  std::string log = TempRoot() + "/" + name + ".log";
  ToolRun run = RunTool({"--worker", platform::ToUtf8(WorkerPath()), "--name", name, "--log", log, "--plain",
                         "--load-definitions", ModelBase("pe"), "--load-script-definitions", ModelBase("script_enc"),
                         "--pid-unique", "77", "--evaluate", find("built small"), "--evaluate", find("not a PE"),
                         "--evaluate-script", find("script js"), "--close"});
  std::remove(log.c_str());
  EXPECT_EQ(run.status, 0);
  auto printed = PrintedNotifications(run);
  ASSERT_EQ(printed.size(), 5u);
  // One notification per action, in the order of the actions: each waits for its own.
  const char* ids[] = {"DefinitionLoad", "DefinitionLoad", "Evaluate", "Evaluate", "Evaluate"};
  const char* classes[] = {"ML", "MLSCRIPTOBFUSCATION", "ML", "ML", "MLSCRIPTOBFUSCATION"};
  const bool success[] = {true, true, true, false, true};
  std::set<std::string> guids;
  for (size_t i = 0; i < printed.size(); ++i) {
    EXPECT_EQ(printed[i].id, ids[i]) << i;
    EXPECT_EQ(printed[i].cls, classes[i]) << i;
    EXPECT_EQ(printed[i].success, success[i]) << i;
    EXPECT_EQ(printed[i].hasScore, i >= 2 && success[i]) << i;
    if (i >= 2) {
      EXPECT_EQ(printed[i].pid, 77u) << i;
    }
    guids.insert(printed[i].guid);
  }
  EXPECT_EQ(guids.size(), 5u);
  EXPECT_EQ(run.lines.back(), "{\"exit\":1}");
}

// Arguments beyond ASCII, a character outside the BMP among them, reach the worker whole: a
// narrow main on Windows would get them in the ANSI code page, with "?" for what it lacks.
TEST(HostTool, ArgumentsBeyondAscii) {
  const std::string script = Put("s\xF0\x9F\x98\x80\xC3\xA9.js", "var x = 1;\n");
  const std::string name = UniqueName("wlwide");
  const std::string log = TempRoot() + "/" + name + "\xF0\x9F\x98\x80.log";
  ToolRun run = RunTool({"--worker", platform::ToUtf8(WorkerPath()), "--name", name, "--log", log, "--plain",
                         "--load-script-definitions", ModelBase("script"), "--evaluate-script", script, "--close"});
  const bool logged = !ReadFile(log).empty();
  RemoveFile(log);
  EXPECT_EQ(run.status, 0);
  auto printed = PrintedNotifications(run);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(printed[1].success) << printed[1].filePath;
  const std::string tail = "s\xF0\x9F\x98\x80\xC3\xA9.js";
  EXPECT_EQ(printed[1].filePath.substr(printed[1].filePath.size() - std::min(tail.size(), printed[1].filePath.size())),
            tail);
  EXPECT_TRUE(logged) << "no log at " << log;
}

TEST(HostTool, RelativePathsAreResolvedByTheTool) {
  // The worker echoes "FilePath" as it was sent: a path that comes back absolute, under the
  // tool's folder, was made absolute by the tool.
  LoadFixtures();
  const std::string dir = FixtureDir();
  ToolRun run = RunTool({"--worker", platform::ToUtf8(WorkerPath()), "--name", UniqueName("wlrel"), "--plain",
                         "--load-definitions", ModelBase("pe"), "--plain", "--load-script-definitions",
                         ModelBase("script"), "--evaluate-script", "a.js", "--evaluate", "small.exe", "--close"},
                        "", dir);
  EXPECT_EQ(run.status, 0);
  std::vector<Notification> seen;
  for (const Notification& n : PrintedNotifications(run))
    if (n.id == "Evaluate") seen.push_back(n);
  ASSERT_EQ(seen.size(), 2u);
  for (const Notification& n : seen) {
    EXPECT_TRUE(n.success) << n.filePath;
#ifdef _WIN32
    const std::string folder = std::filesystem::path(dir + "/").lexically_normal().string();
#else
    const std::string folder = dir + "/";
#endif
    EXPECT_EQ(n.filePath.rfind(folder, 0), 0u) << n.filePath;
  }
}

TEST(HostTool, InteractiveDirectives) {
  auto fixtures = LoadFixtures();
  std::string script;
  for (const Fixture& f : fixtures)
    if (f.label == "script js") script = f.path;
  std::string name = UniqueName("wlinter");
  std::string input = FixtureDir() + "/" + name + ".in";
  WriteFile(input, ":load-script-plain " + ModelBase("script") + "\n:evaluate-script " + script +
                       "\n:evaluate-script /nonexistent/x.js\n:close\n");
  ToolRun run = RunTool({"--worker", platform::ToUtf8(WorkerPath()), "--name", name, "--interactive"}, input);
  EXPECT_EQ(run.status, 0);
  auto printed = PrintedNotifications(run);
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].id, "DefinitionLoad");
  EXPECT_TRUE(printed[0].success);
  EXPECT_TRUE(printed[1].success && printed[1].hasScore);
  EXPECT_EQ(printed[1].filePath, script);
  EXPECT_FALSE(printed[2].success);
  EXPECT_EQ(run.lines.back(), "{\"exit\":1}");
}

#ifndef _WIN32
// ostrik-host's standard error alone (its output goes nowhere), through /bin/sh: Linux only.
ToolRun RunToolErrors(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 >/dev/null", OSTRIK_HOST_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult result = RunProgram(all, std::chrono::seconds(240));
  return {result.exitCode(), SplitLines(result.output)};
}

bool HasLine(const ToolRun& run, const std::string& prefix) {
  for (const std::string& line : run.lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string Joined(const ToolRun& run) {
  std::string all;
  for (const std::string& line : run.lines) all += line + "\n";
  return all;
}

// Whatever the tool waited for and did not get fails the run, with a line that says what and
// names the error.
TEST(HostTool, MissingAnswersAndWorkersFail) {
  const std::string name = UniqueName("wlnone");
  // No worker serves this name: the send fails, and says why.
  ToolRun unsent = RunToolErrors({"--name", name, "--to", name + "x", "--send-noreply", "{}"});
  EXPECT_EQ(unsent.status, 1);
  EXPECT_TRUE(HasLine(unsent, "ostrik-host: send to OstrikServer_" + name +
                                  "x failed with error 2 (ERROR_FILE_NOT_FOUND: no endpoint of that name is open)"))
      << Joined(unsent);

  // A worker that ends before it is up is reported at once with its exit code, not after the
  // start-up time-out.
  ToolRun ended = RunToolErrors({"--name", name, "--worker", "/bin/false", "--init-timeout", "120000"});
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(HasLine(ended, "ostrik-host: the worker ended with exit code 1 before \"InitializationComplete\""))
      << Joined(ended);

  // A request the worker does not answer (no JSON object: no bus reply) fails the run.
  ToolRun unanswered = RunToolErrors({"--name", name, "--worker", platform::ToUtf8(WorkerPath()), "--reply-timeout",
                                      "5000", "--send", "[1]", "--close"});
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_TRUE(HasLine(unanswered, "ostrik-host: no bus reply within 5000 ms")) << Joined(unanswered);
}

// The worker of --to sends its notifications to its own host: actions that wait for one are
// refused with --to.
TEST(HostTool, WaitingActionsAreRefusedWithTo) {
  const std::string name = UniqueName("wlto");
  for (const char* action : {"--evaluate", "--evaluate-script", "--load-definitions", "--load-script-definitions"}) {
    ToolRun run = RunToolErrors({"--name", name, "--to", name + "x", action, "/x"});
    EXPECT_EQ(run.status, 2) << action;
    EXPECT_TRUE(HasLine(run, std::string("ostrik-host: ") + action +
                                 " waits for a notification, but the worker of --to " + name +
                                 "x sends its notifications to " + name + "x"))
        << Joined(run);
  }
  ToolRun usage = RunTool({"--name", name, "--evaluate"});
  EXPECT_EQ(usage.status, 2);
}
#endif

}  // namespace
