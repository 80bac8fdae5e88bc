/*
 * Drives a worker process for tests through a HostClient named after a name unique to this process
 * and call. Start runs Open, Launch and WaitForInitialization in that order, and each step that
 * fails leaves its reason in startError. Close sends the Close command and waits for the exit.
 * Stop does so only while the worker is still running and kills it when the wait fails, and the
 * destructor does the same with a 20-second limit. Log files and their rotated copy are read back
 * as lines with everything up to " | " stripped, and WaitForLogLine polls those lines.
 */
#include "tests/support/worker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/text.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

using namespace ostrik_host;

namespace test_support {

std::wstring WorkerPath() {
  const char* over = std::getenv("OSTRIK_TEST_WORKER");
  // OSTRIK_TEST_WORKER overrides the built-in worker path when it is set and not empty.
  return platform::ToWide(over && *over ? over : OSTRIK_WORKER_PATH);
}

std::string UniqueName(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The process id keeps names apart across processes, and the counter keeps them apart within
  // one: tag "w" in process 42 on the third call gives "w42x3".
  return tag + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter);
}

std::string JsonQuote(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The writer adds the quotes and escapes the text. Passing the length keeps any embedded NULs.
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CloseCommand() { return "{\"request\":\"Command\",\"class\":\"PELLAM\",\"id\":\"Close\"}"; }

std::vector<std::string> ReadLogLines(const std::string& path, bool withRotatedCopy) {
  std::vector<std::string> lines;
  std::vector<std::string> files;
  // The rotated copy is read before the current log, so its lines come first in the result.
  if (withRotatedCopy) files.push_back(path + "A.log");
  files.push_back(path);
  for (const std::string& file : files) {
    std::string text = ReadFile(file);
    // A leading UTF-8 byte order mark is dropped.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    size_t pos = 0;
    while (pos < text.size()) {
      // Lines end in CRLF. A lone LF does not split a line.
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const size_t bar = line.find(" | ");
      // Lines without " | " are skipped. From the others, only the text after the first " | " is
      // kept.
      if (bar != std::string::npos) lines.push_back(line.substr(bar + 3));
      pos = end + 2;
    }
  }
  return lines;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& wanted) {
  size_t n = 0;
  for (const std::string& line : lines) n += line == wanted;
  return n;
}

std::string TestWorker::TempRootForLogs() { return TempRoot(); }

TestWorker::TestWorker(const std::string& tag, std::optional<std::string> logDir) : name(UniqueName(tag)) {
  if (logDir) {
    logPath = *logDir + "/" + name + ".log";
    // A log left over from an earlier run is removed, so that reads see only this worker's lines.
    RemoveFile(logPath);
  }
  client = std::make_unique<HostClient>(platform::ToWide(name));
}

TestWorker::~TestWorker() {
  if (client->HasWorker()) {
    DWORD code = 0;
    // A wait of 0 only polls. A worker that has already ended gets no Close command.
    if (!client->WaitForWorkerExit(0, &code)) {
      client->SendCommand(CloseCommand(), true, false);
      if (!client->WaitForWorkerExit(20000, &code)) client->KillWorker();
    }
  }
  client.reset();
  if (!keepLog && !logPath.empty()) {
    RemoveFile(logPath);
    RemoveFile(logPath + "A.log");
  }
}

bool TestWorker::Open() {
  const DWORD error = client->Open();
  if (error != 0) startError = "the host endpoint did not open: error " + std::to_string(error);
  return error == 0;
}

bool TestWorker::Launch() {
  WorkerOptions options;
  options.path = workerPath;
  options.logPath = platform::ToWide(logPath);
  const bool started = client->StartWorker(options);
  if (!started) startError = "the worker did not start";
  return started;
}

bool TestWorker::WaitForInitialization(DWORD timeoutMs) {
  // On success, pid receives the worker's process id.
  const bool initialized = client->WaitForInitialization(timeoutMs, &pid);
  if (!initialized) startError = "no InitializationComplete";
  return initialized;
}

bool TestWorker::Start(DWORD timeoutMs) { return Open() && Launch() && WaitForInitialization(timeoutMs); }

bool TestWorker::Running() {
  DWORD code = 0;
  return client->HasWorker() && !client->WaitForWorkerExit(0, &code);
}

std::optional<DWORD> TestWorker::Close(DWORD timeoutMs) {
  client->SendCommand(CloseCommand(), true, false);
  DWORD code = 0;
  // No code is returned when the wait times out, and the worker is left running.
  if (!client->WaitForWorkerExit(timeoutMs, &code)) return std::nullopt;
  return code;
}

std::optional<DWORD> TestWorker::Stop(DWORD timeoutMs) {
  DWORD code = 0;
  if (client->WaitForWorkerExit(0, &code)) return code;
  std::optional<DWORD> closed = Close(timeoutMs);
  // The worker is killed, but the result still reports no exit code.
  if (!closed) client->KillWorker();
  return closed;
}

std::optional<ReceivedMessage> TestWorker::Call(const std::string& json, const std::string& guid, DWORD timeoutMs) {
  return client->Call(json, guid, timeoutMs);
}

size_t TestWorker::CountNotifications(const std::string& guid) {
  const std::string key = "\"CommandGUID\":" + JsonQuote(guid);
  size_t n = 0;
  for (const ReceivedMessage& m : client->Messages()) {
    // Replies are skipped, so only notifications are counted.
    if (m.reply) continue;
    // The member, followed by the next one or the end: not a longer GUID that starts alike.
    for (size_t at = m.text.find(key); at != std::string::npos; at = m.text.find(key, at + 1)) {
      const size_t after = at + key.size();
      // The key for a GUID "ab" is also found inside "abc", but there the next character is 'c',
      // so it does not count. break counts each message once.
      if (after < m.text.size() && (m.text[after] == ',' || m.text[after] == '}')) {
        ++n;
        break;
      }
    }
  }
  return n;
}

bool TestWorker::WaitForLogLine(const std::string& wanted, DWORD timeoutMs) const {
  // The log is read again from disk every 20 ms until the line appears or the time is up.
  return WaitUntil([&] { return CountLines(Log(), wanted) > 0; }, std::chrono::milliseconds(timeoutMs),
                   std::chrono::milliseconds(20));
}

}  // namespace test_support
