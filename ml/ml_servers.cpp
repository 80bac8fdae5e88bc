/*
 * Runs the two ML command servers inside the worker. The host server hands each request to a class
 * router, which queues "Evaluate" for the evaluation workers and runs every other known command on
 * the receiving thread. An evaluation parses the request, reads the PE file or script, scores it
 * under a shared hold of the server's modelLock and sends exactly one notification back; a
 * definition load replaces the model under an exclusive hold, so a load never overlaps an
 * evaluation. The free functions build the servers, start and stop their workers, and read file
 * sizes and UTF-8 paths for the handlers.
 */
#include "ml/ml_servers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bus/lock.h"
#include "bus/vessik.h"
#include "host/entry.h"
#include "host/log.h"
#include "host/server.h"
#include "ml/evaluate_queues.h"
#include "ml/log_text.h"
#include "ml/ml_requests.h"
#include "pe/features/feature_dump.h"
#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace {

// Names used only as the prefix of log lines, so that each line tells which handler or router
// wrote it.
constexpr const char* kStaticEvaluateName = "OstrikStaticMlServer::CommandEvaluate";
constexpr const char* kStaticLoadName = "OstrikStaticMlServer::CommandLoadDefinitions";
constexpr const char* kStaticDumpName = "OstrikStaticMlServer::CommandPEFeaturesToJson";
constexpr const char* kScriptEvaluateName = "OstrikScriptObfuscationMlServer::CommandEvaluate";
constexpr const char* kScriptLoadName = "OstrikScriptObfuscationMlServer::CommandLoadDefinitions";
constexpr const char* kStaticRouterName = "OstrikStaticMlServer::MainNotificationCallback";
constexpr const char* kScriptRouterName = "OstrikScriptObfuscationMlServer::MainNotificationCallback";

// One below INT32_MAX: ReadScriptHead lets the second size exceed the first by at most one byte,
// so the size it reads from still fits an int32_t.
constexpr int64_t kMaxScriptSize = 2147483646;

// A null what() text becomes empty so that the %hs conversion never receives a null pointer.
const char* ExceptionText(const std::exception& e) {
  const char* what = e.what();
  return what ? what : "";
}

// Runs one handler or router: whatever it throws is logged under its name, and it then counts
// as not handed over.
template <typename Body>
bool Guarded(const char* name, Body&& body) {
  // The body's own result passes through unchanged; only an exception turns it into false after
  // the log line.
  try {
    return body();
  } catch (const std::exception& e) {
    LogMessage(L"[e] %hs exception %hs", name, LogTextA(ExceptionText(e)).c_str());
  } catch (...) {
    LogMessage(L"[e] %hs exception %hs", name, "unknown");
  }
  return false;
}

// Parses as the host server does; false (logged) when the text is no JSON object.
bool ParseRequest(rapidjson::Document& document, const std::string& requestText, const char* name) {
  int errorCode = 0;
  if (ParseRequestObject(document, requestText, &errorCode)) return true;
  // The error code comes from ParseRequestObject, 0 when the text parsed but is no object.
  LogMessage(L"[e] %hs failed to parse JSON ErrorCode=%d", name, errorCode);
  return false;
}

// Sends the text with its NUL to the host; logs failFormat with the name and the error code.
bool SendNotification(const std::string& text, const char* name, const wchar_t* failFormat) {
  // The endpoint name is copied out of the host server before the send.
  const std::wstring target = OstrikServer::GetInstance().HostEndpointName;
  // The length counts the terminating NUL, so "{}" goes out as 3 bytes; StopEvent is handed to
  // SendOnce along with the text.
  const DWORD result = SendOnce(StopEvent, target.c_str(), text.c_str(), static_cast<uint32_t>(text.size() + 1));
  // Any non-zero result is a failure, logged with the handler's own format.
  if (result != 0) LogMessage(failFormat, name, static_cast<int>(result));
  return result == 0;
}

bool SendEvaluateNotification(const char* requestClass, const char* name, const EvaluateFields& fields,
                              bool success, float score) {
  return SendNotification(EvaluateNotification(requestClass, fields, success, score), name,
                          L"[e] %hs failed to send evaluate response = %d");
}

// The tick difference is cut to 32 bits; evaluations are far shorter than the 24 days at which it
// would turn negative.
int32_t ElapsedMs(ULONGLONG start) { return static_cast<int32_t>(GetTickCount64() - start); }

