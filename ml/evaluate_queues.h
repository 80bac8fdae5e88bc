// "Evaluate" requests wait here for the evaluation workers: two PE workers share the static
// queue, one script worker serves the script queue. The receiving thread only appends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "host/dynamic_thread.h"
#include "platform/win32.h"

class MLEvaluateManager : public DynamicThreadManager {
 public:
  // A flooding sender must not be able to exhaust memory: beyond these the request is refused.
  static constexpr size_t kMaxQueuedTexts = 65536;
  static constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
  // How long the destructor waits for its workers to leave.
  static constexpr DWORD kLeaveWaitMs = 20000;

  MLEvaluateManager();
  // Makes the workers leave and waits for them before the queue, its lock and the event go.
  ~MLEvaluateManager() override;
  uint32_t GetQueuedCount() override;

  // Appends a copy of text and wakes a worker. False, and nothing queued, when the queue is
  // at its bound.
  bool AddWork(const std::string& text);
  // Moves the oldest text into out; false (out unchanged) when the queue is empty.
  bool GetWork(std::string& out);

  // Wakes the workers so that they see a stop request, and waits up to timeoutMs for them to
  // end. True when none still runs.
  bool LeaveAndWait(DWORD timeoutMs);

  // The body of both workers; evaluate runs one request text.
  static uint32_t RunWorker(DynamicThread& thread, bool (*evaluate)(const std::string&));

  // Signalled once after every append; null when it could not be made.
  HANDLE workEvent = nullptr;

 private:
  // What the workers touch lives apart from the manager: when a worker outlives the wait in
  // the destructor, this is left in place rather than freed under it.
  struct Queue {
    std::deque<std::string> texts;
    size_t bytes = 0;
    CRITICAL_SECTION lock;
  };
  Queue* queue;
};

class MLStaticEvaluateManager : public MLEvaluateManager {
 public:
  static MLStaticEvaluateManager& GetInstance();
  DynamicThread* NewThread() override;

 private:
  MLStaticEvaluateManager();
};

class MLScriptObfuscationEvaluateManager : public MLEvaluateManager {
 public:
  static MLScriptObfuscationEvaluateManager& GetInstance();
  DynamicThread* NewThread() override;

 private:
  MLScriptObfuscationEvaluateManager();
};

class MLStaticEvaluateThread : public DynamicThread {
 public:
  using DynamicThread::DynamicThread;
  uint32_t Run() override;
};

class MLScriptObfuscationEvaluateThread : public DynamicThread {
 public:
  using DynamicThread::DynamicThread;
  uint32_t Run() override;
};
