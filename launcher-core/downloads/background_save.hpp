// The progress saves of a transfer, run one at a time on a thread of their
// own, so the body goes on arriving and being written while the disk forces
// the bytes of the last save and the store records them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "support/error.hpp"
#include "support/runtime_job_thread.hpp"

namespace launcher {

class BackgroundSave {
 public:
  using Save = std::function<Result<void>()>;

  BackgroundSave() = default;
  BackgroundSave(const BackgroundSave&) = delete;
  BackgroundSave& operator=(const BackgroundSave&) = delete;

  // Whether the last save handed over has ended.
  bool idle() const;
  // Hands `save` over; only when idle(), so at most one is ever in flight.
  // When no thread can be started it runs here instead.
  void start(Save save);
  // The first failure of a save that has ended, without waiting.
  Result<void> failure() const;
  // Waits until the save in flight has ended; the first failure of any save.
  Result<void> wait();

 private:
  void ended(Result<void> outcome);

  mutable std::mutex mutex_;
  std::optional<LauncherError> failure_;
  // Last, so the save in flight ends before anything it reports to goes
  // away: a save is never abandoned half done.
  rt::JobThread saves_;
};

}  // namespace launcher