// Only for %lld in log lines: a PUNQ of 2^63 or more prints as a negative number.
long long SignedPid(uint64_t pid) { return static_cast<long long>(pid); }

// "yes" when the path names anything, a directory included.
const wchar_t* FileExistText(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  // FindFirstFileW is tried first; when it finds nothing, GetFileAttributesW still decides.
  HANDLE search = FindFirstFileW(path.c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    return L"yes";
  }
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? L"yes" : L"no";
}

void LogAbandon(const std::wstring& path, uint64_t pid) {
  // The path is escaped for the log; the existence test uses the raw path.
  LogMessage(L"[e] Abandon evaluating [Path = %s ][PUNQ = %lld ] [FileExist %s]", LogTextW(path).c_str(),
             SignedPid(pid), FileExistText(path));
}

// The first bytes of a script that the model reads, after the size checks of the whole file.
// Empty (false) when the file cannot be read.
bool ReadScriptHead(const std::wstring& path, std::string& text) {
  // First size: from 1 byte up to kMaxScriptSize, so an empty file, a directory or a missing path
  // (-1) is refused here.
  const int64_t size1 = GetFileSize64(path.c_str());
  if (size1 < 1 || size1 > kMaxScriptSize) return false;
  // Measured again: the file may shrink, or grow by one byte at most; with size1 = 100, a second
  // size of 102 is refused.
  const int64_t size2 = GetFileSize64(path.c_str());
  if (size2 < 0 || size2 > size1 + 1) return false;
  FILE* file = platform::OpenRegularFileForReading(path.c_str());
  if (!file) return false;
  // Only the head is read: with size2 = 10 and a larger kScriptBytesUsed, 10 bytes are wanted.
  const size_t wanted = static_cast<size_t>(size2 < kScriptBytesUsed ? size2 : kScriptBytesUsed);
  bool ok = true;
  try {
    // A failed allocation is turned into a plain false so that the file is still closed below.
    text.assign(wanted, '\0');
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // A short read counts as failure, so the model never sees a padded or partial head.
  if (ok && wanted != 0) ok = std::fread(text.data(), 1, wanted, file) == wanted;
  std::fclose(file);
  // On failure the caller gets empty text, never partial bytes.
  if (!ok) text.clear();
  return ok;
}

// Refuses an "Evaluate" that its queue cannot take: answered at once, never evaluated.
void RefuseEvaluate(const char* requestClass, const char* name, const std::string& requestText,
                    uint32_t queued) {
  rapidjson::Document document;
  // A refused request whose text is no JSON object gets no answer at all, only the parse log line.
  if (!ParseRequest(document, requestText, name)) return;
  const EvaluateFields fields = ReadEvaluateFields(document);
  LogMessage(L"[e] %hs evaluation queue full (%u waiting), not evaluated [Path = %s ][PUNQ = %lld ]", name,
             queued, LogTextW(Utf8ToWide(fields.filePath.c_str())).c_str(), SignedPid(fields.pidUnique));
  // Score 0 is never written, since a notification without success carries no Score member.
  SendEvaluateNotification(requestClass, name, fields, false, 0.0f);
}

void QueueEvaluate(MLEvaluateManager& manager, const char* requestClass, const char* name,
                   const std::string& requestText) {
  bool queued = false;
  try {
    // AddWork copies the text and can throw; a non-standard exception passes on to the router's
    // Guarded.
    queued = manager.AddWork(requestText);
  } catch (const std::exception& e) {
    LogMessage(L"[e] %hs exception %hs", name, LogTextA(ExceptionText(e)).c_str());
  }
  // A false from AddWork and a caught exception are answered alike, with the count read after the
  // attempt.
  if (!queued) RefuseEvaluate(requestClass, name, requestText, manager.GetQueuedCount());
}

// A command that runs on the thread that received it.
struct CommandRoute {
  // id is compared with strcmp against the request's id; run's result is ignored by the router.
  const char* id;
  bool (*run)(const std::string& requestText);
};

// How both servers route an id of their class: "Evaluate" goes to the class's queue, the ids
// of routes run here, any other is logged with unknownFormat.
void RouteCommand(const char* routerName, const wchar_t* unknownFormat, MLEvaluateManager& queue,
                  const char* requestClass, const char* evaluateName, std::initializer_list<CommandRoute> routes,
                  const char* id, const std::string& requestText) {
  // The body always returns true: a handler's failure is logged by the handler itself, and the
  // router reports only what it throws.
  Guarded(routerName, [&] {
    // Tested before the routes, so a route with the id "Evaluate" would never run.
    if (std::strcmp(id, "Evaluate") == 0) {
      QueueEvaluate(queue, requestClass, evaluateName, requestText);
      return true;
    }
    for (const CommandRoute& route : routes) {
      if (std::strcmp(id, route.id) == 0) {
        route.run(requestText);
        return true;
      }
    }
    // The id comes from the request, so it is escaped before it reaches the log line.
    LogMessage(unknownFormat, EscapeForLog(id).c_str());
    return true;
  });
}

// How both "Evaluate" handlers answer: the request parsed, its file scored by score(fields,
// path, score) -> success, and one notification to the host.
template <typename Score>
bool EvaluateAndAnswer(const std::string& requestText, const char* name, const char* requestClass, Score&& score) {
  // Neither a parse failure nor an exception sends a notification; every other path sends exactly
  // one, whether or not the file was scored.
  return Guarded(name, [&] {
    rapidjson::Document document;
    if (!ParseRequest(document, requestText, name)) return false;
    const EvaluateFields fields = ReadEvaluateFields(document);
    const std::wstring path = Utf8ToWide(fields.filePath.c_str());
    // Starts at 0 so that a score callback that fails early leaves a defined value; it is written
    // only with success.
    float value = 0.0f;
    const bool success = score(fields, path, value);
    return SendEvaluateNotification(requestClass, name, fields, success, value);
  });
}

// The line that tells how one evaluation went; the formats take path, PUNQ, [score,] time.
void LogEvaluation(const wchar_t* evaluatedFormat, const wchar_t* failedFormat, const std::wstring& path,
                   uint64_t pid, bool success, float score, ULONGLONG start) {
  // Only the success format takes the score, so the two formats differ in their argument count.
  if (success)
    LogMessage(evaluatedFormat, LogTextW(path).c_str(), SignedPid(pid), static_cast<double>(score), ElapsedMs(start));
  else
    LogMessage(failedFormat, LogTextW(path).c_str(), SignedPid(pid), ElapsedMs(start));
}

// An evaluation that found no model: before any "DefinitionLoad", after a failed one, or after
// shutdown unloaded it. The format takes path and PUNQ.
void LogNoDefinitions(const wchar_t* format, const std::wstring& path, uint64_t pid) {
  LogMessage(format, LogTextW(path).c_str(), SignedPid(pid));
}

// Both servers' Uninitialize: the model goes while no command of the server runs.
template <typename Model>
bool UnloadUnderLock(SRWLOCK& modelLock, Model& model) {
  // The exclusive hold waits for evaluations that hold modelLock shared, so the model is never
  // unloaded under a running evaluation. The result is always true.
  ObExclusiveLock hold(modelLock);
  model.UnloadModel();
  return true;
}

// The extractor's lines reach the log as data: a '%' in a path is never a conversion. The
// extractor escapes the outside text it puts into a line; what still could end or forge a line
// (a control character, a Unicode line or paragraph separator) is escaped here, and nothing
// else, so that its escapes are not escaped twice.
void ForwardPeLogLine(const wchar_t* line) {
  // A null line is dropped rather than logged.
  if (!line) return;
  // Checked before each character, so an overlong line ends with "..." after about twice
  // kLogTextLimit characters; the last escape can push it a few characters further.
  constexpr size_t kMaxLine = 2 * kLogTextLimit;
  std::wstring safe;
  for (const wchar_t* p = line; *p; ++p) {
    if (safe.size() >= kMaxLine) {
      safe += L"...";
      break;
    }
    const unsigned c = static_cast<unsigned>(*p);
    if (c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029) {
      wchar_t escape[16];
      std::swprintf(escape, 16, c > 0xFF ? L"\\u%04x" : L"\\x%02x", c);
      safe += escape;
    } else {
      safe.push_back(*p);
    }
  }
  // Passed as the argument of "%s", never as the format, so a '%' in the line stays text.
  LogMessage(L"%s", safe.c_str());
}

}  // namespace

