// The vocabulary every blocking primitive of the runtime shares: how a wait ends,
// how a source tells a waiting Select that its state changed, and the one wait
// loop all channels use.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace launcher::rt {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Why a wait ended without its value. Each call documents which of these it can
// return.
//   closed      the other side is gone and nothing is left to deliver (or, for a
//               send, nobody can ever receive)
//   stopped     the caller's stop_token was asked to stop while the call would
//               have had to block
//   timed_out   the optional deadline passed first
//   would_block only from the try_ calls: the call would have had to wait
//               (nothing to take, no room, nothing ended yet)
// A state that is already satisfied wins over a stop request or a past
// deadline: a stop is reported only when the call would otherwise block.
enum class WaitError { closed, stopped, timed_out, would_block };

std::string_view to_string(WaitError error) noexcept;
std::ostream& operator<<(std::ostream& out, WaitError error);

template <class T>
using WaitResult = tl::expected<T, WaitError>;

inline Deadline deadline_after(Clock::duration delay) {
  return Clock::now() + delay;
}

// Something a source pokes whenever its state changes (a value sent, a side
// closed, a worker ended). wake() is called with the source's own lock held,
// so it must be quick, must not throw and must never call back into a source.
class Waker {
 public:
  virtual void wake() noexcept = 0;

 protected:
  Waker() = default;
  Waker(const Waker&) = default;
  Waker& operator=(const Waker&) = default;
  ~Waker() = default;
};

// A source a Select can wait on. ready() never blocks. Between attach() and
// detach() the source calls the waker's wake() on every change of its state;
// once detach() returns the waker is never called again, so it may be
// destroyed. Nothing owns a source through this interface (its destructor is
// protected): each source is a final class, destroyed as itself.
class Selectable {
 public:
  virtual bool ready() const = 0;
  virtual void attach(Waker& waker) = 0;
  virtual void detach(Waker& waker) noexcept = 0;

 protected:
  Selectable() = default;
  Selectable(const Selectable&) = default;
  Selectable& operator=(const Selectable&) = default;
  ~Selectable() = default;
};

namespace detail {

// The wakers attached to one source; always used under that source's lock.
class WakerList {
 public:
  void attach(Waker& waker) { wakers_.push_back(&waker); }
  void detach(Waker& waker) noexcept {
    auto found = std::find(wakers_.begin(), wakers_.end(), &waker);
    if (found != wakers_.end()) wakers_.erase(found);
  }
  void wake_all() const noexcept {
    for (Waker* waker : wakers_) waker->wake();
  }

 private:
  std::vector<Waker*> wakers_;
};

// Every channel state has a `mutex` and a `wakers` list; these are the
// Selectable attach and detach of all of them.
template <class State>
void attach_waker(State& state, Waker& waker) {
  std::lock_guard lock(state.mutex);
  state.wakers.attach(waker);
}

template <class State>
void detach_waker(State& state, Waker& waker) noexcept {
  std::lock_guard lock(state.mutex);
  state.wakers.detach(waker);
}

// Channels with many counted senders: one more copy.
template <class State>
void add_sender(State& state) {
  std::lock_guard lock(state.mutex);
  ++state.senders;
}

// One copy fewer. True when it was the last: the attached wakers have been
// woken, and the caller wakes the threads blocked on its condition variable.
template <class State>
bool drop_sender(State& state) {
  std::lock_guard lock(state.mutex);
  if (--state.senders > 0) return false;
  state.wakers.wake_all();
  return true;
}

// Blocks on `cv` (with `lock` held) until `ready()` holds, `stop` is requested
// or `deadline` passes. The stop_token overloads of condition_variable_any
// register a stop callback that notifies the variable, so a stop request
// cannot fall between the check and the wait.
template <class Ready>
WaitResult<void> wait_until_ready(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                  const std::stop_token& stop, const std::optional<Deadline>& deadline,
                                  Ready ready) {
  bool satisfied = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
  if (satisfied) return {};
  if (stop.stop_requested()) return tl::make_unexpected(WaitError::stopped);
  return tl::make_unexpected(WaitError::timed_out);
}

}  // namespace detail

}  // namespace launcher::rt
