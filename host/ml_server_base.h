// The interface through which the entry routine and the host server reach the ML servers
// without knowing their types.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class OstrikMLServerBase {
 public:
  virtual bool Initialize();
  virtual bool Uninitialize();
  // The "class" value of the requests the server answers.
  virtual const char* GetRequestClass();
  virtual ~OstrikMLServerBase();
};

// Wraps one ML server's GetInstance.
using ServerGetter = std::function<OstrikMLServerBase&()>;

// Routes one command id of a request class; the request text is the whole payload text.
using ClassRouter = void (*)(const char* id, const std::string& requestText);

// Defined by the ML subsystem: builds the ML server singletons, the static (PE) server first;
// each registers itself with the host server.
void ConstructMlServers();

// Defined by the ML subsystem: builds the evaluation queues and starts their workers.
void StartMlEvaluationWorkers();
// Defined by the ML subsystem: once StopEvent is set, makes the evaluation workers leave and
// waits up to timeoutMs for them, so none still evaluates when the models are unloaded. True
// when all have left.
bool StopMlEvaluationWorkers(uint32_t timeoutMs);