std::wstring Utf8ToWide(const char* text) {
  std::wstring result;
  if (!text) return result;
  // Length -1 makes the count include the terminating NUL, so the second call writes a
  // NUL-terminated string.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (needed <= 0) return result;
  // nothrow allocation: a failure gives empty text instead of an exception in the handlers.
  wchar_t* buffer = new (std::nothrow) wchar_t[static_cast<size_t>(needed)];
  if (!buffer) return result;
  // A failed conversion also leaves the result empty; the buffer is freed on both paths.
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, needed) != 0) result = buffer;
  delete[] buffer;
  return result;
}

int64_t GetFileSize64(const wchar_t* path) {
  if (!path) return -1;
  WIN32_FIND_DATAW data;
  // The size comes from the search entry, so the file is never opened here.
  HANDLE search = FindFirstFileW(path, &data);
  if (search == INVALID_HANDLE_VALUE) return -1;
  FindClose(search);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  // Joins the two 32-bit halves; a size with bit 63 set would be negative as int64_t and is
  // reported as -1.
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size >> 63) return -1;
  return static_cast<int64_t>(size);
}

OstrikStaticMlServer& OstrikStaticMlServer::GetInstance() {
  // A function-local static: built once, on first call, and its constructor registers the server
  // with the host.
  static OstrikStaticMlServer instance;
  return instance;
}

