// A one-shot signal without a value that a poll(2) loop can wait on beside
// its pipes: an eventfd that turns readable once the signal is sent, or once
// its sender is gone, which counts the same. A thread that already blocks in
// poll for its data needs no second thread to hear a stop.
#pragma once

#include <atomic>
#include <memory>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

namespace detail {
struct PollSignalState {
  fs::UniqueFd event;
  std::atomic<bool> raised{false};
};
}  // namespace detail

// Move-only; sending twice, or sending then going away, is harmless.
class PollSignalSender {
 public:
  explicit PollSignalSender(std::shared_ptr<detail::PollSignalState> state) : state_(std::move(state)) {}
  PollSignalSender(PollSignalSender&&) noexcept = default;
  PollSignalSender& operator=(PollSignalSender&& other) noexcept {
    if (this != &other) {
      send();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  PollSignalSender(const PollSignalSender&) = delete;
  PollSignalSender& operator=(const PollSignalSender&) = delete;
  ~PollSignalSender() { send(); }

  // Safe from any thread, and from a watch's change hook: it never blocks.
  void send() noexcept;

 private:
  std::shared_ptr<detail::PollSignalState> state_;
};

class PollSignalReceiver {
 public:
  explicit PollSignalReceiver(std::shared_ptr<detail::PollSignalState> state) : state_(std::move(state)) {}

  // Readable (POLLIN) once the signal was sent; reading it is never needed.
  int fd() const { return state_->event.get(); }
  // The same without a system call.
  bool raised() const { return state_->raised.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::PollSignalState> state_;
};

struct PollSignalPair {
  PollSignalSender sender;
  PollSignalReceiver receiver;
};

// Fails only when no eventfd can be made (descriptor limit).
IoResult<PollSignalPair> poll_signal();

}  // namespace launcher
