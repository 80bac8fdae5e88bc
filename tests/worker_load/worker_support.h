// The real worker with the generated test definitions loaded, driven over the bus, and the
// files it scores.
#pragma once
#ifdef _WIN32
#include <windows.h>
// clang-format off: windows.h first
#include <psapi.h>
// clang-format on
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/files.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

namespace worker_test {

using namespace ostrik_host;
using test_support::ReadFile;
using test_support::WriteFile;
using test_support::WorkerPath;

inline std::string ModelBase(const char* name) { return std::string(OSTRIK_TEST_MODELS) + "/" + name; }

// One result notification, as the host reads it.
struct Notification {
  bool parsed = false;
  std::string cls, id, guid, filePath;
  bool hasPid = false;
  uint64_t pid = 0;
  bool hasScore = false;
  double score = 0;
  bool hasSuccess = false;
  bool success = false;
};

inline Notification ParseNotification(const std::string& text) {
  Notification n;
  rapidjson::Document d;
  d.Parse(text.c_str());
  if (d.HasParseError() || !d.IsObject()) return n;
  n.parsed = true;
  auto str = [&](const char* key, std::string& out) {
    auto m = d.FindMember(key);
    if (m != d.MemberEnd() && m->value.IsString()) out.assign(m->value.GetString(), m->value.GetStringLength());
  };
  str("class", n.cls);
  str("id", n.id);
  str("CommandGUID", n.guid);
  str("FilePath", n.filePath);
  auto pid = d.FindMember("PidUnique");
  if (pid != d.MemberEnd() && pid->value.IsUint64()) {
    n.hasPid = true;
    n.pid = pid->value.GetUint64();
  }
  auto score = d.FindMember("Score");
  if (score != d.MemberEnd() && score->value.IsNumber()) {
    n.hasScore = true;
    n.score = score->value.GetDouble();
  }
  auto success = d.FindMember("Success");
  if (success != d.MemberEnd() && success->value.IsBool()) {
    n.hasSuccess = true;
    n.success = success->value.GetBool();
  }
  return n;
}

// Resident and peak resident memory of a process, in KiB (0 when unknown).
struct Memory {
  uint64_t rssKiB = 0;
  uint64_t peakKiB = 0;
};

inline Memory ReadMemory(DWORD pid) {
  Memory m;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return m;
  PROCESS_MEMORY_COUNTERS counters{};
  if (K32GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
    m.rssKiB = counters.WorkingSetSize / 1024;
    m.peakKiB = counters.PeakWorkingSetSize / 1024;
  }
  CloseHandle(process);
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> m.rssKiB;
    else if (key == "VmHWM:") in >> m.peakKiB;
    std::string rest;
    std::getline(in, rest);
  }
#endif
  return m;
}

// The worker of these tests, with their definitions at hand and its answers parsed.
class Worker : public test_support::TestWorker {
 public:
  explicit Worker(const char* tag) : TestWorker(std::string("wl") + tag) {}

  // The parsed notification for guid.
  std::optional<Notification> Call(const std::string& json, const std::string& guid, DWORD timeoutMs = 30000) {
    auto m = TestWorker::Call(json, guid, timeoutMs);
    if (!m) return std::nullopt;
    return ParseNotification(m->text);
  }

  // Loads both test definitions: the PE model encrypted, the script model plain.
  bool LoadModels() {
    std::string g1 = NewCommandGuid(), g2 = NewCommandGuid();
    auto pe = Call(DefinitionLoadRequest(kPeClass, g1, ModelBase("pe_enc"), true), g1);
    auto script = Call(DefinitionLoadRequest(kScriptClass, g2, ModelBase("script"), false), g2);
    return pe && pe->success && script && script->success;
  }

  std::optional<Notification> Evaluate(const char* cls, const std::string& path, uint64_t pidUnique = 0) {
    std::string guid = NewCommandGuid();
    return Call(EvaluateRequest(cls, guid, path, pidUnique), guid);
  }
};

// Files to score. Every PE file ends with a zero byte, so that no partial match of a search
// pattern carries over into the file scanned next on the same thread: each one scores as if
// it had been scanned alone.
struct Fixture {
  std::string label;
  const char* cls;
  std::string path;
};

// One folder per test process, removed when the process ends.
inline std::string FixtureDir() { return test_support::ProcessTempDir("ostrik-worker-fixtures"); }

inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A PE32+ program with imports and a data section of dataSize pseudo-random bytes.
inline pe_fixtures::pe_file BuiltProgram(size_t dataSize, uint32_t seed) {
  pe_fixtures::import_library_spec kernel;
  kernel.name = "KERNEL32.dll";
  kernel.functions = {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_name("ReadFile"),
                      pe_fixtures::by_name("CloseHandle"), pe_fixtures::by_ordinal(17)};
  pe_fixtures::import_library_spec user;
  user.name = "USER32.dll";
  user.functions = {pe_fixtures::by_name("MessageBoxA")};
  std::string data = RandomBytes(dataSize, seed) + "http://example.invalid/ c:\\temp HKEY_LOCAL_MACHINE MZ";
  return pe_fixtures::pe_builder()
      .add_section(".text", std::string(4096, '\x90') + "\xC3", pe_fixtures::scn_text)
      .add_section(".data", data, pe_fixtures::scn_data)
      .add_import(kernel)
      .add_import(user)
      .build();
}

inline std::string Put(const std::string& name, const std::string& bytes) {
  std::string path = FixtureDir() + "/" + name;
  WriteFile(path, bytes);
  return path;
}

// The realworld MinGW images of the PE parser tests, when the cross compiler built them.
inline std::vector<std::string> MingwImages() {
  std::vector<std::string> found;
  for (const char* name : {"x64/app.exe", "x64/sample.dll", "x86/app.exe"}) {
    std::string path = std::string(OSTRIK_MINGW_IMAGES) + "/" + name;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) found.push_back(path);
  }
  return found;
}

// Valid, damaged and missing files of both classes.
inline std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> f;
  for (const std::string& image : MingwImages()) f.push_back({"mingw " + image, kPeClass, image});
  pe_fixtures::pe_file small = BuiltProgram(2000, 1);
  f.push_back({"built small", kPeClass, Put("small.exe", small.bytes)});
  f.push_back({"built 64k", kPeClass, Put("medium.exe", BuiltProgram(64 * 1024, 2).bytes)});
  f.push_back({"cut in the NT headers", kPeClass,
               Put("cut_nt.exe", small.cut_at(pe_fixtures::pe_file::cut::inside_nt_headers).bytes)});
  f.push_back({"cut in the last section", kPeClass,
               Put("cut_section.exe", small.cut_at(pe_fixtures::pe_file::cut::inside_last_section).bytes)});
  {
    pe_fixtures::pe_file bad = small;
    bad.set_e_lfanew(0x7FFFFFF0);
    f.push_back({"e_lfanew past the end", kPeClass, Put("lfanew.exe", bad.bytes)});
  }
  f.push_back({"not a PE", kPeClass, Put("noise.exe", RandomBytes(3000, 3))});
  f.push_back({"empty PE", kPeClass, Put("empty.exe", "")});
  f.push_back({"missing PE", kPeClass, FixtureDir() + "/no-such-file.exe"});
  f.push_back({"script js", kScriptClass,
               Put("a.js", "var s = 'ZXZhbCh1bmVzY2FwZSgnJTYxJykp';\r\nfunction f(x){return x+1;}\r\n")});
  f.push_back({"script ps1", kScriptClass,
               Put("b.ps1", "$a = [Convert]::FromBase64String('SQBFAFgA'); IEX ([Text.Encoding]::Unicode.GetString($a))\n")});
  f.push_back({"script long", kScriptClass, Put("c.vbs", std::string(9000, 'x') + "\nWScript.Echo 1\n")});
  f.push_back({"script binary", kScriptClass, Put("d.bin", RandomBytes(5000, 4))});
  f.push_back({"empty script", kScriptClass, Put("empty.js", "")});
  f.push_back({"missing script", kScriptClass, FixtureDir() + "/no-such-script.js"});
  // Zero-terminated PE files: the damaged cuts may end anywhere, so close them with a zero.
  for (Fixture& x : f) {
    if (x.cls != kPeClass || x.path.rfind(FixtureDir(), 0) != 0) continue;
    std::string bytes = ReadFile(x.path);
    if (!bytes.empty() && bytes.back() != '\0') WriteFile(x.path, bytes + std::string(1, '\0'));
  }
  return f;
}

}  // namespace worker_test