OstrikStaticMlServer::OstrikStaticMlServer() {
  // The lock is initialized before the server is registered and its router set, since a routed
  // command takes modelLock.
  InitializeSRWLock(&modelLock);
  OstrikServer& server = OstrikServer::GetInstance();
  // The host is given a getter rather than a pointer, so it reaches the server through
  // GetInstance.
  server.RegisterServer([]() -> OstrikMLServerBase& { return OstrikStaticMlServer::GetInstance(); });
  server.SetStaticMlRouter(&OstrikStaticMlServer::MainNotificationCallback);
}

OstrikStaticMlServer::~OstrikStaticMlServer() = default;

bool OstrikStaticMlServer::Uninitialize() { return UnloadUnderLock(modelLock, model); }

const char* OstrikStaticMlServer::GetRequestClass() { return "ML"; }

// "Evaluate" goes to the static queue for its two workers; "PEFeaturesToJson" and "DefinitionLoad"
// run at once on the receiving thread.
void OstrikStaticMlServer::MainNotificationCallback(const char* id, const std::string& requestText) {
  RouteCommand(kStaticRouterName, L"[!] OstrikStaticMlServer::MainNotificationCallback ( %hs ) = Unknown message\n",
               MLStaticEvaluateManager::GetInstance(), "ML", kStaticEvaluateName,
               {{"PEFeaturesToJson", [](const std::string& text) { return GetInstance().CommandPEFeaturesToJson(text); }},
                {"DefinitionLoad", [](const std::string& text) { return GetInstance().CommandLoadDefinitions(text); }}},
               id, requestText);
}

bool OstrikStaticMlServer::CommandEvaluate(const std::string& requestText) {
  const char* name = kStaticEvaluateName;
  // The callback's result becomes Success in the notification; score is read only when it is true.
  return EvaluateAndAnswer(requestText, name, "ML", [&](const EvaluateFields& fields, const std::wstring& path, float& score) {
    bool success = false;
    std::unique_ptr<PEInfoBase> extractor;
    try {
      extractor = CreatePEInfoExtractor(path, false);
      // A file that cannot be parsed as PE is answered with Success false, after the abandon line.
      if (!extractor || !extractor->IsParsed()) {
        LogAbandon(path, fields.pidUnique);
      } else {
        // PeFeatureVector is zeroed before each fill, so no feature of an earlier file remains in
        // it.
        std::memset(PeFeatureVector, 0, sizeof(PeFeatureVector));
        FillPeFeatureVector(extractor.get());
        // The clock starts after feature extraction, so the logged time covers the wait for the
        // lock and the model run.
        const ULONGLONG start = GetTickCount64();
        ObSharedLock hold(modelLock);
        // No model loaded: the request is answered with Success false, without evaluation.
        if (!model.HasModel()) {
          LogNoDefinitions(L"[e] [ML] No definitions loaded, not evaluated [Path = %s ][PUNQ = %lld ]", path,
                           fields.pidUnique);
        } else {
          bool ran = false;
          score = model.Evaluate(PeFeatureVector, static_cast<int32_t>(kPeFeatureCount), &ran);
          // Success needs both the model's own flag and a finite score; a NaN score is logged as
          // an error and answered without Score.
          success = ran && UsableScore(score);
          LogEvaluation(L"[i] [ML] Evaluated [Path = %s ][PUNQ = %lld ][Score = %.4f ] in %d(ms)",
                        L"[e] [ML] Error evaluating [Path = %s ][PUNQ = %lld ] in %d(ms)", path, fields.pidUnique,
                        success, score, start);
        }
      }
      extractor.reset();
    } catch (const std::exception& e) {
      // Exceptions from the extractor or the model end here, inside the callback, so the request
      // is still answered with Success false.
      LogMessage(L"[e] %hs exception %hs for file %s", name, LogTextA(ExceptionText(e)).c_str(), LogTextW(path).c_str());
      LogAbandon(path, fields.pidUnique);
      extractor.reset();
    }
    return success;
  });
}

