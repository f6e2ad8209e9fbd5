// Select: waits for the first of several sources, each of which can be switched
// off, as a manager loop needs ("the next command, unless we are stopping; the
// next worker end, if any worker runs; a timer").
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

// Used by one thread. The sources must outlive the Select (or at least every
// wait). A source that is switched off is never polled, never picked and not
// attached during a wait.
class Select {
 public:
  Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Returns the index wait() reports for this source.
  std::size_t add(Selectable& source, bool enabled = true);
  void set_enabled(std::size_t index, bool enabled);
  bool enabled(std::size_t index) const;

  // The index of an enabled source that is ready, chosen uniformly at random
  // among those ready at that moment, so no source starves another. Errors:
  // stopped, timed_out (the deadline passed first; with every source off this
  // is a plain timer), closed (every source is off and neither `stop` nor a
  // deadline could ever end the wait).
  WaitResult<std::size_t> wait(std::stop_token stop = {}, std::optional<Deadline> deadline = {});

 private:
  // Attached to the enabled sources during a wait. The generation lets a wake
  // that happens between the readiness check and the sleep end the sleep.
  class Signal : public Waker {
   public:
    void wake() noexcept override;
    std::uint64_t generation();
    WaitResult<void> sleep_past(std::uint64_t seen, const std::stop_token& stop,
                                const std::optional<Deadline>& deadline);

   private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t generation_ = 0;
  };

  struct Entry {
    Selectable* source;
    bool enabled;
    bool attached;
  };

  void attach_enabled();
  void detach_enabled() noexcept;
  std::optional<std::size_t> pick_ready();

  std::vector<Entry> entries_;
  std::vector<std::size_t> ready_;
  Signal signal_;
  std::minstd_rand random_;
};

}  // namespace launcher::rt
