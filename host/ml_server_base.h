// The interface through which the host server reaches the ML servers without knowing their
// types: each server registers itself, and is initialised and routed to through this.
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