namespace {

// Both servers load the same way; only the class text and the exception line differ.
template <typename Model>
bool LoadDefinitions(SRWLOCK& modelLock, Model& model, const std::string& requestText, const char* name,
                     const char* requestClass, const wchar_t* exceptionFormat) {
  // Each load sends one notification with its outcome unless the text fails to parse. A missing
  // "ModelPath" loads from an empty path, and LoadEncrypted defaults to true.
  return Guarded(name, [&] {
    rapidjson::Document document;
    if (!ParseRequest(document, requestText, name)) return false;
    const std::string modelPath = StringField(document, "ModelPath");
    const bool loadEncrypted = EncryptedField(document);
    const std::string commandGuid = StringField(document, "CommandGUID");

    bool loaded = false;
    const ULONGLONG start = GetTickCount64();
    {
      // The exclusive hold waits for running evaluations and keeps new ones out until LoadModel
      // returns.
      ObExclusiveLock hold(modelLock);
      // The exception is caught inside the lock's scope, so the hold is released either way and
      // the outcome counts as failed.
      try {
        loaded = model.LoadModel(Utf8ToWide(modelPath.c_str()).c_str(), loadEncrypted);
      } catch (const std::exception& e) {
        LogMessage(exceptionFormat, name, LogTextA(ExceptionText(e)).c_str());
      }
    }
    // The time includes the wait for the lock.
    LogMessage(L"[i] Loaded definitions %s in %.02f sec", loaded ? L"succeeded" : L"failed",
               static_cast<double>(GetTickCount64() - start) / 1000.0);
    return SendNotification(LoadNotification(requestClass, commandGuid, loaded), name,
                            L"[e] %hs failed to send definitions load response = %d");
  });
}

}  // namespace

// The static server's load, with its own log name and exception format.
bool OstrikStaticMlServer::CommandLoadDefinitions(const std::string& requestText) {
  return LoadDefinitions(modelLock, model, requestText, kStaticLoadName, "ML",
                         L"[e] LoadModel %hs exception %hs");
}

bool OstrikStaticMlServer::CommandPEFeaturesToJson(const std::string& requestText) {
  const char* name = kStaticDumpName;
  // The answer carries no outcome: it is sent whether peFeaturesToJson worked or threw.
  return Guarded(name, [&] {
    rapidjson::Document document;
    if (!ParseRequest(document, requestText, name)) return false;
    const std::string commandGuid = StringField(document, "CommandGUID");
    const std::string filePath = StringField(document, "FilePath");
    const std::string jsonPath = StringField(document, "JsonPath");
    // Neither the model nor modelLock: a dump runs also while a load holds the lock.
    try {
      peFeaturesToJson(Utf8ToWide(filePath.c_str()), Utf8ToWide(jsonPath.c_str()));
    } catch (const std::exception& e) {
      LogMessage(L"[e] %hs exception %hs", name, LogTextA(ExceptionText(e)).c_str());
    }
    return SendNotification(DumpNotification(commandGuid), name, L"[e] %hs failed to send PEFeaturesToJson response = %d");
  });
}

OstrikScriptObfuscationMlServer& OstrikScriptObfuscationMlServer::GetInstance() {
  // Built once on first call; its constructor registers the script server with the host.
  static OstrikScriptObfuscationMlServer instance;
  return instance;
}

OstrikScriptObfuscationMlServer::OstrikScriptObfuscationMlServer() {
  // As with the static server, the lock is ready before the router can be called.
  InitializeSRWLock(&modelLock);
  OstrikServer& server = OstrikServer::GetInstance();
  server.RegisterServer([]() -> OstrikMLServerBase& { return OstrikScriptObfuscationMlServer::GetInstance(); });
  server.SetScriptObfuscationRouter(&OstrikScriptObfuscationMlServer::MainNotificationCallback);
}

OstrikScriptObfuscationMlServer::~OstrikScriptObfuscationMlServer() = default;

