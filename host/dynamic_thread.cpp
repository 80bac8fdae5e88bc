#include "host/dynamic_thread.h"

#include "host/log.h"

DWORD WINAPI DynamicThreadProc(LPVOID parameter) {
  DynamicThread* thread = static_cast<DynamicThread*>(parameter);
  if (thread == nullptr) return 0;
  DWORD result = thread->Run();
  // Last touch of the object: once this is seen, the manager may delete it.
  thread->finished.store(true, std::memory_order_release);
  return result;
}

DynamicThread::~DynamicThread() {
  if (ownsHandle && handle != nullptr) {
    WaitForSingleObject(handle, 20000);
    CloseHandle(handle);
    handle = nullptr;
  }
}

uint32_t DynamicThread::Run() { return 1; }

bool DynamicThread::HasFinished() const { return finished.load(std::memory_order_acquire); }

bool DynamicThread::startNewDynamicThread(bool registerHandle) {
  HANDLE created = nullptr;
  if (registerHandle) {
    ThreadRegistry& registry = ThreadRegistry::GetInstance();
    created = CreateThread(nullptr, 0, DynamicThreadProc, this, 0, nullptr);
    if (created == nullptr) {
      LogMessage(L"[e] Failed to start thread - error %d", static_cast<int>(GetLastError()));
    } else {
      registry.Add(created);
    }
    ownsHandle = false;
  } else {
    created = CreateThread(nullptr, 0, DynamicThreadProc, this, 0, nullptr);
    ownsHandle = true;
  }
  handle = created;
  return created != nullptr;
}

DynamicThreadManager::DynamicThreadManager() {
  // The registry must outlive every manager: built first, it is destroyed last, so the
  // handles of registered threads stay open while a manager's destructor still waits.
  ThreadRegistry::GetInstance();
}

DynamicThreadManager::~DynamicThreadManager() {
  if (stopEvent != nullptr) SetEvent(stopEvent);
  WaitForThreads(kExitWaitMs);
  for (DynamicThread* thread : threads) {
    if (thread == nullptr) continue;
    // A thread that still runs keeps its object: freeing it under the thread would be worse
    // than leaving it to the end of the process.
    if (thread->handle != nullptr && !thread->HasFinished()) continue;
    delete thread;
  }
  threads.clear();
  if (stopEvent != nullptr) {
    CloseHandle(stopEvent);
    stopEvent = nullptr;
  }
  threads.shrink_to_fit();
}

uint32_t DynamicThreadManager::GetQueuedCount() { return 1; }

DynamicThread* DynamicThreadManager::NewThread() {
  DynamicThread* thread = new DynamicThread(this);
  thread->startNewDynamicThread(registerThreads);
  return thread;
}

void DynamicThreadManager::StartThreads() {
  for (int32_t i = 0; i < threadCount; ++i) {
    DynamicThread* thread = NewThread();
    if (thread != nullptr) threads.push_back(thread);
  }
}

bool DynamicThreadManager::WaitForThreads(DWORD timeoutMs) {
  ULONGLONG start = GetTickCount64();
  for (;;) {
    bool running = false;
    for (DynamicThread* thread : threads) {
      if (thread != nullptr && thread->handle != nullptr && !thread->HasFinished()) {
        running = true;
        break;
      }
    }
    if (!running) return true;
    if (GetTickCount64() - start >= timeoutMs) return false;
    Sleep(5);
  }
}

ThreadRegistry& ThreadRegistry::GetInstance() {
  static ThreadRegistry instance;
  return instance;
}

ThreadRegistry::ThreadRegistry() { InitializeCriticalSection(&lock); }

ThreadRegistry::~ThreadRegistry() {
  Sweep();
  DeleteCriticalSection(&lock);
}

void ThreadRegistry::Add(HANDLE thread) {
  CriticalSectionLock hold(&lock);
  handles.insert(thread);
}

bool ThreadRegistry::Contains(HANDLE thread) {
  CriticalSectionLock hold(&lock);
  return handles.count(thread) != 0;
}

size_t ThreadRegistry::Count() {
  CriticalSectionLock hold(&lock);
  return handles.size();
}

void ThreadRegistry::Sweep() {
  CriticalSectionLock hold(&lock);
  for (auto it = handles.begin(); it != handles.end();) {
    HANDLE thread = *it;
    if (thread == nullptr || thread == INVALID_HANDLE_VALUE) {
      it = handles.erase(it);
      continue;
    }
    if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
      ++it;
      continue;
    }
    CloseHandle(thread);
    it = handles.erase(it);
  }
}

void SweepThreadRegistry() { ThreadRegistry::GetInstance().Sweep(); }
