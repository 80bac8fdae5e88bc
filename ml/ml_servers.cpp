#include "ml/ml_servers.h"

#include <cstring>

#include "host/log.h"
#include "host/server.h"

OstrikStaticMlServer& OstrikStaticMlServer::GetInstance() {
  static OstrikStaticMlServer instance;
  return instance;
}

OstrikStaticMlServer::OstrikStaticMlServer() {
  InitializeSRWLock(&modelLock);
  OstrikServer& server = OstrikServer::GetInstance();
  server.RegisterServer([]() -> OstrikMLServerBase& { return OstrikStaticMlServer::GetInstance(); });
  server.SetStaticMlRouter(&OstrikStaticMlServer::MainNotificationCallback);
}

OstrikStaticMlServer::~OstrikStaticMlServer() = default;

bool OstrikStaticMlServer::Uninitialize() {
  AcquireSRWLockExclusive(&modelLock);
  ReleaseSRWLockExclusive(&modelLock);
  return true;
}

const char* OstrikStaticMlServer::GetRequestClass() { return "ML"; }

void OstrikStaticMlServer::MainNotificationCallback(const char* id, const std::string& requestText) {
  // The command handlers and the evaluation queue plug in here; until then the known ids are
  // accepted without further action.
  if (std::strcmp(id, "Evaluate") == 0) {
  } else if (std::strcmp(id, "PEFeaturesToJson") == 0) {
  } else if (std::strcmp(id, "DefinitionLoad") == 0) {
  } else {
    LogMessage(L"[!] OstrikStaticMlServer::MainNotificationCallback ( %hs ) = Unknown message\n",
               EscapeForLog(id).c_str());
  }
}

OstrikScriptObfuscationMlServer& OstrikScriptObfuscationMlServer::GetInstance() {
  static OstrikScriptObfuscationMlServer instance;
  return instance;
}

OstrikScriptObfuscationMlServer::OstrikScriptObfuscationMlServer() {
  InitializeSRWLock(&modelLock);
  OstrikServer& server = OstrikServer::GetInstance();
  server.RegisterServer([]() -> OstrikMLServerBase& { return OstrikScriptObfuscationMlServer::GetInstance(); });
  server.SetScriptObfuscationRouter(&OstrikScriptObfuscationMlServer::MainNotificationCallback);
}

OstrikScriptObfuscationMlServer::~OstrikScriptObfuscationMlServer() = default;

bool OstrikScriptObfuscationMlServer::Uninitialize() {
  AcquireSRWLockExclusive(&modelLock);
  ReleaseSRWLockExclusive(&modelLock);
  return true;
}

const char* OstrikScriptObfuscationMlServer::GetRequestClass() { return "MLSCRIPTOBFUSCATION"; }

void OstrikScriptObfuscationMlServer::MainNotificationCallback(const char* id, const std::string& requestText) {
  if (std::strcmp(id, "Evaluate") == 0) {
  } else if (std::strcmp(id, "DefinitionLoad") == 0) {
  } else {
    LogMessage(L"[!] OstrikScriptObfuscationMlServer::MainNotificationCallback ( %hs ) = Unknown message\n",
               EscapeForLog(id).c_str());
  }
}

void ConstructMlServers() {
  OstrikStaticMlServer::GetInstance();
  OstrikScriptObfuscationMlServer::GetInstance();
}
