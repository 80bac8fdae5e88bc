/*
 * Feeds ML evaluations to worker threads through a bounded text queue. AddWork copies a text in
 * under the queue lock and signals an auto-reset work event. Each worker in RunWorker waits on the
 * process's StopEvent or that event, drains the queue through GetWork and runs its evaluator on
 * each text, logging exceptions. The static and script managers are singletons that differ in
 * thread count and in which evaluator their thread's Run passes. The destructor's LeaveAndWait
 * sets the manager's own stop event and keeps waking workers until all have gone, and only then
 * frees the queue.
 */
#include "ml/evaluate_queues.h"

#include <exception>

#include "host/entry.h"
#include "host/log.h"
#include "ml/log_text.h"
#include "ml/ml_servers.h"

MLEvaluateManager::MLEvaluateManager() : queue(new Queue) {
  threadCount = 2;
  registerThreads = true;
  // Auto-reset, so each SetEvent releases one waiting worker; if creation fails (null), workers
  // fall back to polling every 100 ms.
  workEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Lets the destructor make the workers leave without touching the process's StopEvent.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  InitializeCriticalSection(&queue->lock);
}

MLEvaluateManager::~MLEvaluateManager() {
  if (!LeaveAndWait(kLeaveWaitMs)) {
    // A worker is still inside an evaluation: what it may touch stays as it is.
    return;
  }
  if (workEvent != nullptr) {
    CloseHandle(workEvent);
    workEvent = nullptr;
  }
  // The lock goes only after every worker has returned, since workers take it in GetWork.
  DeleteCriticalSection(&queue->lock);
  delete queue;
  queue = nullptr;
}

// A snapshot only: the count can change as soon as the lock is released.
uint32_t MLEvaluateManager::GetQueuedCount() {
  CriticalSectionLock hold(&queue->lock);
  return static_cast<uint32_t>(queue->texts.size());
}

bool MLEvaluateManager::AddWork(const std::string& text) {
  // The copy keeps allocation out of the critical section, at the cost of a wasted copy when the
  // text is refused.
  std::string copy = text;  // made outside the lock
  bool fits;
  {
    CriticalSectionLock hold(&queue->lock);
    // Written as a subtraction so bytes plus size cannot overflow; bytes never exceeds the cap.
    // Were the cap 100 with 90 queued, a 10-byte text fits and an 11-byte one does not.
    fits = queue->texts.size() < kMaxQueuedTexts && text.size() <= kMaxQueuedBytes - queue->bytes;
    if (fits) {
      queue->texts.push_back(std::move(copy));
      queue->bytes += text.size();
    }
  }
  // Signalled after unlocking, so the woken worker does not block on the lock; a refused text
  // wakes no one.
  if (fits && workEvent != nullptr) SetEvent(workEvent);
  return fits;
}

bool MLEvaluateManager::GetWork(std::string& out) {
  CriticalSectionLock hold(&queue->lock);
  if (queue->texts.empty()) return false;
  // Swapping takes the oldest text without copying; out's previous contents go into the slot that
  // is popped next.
  out.swap(queue->texts.front());
  queue->texts.pop_front();
  queue->bytes -= out.size();
  return true;
}

// The stop event is manual-reset, so it stays set for every worker. True once WaitForThreads(0)
// reports all threads gone; false after timeoutMs, checked every 5 ms.
bool MLEvaluateManager::LeaveAndWait(DWORD timeoutMs) {
  if (stopEvent != nullptr) SetEvent(stopEvent);
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // Auto-reset: one signal wakes one worker, so keep signalling until all have left.
    if (workEvent != nullptr) SetEvent(workEvent);
    if (WaitForThreads(0)) return true;
    if (GetTickCount64() - start >= timeoutMs) return false;
    Sleep(5);
  }
}

uint32_t MLEvaluateManager::RunWorker(DynamicThread& thread, bool (*evaluate)(const std::string&)) {
  // When the thread's manager is not an MLEvaluateManager, the worker exits at once with 1.
  MLEvaluateManager* manager = dynamic_cast<MLEvaluateManager*>(thread.manager);
  if (manager == nullptr) {
    LogMessage(L"[e] Initialization failed for MLEvaluateThread - no manager");
    return 1;
  }
  // StopEvent comes first: when both events are set, the wait reports the lowest index, so the
  // process stop wins over pending work.
  const HANDLE waitList[2] = {StopEvent, manager->workEvent};
  for (;;) {
    // Checked without waiting at the top of each round; a worker woken by LeaveAndWait may still
    // drain the queue once before it sees this.
    if (manager->stopEvent != nullptr && WaitForSingleObject(manager->stopEvent, 0) == WAIT_OBJECT_0) return 0;
    if (manager->workEvent != nullptr) {
      const DWORD result = WaitForMultipleObjects(2, waitList, FALSE, INFINITE);
      if (result == WAIT_OBJECT_0) return 0;
      // Failed waits pause 100 ms instead of spinning; a work signal falls through to draining.
      if (result == WAIT_ABANDONED || result == WAIT_TIMEOUT || result == WAIT_FAILED) Sleep(100);
    } else {
      // Without a work event the queue is polled; the poll's pause still ends on StopEvent.
      const DWORD result = WaitForSingleObject(StopEvent, 100);
      if (result == WAIT_OBJECT_0) return 0;
      if (result != WAIT_TIMEOUT) Sleep(100);
    }
    std::string item;
    while (manager->GetWork(item)) {
      // Once stopping, what is taken is dropped unanswered and the rest stays queued.
      if (WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0) break;
      // One text's exception is logged and the drain goes on with the next text.
      try {
        evaluate(item);
      } catch (const std::exception& e) {
        LogMessage(L"[e] %hs exception %hs", "MLEvaluateThread::Run", LogTextA(e.what()).c_str());
      } catch (...) {
        LogMessage(L"[e] %hs exception %hs", "MLEvaluateThread::Run", "unknown");
      }
    }
  }
}

namespace {

// The evaluators' results are ignored by RunWorker; each call reaches its server's singleton.
bool EvaluateStatic(const std::string& text) { return OstrikStaticMlServer::GetInstance().CommandEvaluate(text); }
bool EvaluateScript(const std::string& text) {
  return OstrikScriptObfuscationMlServer::GetInstance().CommandEvaluate(text);
}

}  // namespace

MLStaticEvaluateManager& MLStaticEvaluateManager::GetInstance() {
  static MLStaticEvaluateManager instance;
  return instance;
}

MLStaticEvaluateManager::MLStaticEvaluateManager() { threadCount = 2; }

DynamicThread* MLStaticEvaluateManager::NewThread() {
  DynamicThread* thread = new MLStaticEvaluateThread(this);
  thread->startNewDynamicThread(true);
  return thread;
}

MLScriptObfuscationEvaluateManager& MLScriptObfuscationEvaluateManager::GetInstance() {
  static MLScriptObfuscationEvaluateManager instance;
  return instance;
}

MLScriptObfuscationEvaluateManager::MLScriptObfuscationEvaluateManager() { threadCount = 1; }

DynamicThread* MLScriptObfuscationEvaluateManager::NewThread() {
  DynamicThread* thread = new MLScriptObfuscationEvaluateThread(this);
  thread->startNewDynamicThread(true);
  return thread;
}

uint32_t MLStaticEvaluateThread::Run() { return MLEvaluateManager::RunWorker(*this, &EvaluateStatic); }

uint32_t MLScriptObfuscationEvaluateThread::Run() { return MLEvaluateManager::RunWorker(*this, &EvaluateScript); }
