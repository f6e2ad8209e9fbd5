// Waits for a state another thread produces, for tests that can only observe
// it from outside.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace launcher::testing {

// True once `condition` holds, looking again every millisecond. The deadline
// only keeps a broken build from hanging the suite; no verdict rests on how
// long the wait takes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace launcher::testing