bool OstrikScriptObfuscationMlServer::Uninitialize() { return UnloadUnderLock(modelLock, model); }

const char* OstrikScriptObfuscationMlServer::GetRequestClass() { return "MLSCRIPTOBFUSCATION"; }

// Only "DefinitionLoad" runs here; "PEFeaturesToJson" is an unknown id for this class.
void OstrikScriptObfuscationMlServer::MainNotificationCallback(const char* id, const std::string& requestText) {
  RouteCommand(kScriptRouterName,
               L"[!] OstrikScriptObfuscationMlServer::MainNotificationCallback ( %hs ) = Unknown message\n",
               MLScriptObfuscationEvaluateManager::GetInstance(), "MLSCRIPTOBFUSCATION", kScriptEvaluateName,
               {{"DefinitionLoad", [](const std::string& text) { return GetInstance().CommandLoadDefinitions(text); }}},
               id, requestText);
}

bool OstrikScriptObfuscationMlServer::CommandEvaluate(const std::string& requestText) {
  const char* name = kScriptEvaluateName;
  return EvaluateAndAnswer(requestText, name, "MLSCRIPTOBFUSCATION",
                           [&](const EvaluateFields& fields, const std::wstring& path, float& score) {
    std::string text;
    // The script is read before modelLock is taken, so slow file access never holds the lock.
    if (!ReadScriptHead(path, text)) {
      LogMessage(L"[e] Could not read input script %s", LogTextW(path).c_str());
      return false;
    }
    bool success = false;
    try {
      const ULONGLONG start = GetTickCount64();
      ObSharedLock hold(modelLock);
      if (!model.HasModel()) {
        LogNoDefinitions(L"[e] [MLScript] No definitions loaded, not evaluated [Path = %s ][PUNQ = %lld ]", path,
                         fields.pidUnique);
        // Returning inside the block drops the shared hold on the way out.
        return false;
      }
      // The model reads at most kScriptBytesUsed bytes, which fits the int32_t length.
      const bool ran = model.Evaluate(text.data(), static_cast<int32_t>(text.size()), score);
      // Frees the script copy while the lock is still held, before the log line.
      std::string().swap(text);
      success = ran && UsableScore(score);
      LogEvaluation(L"[i] [MLScript] Evaluated [Path = %s ][PUNQ = %lld ][Score = %.4f ] in %d(ms)",
                    L"[e] [MLScript] Error evaluating [Path = %s ][PUNQ = %lld ] in %d(ms)", path, fields.pidUnique,
                    success, score, start);
    } catch (const std::exception& e) {
      LogMessage(L"[e] %hs exception %hs for file %s", name, LogTextA(ExceptionText(e)).c_str(), LogTextW(path).c_str());
      success = false;
    }
    return success;
  });
}

// The script server's load; only its class text and exception format differ from the static one.
bool OstrikScriptObfuscationMlServer::CommandLoadDefinitions(const std::string& requestText) {
  return LoadDefinitions(modelLock, model, requestText, kScriptLoadName, "MLSCRIPTOBFUSCATION",
                         L"[e] LoadModel(o) %hs exception %hs");
}

void ConstructMlServers() {
  // Before any extractor runs, so that its lines reach the worker's log.
  SetPeLogVerbosity(LogVerbosity);
  SetPeLogSink(&ForwardPeLogLine);
  // The static server is built first, so it registers with the host first.
  OstrikStaticMlServer::GetInstance();
  OstrikScriptObfuscationMlServer::GetInstance();
}

void StartMlEvaluationWorkers() {
  // Static workers start first; both managers are process-wide singletons.
  MLStaticEvaluateManager::GetInstance().StartThreads();
  MLScriptObfuscationEvaluateManager::GetInstance().StartThreads();
}

bool StopMlEvaluationWorkers(uint32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  // Both managers share one time budget: with timeoutMs 5000 and 3200 ms spent on the static
  // workers, the script workers get 1800 ms; after 6000 ms they get 0.
  bool left = MLStaticEvaluateManager::GetInstance().LeaveAndWait(timeoutMs);
  const ULONGLONG spent = GetTickCount64() - start;
  const DWORD rest = spent < timeoutMs ? static_cast<DWORD>(timeoutMs - spent) : 0;
  // The script manager is always told to leave, even when the static workers timed out; the result
  // is true only when both sets have left.
  return MLScriptObfuscationEvaluateManager::GetInstance().LeaveAndWait(rest) && left;
}
