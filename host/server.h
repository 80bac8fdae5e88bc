// The worker's endpoint that faces the host: checks every request, refuses what did not arrive
// encrypted, routes commands by class and id, and answers bus-level replies.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "bus/vessik.h"
#include "host/ml_server_base.h"

// How often the log hears of messages refused because their senders may not write: at once for
// the first, then at most once a minute with the count since the last line. A host that runs
// as the wrong user hears nothing from the worker; its log is where that shows.
class RefusedSenderReport {
 public:
  static constexpr ULONGLONG kIntervalMs = 60000;
  // refusedSoFar: the endpoint's count since it opened; now: a tick in milliseconds. The count
  // to log now, 0 for no line.
  uint64_t Take(uint64_t refusedSoFar, ULONGLONG now);

 private:
  uint64_t reported = 0;
  bool told = false;
  ULONGLONG lastLine = 0;
};

class OstrikServer : public ObVessik {
 public:
  static OstrikServer& GetInstance();
  ~OstrikServer() override;

  void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE context) override;

  // Called by the ML servers' constructors on the main thread, before Start.
  void RegisterServer(ServerGetter getter);
  // The routers of the classes "ML" and "MLSCRIPTOBFUSCATION"; installed the same way.
  void SetStaticMlRouter(ClassRouter router) { staticMlRouter = router; }
  void SetScriptObfuscationRouter(ClassRouter router) { scriptObfuscationRouter = router; }

  // Opens "OstrikServer_" + HostEndpointName, initialises the registered servers and announces
  // the worker to the host. True when the endpoint was opened.
  bool Start();
  bool SendInitializationComplete();

  // Encrypted-only rule, routing and the bus-level reply for a request that passed OnReceive.
  void MainNotificationCallback(rapidjson::Document& document, ObMessageHeader* header);

  // Logs what the endpoint dropped unread because its senders may not write (Linux, where
  // the reader decides per message): called by the main loop once a second.
  void ReportRefusedSenders();

  std::vector<ServerGetter> ServerList;
  std::wstring HostEndpointName;

 private:
  OstrikServer();
  RefusedSenderReport refusedSenders;
  ClassRouter staticMlRouter = nullptr;
  ClassRouter scriptObfuscationRouter = nullptr;
};

// Outside text made safe for one log line: control characters written as escapes (\n, \r, \t,
// \xNN), the backslash as \\ (so that an escape and the same text typed in differ), the line
// and paragraph separators U+0085, U+2028 and U+2029 as \u0085, \u2028, \u2029; text beyond
// maxBytes dropped with "..." in its place.
inline constexpr size_t kLogTextLimit = 4096;
std::string EscapeForLog(std::string_view text, size_t maxBytes = kLogTextLimit);

// The reply texts of the bus-level reply.
inline constexpr uint32_t kReplyAccepted = 0;
inline constexpr uint32_t kReplyUnknownRequest = 4320;
inline constexpr const char* kReplyNotEncrypted = "{ \"error\":57 }";
