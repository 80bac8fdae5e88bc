// The worker's entry: start-up, the main loop with the parent watch, and shutdown. The one
// place that knows every subsystem: the host's pieces and the ML servers.
#include <string>
#include <vector>

#include "bus/owner.h"
#include "host/entry.h"
#include "host/log.h"
#include "host/server.h"
#include "ml/ml_servers.h"
#include "platform/win32.h"

namespace {

// How long shutdown waits for the evaluation workers to finish what they are evaluating.
constexpr uint32_t kEvaluationLeaveWaitMs = 20000;

void LogRefusedEndpoint(const wchar_t* path, const wchar_t* owner) {
  LogMessage(L"[e] Not sending to %s: it belongs to %s", path, owner);
}

double SecondsSince(ULONGLONG startTick) {
  return static_cast<double>(GetTickCount64() - startTick) / 1000.0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, PWSTR commandLine, int showCommand) {
  const ULONGLONG startTick = GetTickCount64();
  ModuleInstance = instance;

  std::vector<std::wstring> args;
  if (!SplitCommandLine(commandLine, args) || args.size() < 2) return 1;
  const std::wstring& hostEndpointName = args[0];

  // Host server: construct it first and give it the host endpoint name.
  OstrikServer::GetInstance().HostEndpointName = hostEndpointName;

  const DWORD parentProcessId = ParseParentProcessId(args[1].c_str());
  const ParentWatch parentWatch(parentProcessId);
  // Results, with the file paths they name, go only to an endpoint of this user, SYSTEM or the
  // user of the process that started us, as it was at start-up.
  ObSetTrustedOwners(ObOwnSystemAndProcessOwners(parentWatch.IsWatching() ? parentProcessId : 0), LogRefusedEndpoint);

  if (args.size() >= 3) StartLog(args[2].c_str());
  if (args.size() >= 4) LogVerbosity = ParseVerbosity(args[3].c_str());

  if (!ClaimRunningMutex(hostEndpointName)) return 1;

  StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!StopEvent) {
    LogMessage(L"[e] Failed to initialize stop event.");
    return 1;
  }

  // ML servers: the static (PE) server first, then the script server.
  ConstructMlServers();

  // Evaluation workers: the static manager's threads, then the script manager's.
  StartMlEvaluationWorkers();

  // Host server: open its endpoint; on failure log "[e] Failed to initialize in %.02f sec"
  // with SecondsSince(startTick) and return 1 without the shutdown below.
  if (!OstrikServer::GetInstance().Start()) {
    LogMessage(L"[e] Failed to initialize in %.02f sec", SecondsSince(startTick));
    // Lets the worker threads leave their waits before the statics go.
    SetEvent(StopEvent);
    return 1;
  }

  LogMessage(L"[i] Initialization finished in %.02f sec", SecondsSince(startTick));
  LogSystemInformation();

  RunMainLoop(parentWatch, [] { OstrikServer::GetInstance().ReportRefusedSenders(); });

  // Host server: stop its endpoint.
  OstrikServer::GetInstance().Stop();

  // Evaluation workers: no evaluation may still run against a model being unloaded.
  const bool evaluationsEnded = StopMlEvaluationWorkers(kEvaluationLeaveWaitMs);

  // ML servers: uninitialise every server of the host server's list, in list order.
  for (ServerGetter& getter : OstrikServer::GetInstance().ServerList) getter().Uninitialize();

  ReleaseRunningMutex();
  LogMessage(L"[i] Ostrik exiting %s", hostEndpointName.c_str());
  // An evaluation that outlasted the wait goes on while the statics go (the queues' destructors
  // wait for their workers once more): its lines still need the log, which the end of the
  // process then closes.
  if (evaluationsEnded) Logger::GetInstance().CloseAllLogFiles();
  return 1;
}
