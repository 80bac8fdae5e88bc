// The interface through which the entry routine and the host server reach the ML servers
// without knowing their types.
#pragma once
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
