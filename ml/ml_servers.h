// The two ML command servers: "ML" (PE files) and "MLSCRIPTOBFUSCATION" (scripts). Each is a
// process-wide singleton that registers itself with the host server when it is built.
#pragma once
#include <string>

#include "host/ml_server_base.h"
#include "platform/win32.h"

class OstrikStaticMlServer : public OstrikMLServerBase {
 public:
  static OstrikStaticMlServer& GetInstance();
  ~OstrikStaticMlServer() override;

  bool Uninitialize() override;
  const char* GetRequestClass() override;

  // Routes one id of the class "ML".
  static void MainNotificationCallback(const char* id, const std::string& requestText);

  SRWLOCK modelLock;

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

  SRWLOCK modelLock;

 private:
  OstrikScriptObfuscationMlServer();
};
