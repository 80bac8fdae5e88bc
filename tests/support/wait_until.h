// Polling with a deadline, for conditions that nothing signals: a line in another process's
// log, a child that has ended, a counter another thread moves.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Calls predicate until it holds or timeout has passed. It is asked once more at the deadline,
// so that a condition that came true while a loaded machine kept this thread asleep still counts.
inline bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
  }
}

}  // namespace test_support
