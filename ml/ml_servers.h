// The two ML command servers: "ML" (PE files) and "MLSCRIPTOBFUSCATION" (scripts). Each is a
// process-wide singleton that registers itself with the host server when it is built, owns
// its model holder and the reader/writer lock that keeps a definition load from overlapping an
// evaluation.
#pragma once
#include <cstdint>
#include <string>

#include "host/ml_server_base.h"
#include "ml/script_model.h"
#include "ml/static_model.h"
#include "platform/win32.h"

class OstrikStaticMlServer : public OstrikMLServerBase {
 public:
  static OstrikStaticMlServer& GetInstance();
  ~OstrikStaticMlServer() override;

  bool Uninitialize() override;
  const char* GetRequestClass() override;

  // Routes one id of the class "ML".
  static void MainNotificationCallback(const char* id, const std::string& requestText);

  // Each handler answers its request with one notification to the host; true when it was
  // handed over.
  bool CommandEvaluate(const std::string& requestText);
  bool CommandLoadDefinitions(const std::string& requestText);
  // Writes a file's feature document and feature list; uses neither the model nor its lock.
  bool CommandPEFeaturesToJson(const std::string& requestText);

  SRWLOCK modelLock;
  MLStaticModel model{true};

 private:
  OstrikStaticMlServer();
};

class OstrikScriptObfuscationMlServer : public OstrikMLServerBase {
 public:
  static OstrikScriptObfuscationMlServer& GetInstance();
  ~OstrikScriptObfuscationMlServer() override;

  bool Uninitialize() override;
  const char* GetRequestClass() override;

  // Routes one id of the class "MLSCRIPTOBFUSCATION".
  static void MainNotificationCallback(const char* id, const std::string& requestText);

  bool CommandEvaluate(const std::string& requestText);
  bool CommandLoadDefinitions(const std::string& requestText);

  SRWLOCK modelLock;
  MLScriptModel model;

 private:
  OstrikScriptObfuscationMlServer();
};

// The worker's start-up and shutdown steps of the ML subsystem. ConstructMlServers builds the
// server singletons, the static (PE) server first; each registers itself with the host server.
void ConstructMlServers();
// Builds the evaluation queues and starts their workers.
void StartMlEvaluationWorkers();
// Once StopEvent is set, makes the evaluation workers leave and waits up to timeoutMs for them,
// so none still evaluates when the models are unloaded. True when all have left.
bool StopMlEvaluationWorkers(uint32_t timeoutMs);

// UTF-8 text to a wide string; empty for null or empty text. Undecodable bytes are replaced.
std::wstring Utf8ToWide(const char* text);
// A file's size from its directory entry; -1 when the path names nothing or a directory.
int64_t GetFileSize64(const wchar_t* path);

// How much of a script the script model reads.
inline constexpr int32_t kScriptBytesUsed = kScriptColumns;
