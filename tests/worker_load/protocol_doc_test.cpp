// docs/protocol.md's examples, as a host would send them: every "json request" block goes to a
// real worker over the real bus, in the order of the page, and the "json reply" and "json
// notification" blocks after it must be what comes back. So the page cannot drift from the
// worker.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/files.h"
#include "tests/support/worker.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// One request of the page with what it is to get.
struct Example {
  std::string request;
  bool plain = false;
  std::optional<std::string> reply;
  std::optional<std::string> notification;
};

struct Page {
  std::optional<std::string> startup;  // "InitializationComplete", wherever it stands
  std::vector<Example> examples;
};

Page ReadPage(const std::string& path) {
  std::ifstream in(path);
  Page page;
  std::string line, kind, block;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (!inBlock) {
      if (line.rfind("```json ", 0) == 0) {
        kind = line.substr(8);
        block.clear();
        inBlock = true;
      }
      continue;
    }
    if (line != "```") {
      block += (block.empty() ? "" : "\n") + line;
      continue;
    }
    inBlock = false;
    if (kind == "request" || kind == "request plain") {
      page.examples.push_back({block, kind == "request plain", std::nullopt, std::nullopt});
    } else if (kind == "reply" && !page.examples.empty()) {
      page.examples.back().reply = block;
    } else if (kind == "notification" && block.find("\"InitializationComplete\"") != std::string::npos) {
      page.startup = block;
    } else if (kind == "notification" && !page.examples.empty()) {
      page.examples.back().notification = block;
    } else {
      ADD_FAILURE() << "a json " << kind << " block where none can stand: " << block;
    }
  }
  return page;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Why actual is not the notification the page shows; empty when it is. Members must match in
// name and order; values exactly, except the two that differ from run to run.
std::string Mismatch(const std::string& shown, const std::string& actual) {
  rapidjson::Document want, got;
  want.Parse(shown.c_str());
  got.Parse(actual.c_str());
  if (want.HasParseError() || !want.IsObject()) return "the page's notification is no JSON object";
  if (got.HasParseError() || !got.IsObject()) return "the worker's notification is no JSON object";
  auto w = want.MemberBegin();
  auto g = got.MemberBegin();
  for (; w != want.MemberEnd() && g != got.MemberEnd(); ++w, ++g) {
    const std::string name = w->name.GetString();
    if (name != g->name.GetString()) return "member " + name + " where the worker has " + g->name.GetString();
    if (name == "Score" || name == "OstrikPID") {
      if (!g->value.IsNumber()) return name + " is no number";
      if (name == "Score" && (g->value.GetDouble() < 0 || g->value.GetDouble() > 1)) return "Score outside 0..1";
    } else if (w->value != g->value) {
      return "member " + name + " differs";
    }
  }
  if (w != want.MemberEnd()) return std::string("the worker has no ") + w->name.GetString();
  if (g != got.MemberEnd()) return std::string("the worker has ") + g->name.GetString() + " too";
  return {};
}

std::string GuidOf(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  if (!d.IsObject() || !d.HasMember("CommandGUID") || !d["CommandGUID"].IsString()) return {};
  return d["CommandGUID"].GetString();
}

std::string Member(const std::string& json, const char* name) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  if (!d.IsObject() || !d.HasMember(name) || !d[name].IsString()) return {};
  return d[name].GetString();
}

TEST(ProtocolDoc, ExamplesAreWhatTheWorkerAnswers) {
  const Page page = ReadPage(OSTRIK_PROTOCOL_DOC);
  ASSERT_TRUE(page.startup) << "no start-up notification on the page";
  ASSERT_FALSE(page.examples.empty()) << "no json request block on the page";

  const fs::path scan = ProcessTempDir("ostrik-protocol-doc");
  {
    pe_fixtures::pe_builder builder;
    builder.add_section(".text", std::string(600, '\x90') + "http://example.com", pe_fixtures::scn_text);
    builder.add_section(".data", std::string(300, 'd'), pe_fixtures::scn_data);
    WriteFile((scan / "sample.exe").string(), builder.build().bytes + std::string(16, '\0'));
    WriteFile((scan / "readme.txt").string(), "Not a program.\r\n");
    WriteFile((scan / "sample.js").string(), "var s = unescape('%61%62'); eval(s);\r\n");
  }
  // The page's Windows paths, as they stand in its JSON, become the test's.
  // Written into JSON text, so a Windows path's backslashes are doubled.
  auto inJson = [](std::string path) {
    Replace(path, "\\", "\\\\");
    return path;
  };
  auto localise = [&](std::string text) {
    Replace(text, "C:\\\\ProgramData\\\\Host\\\\Definitions\\\\", inJson(std::string(OSTRIK_TEST_MODELS) + "/"));
    Replace(text, "C:\\\\Scan\\\\", inJson(scan.string() + "/"));
    return text;
  };

  TestWorker worker("doc");
  ASSERT_TRUE(worker.Start()) << worker.startError;
  auto startup = worker.client->WaitFor([](const ostrik_host::ReceivedMessage& m) { return !m.reply; }, 0);
  ASSERT_TRUE(startup);
  EXPECT_EQ(Mismatch(*page.startup, startup->text), "") << startup->text;

  bool closed = false;
  for (const Example& example : page.examples) {
    const std::string request = localise(example.request);
    SCOPED_TRACE(request);
    uint64_t id = 0;
    ASSERT_EQ(worker.client->SendCommand(request, !example.plain, example.reply.has_value(), &id), 0u);
    if (example.reply) {
      const auto reply = worker.client->WaitForReply(id, 30000);
      ASSERT_TRUE(reply) << "no bus reply";
      EXPECT_EQ(*reply, *example.reply);
    }
    if (example.notification) {
      const std::string shown = localise(*example.notification);
      const std::string guid = GuidOf(shown);
      ASSERT_FALSE(guid.empty()) << "the page's notification has no CommandGUID";
      const auto note = worker.client->WaitForNotification(guid, 30000);
      ASSERT_TRUE(note) << "no notification";
      EXPECT_EQ(Mismatch(shown, note->text), "") << note->text;
    }
    // A dump that worked leaves its two files, which the page says a host looks at.
    const std::string jsonPath = Member(request, "JsonPath");
    if (!jsonPath.empty()) {
      EXPECT_TRUE(fs::is_regular_file(jsonPath));
      EXPECT_TRUE(fs::is_regular_file(jsonPath + ".txt"));
    }
    closed = closed || (Member(request, "class") == "PELLAM" && Member(request, "id") == "Close");
  }
  ASSERT_TRUE(closed) << "the page never closes the worker";
  DWORD code = 0;
  ASSERT_TRUE(worker.client->WaitForWorkerExit(60000, &code));
  EXPECT_EQ(code, 1u);
}

}  // namespace
