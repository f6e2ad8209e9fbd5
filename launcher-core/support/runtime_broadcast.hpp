// Broadcast<T>: every receiver sees every event sent after it subscribed,
// through a bounded ring. Sending never blocks: a receiver that falls more than
// `capacity` events behind loses the oldest ones and is told how many.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<T> ring;
  std::size_t capacity;
  // Sequence numbers: `head` is the oldest event still in the ring, `tail` the
  // one the next send gets.
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WakerList wakers;
};

}  // namespace detail

// What a broadcast receive yields: an event, or the news that `missed()` events
// were overwritten before this receiver read them.
template <class T>
class BroadcastItem {
 public:
  static BroadcastItem event(T value) { return BroadcastItem(std::move(value), 0); }
  static BroadcastItem lag(std::uint64_t missed) { return BroadcastItem(std::nullopt, missed); }

  bool lagged() const noexcept { return !value_.has_value(); }
  std::uint64_t missed() const noexcept { return missed_; }
  // Only for an item that is not lagged().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  BroadcastItem(std::optional<T> value, std::uint64_t missed) : value_(std::move(value)), missed_(missed) {}

  std::optional<T> value_;
  std::uint64_t missed_;
};

template <class T>
class BroadcastSender;

// Reads events in order. Copyable: a copy counts as a new receiver and starts
// at the copied position. Selectable: ready when an event (or a lag report) is
// waiting, or every sender is gone.
template <class T>
class BroadcastReceiver final : public Selectable {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    next_ = other.next_;
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) {
      // Nobody can read what is held; free it now rather than at the next send.
      dropped.swap(state_->ring);
      state_->head = state_->tail;
    }
  }

  // The next event, or a lag report (after which receiving continues with the
  // oldest event still held). Errors: closed (every sender is gone and all
  // events were read), stopped, timed_out.
  WaitResult<BroadcastItem<T>> recv(std::stop_token stop = {}, std::optional<Deadline> deadline = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited =
        detail::wait_until_ready(state_->changed, lock, stop, deadline, [&] { return available_locked(); });
    if (!waited) return tl::make_unexpected(waited.error());
    return take_locked();
  }

  // Errors: closed, would_block.
  WaitResult<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!available_locked()) return tl::make_unexpected(WaitError::would_block);
    return take_locked();
  }

  bool ready() const override {
    std::lock_guard lock(state_->mutex);
    return available_locked();
  }
  void attach(Waker& waker) override { detail::attach_waker(*state_, waker); }
  void detach(Waker& waker) noexcept override { detail::detach_waker(*state_, waker); }

 private:
  friend class BroadcastSender<T>;

  // Called with the state locked by the subscribing sender.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {
    ++state_->receivers;
  }

  bool available_locked() const { return next_ < state_->tail || state_->senders == 0; }

  WaitResult<BroadcastItem<T>> take_locked() {
    if (next_ < state_->head) {
      std::uint64_t missed = state_->head - next_;
      next_ = state_->head;
      return BroadcastItem<T>::lag(missed);
    }
    if (next_ < state_->tail) {
      const T& held = state_->ring[static_cast<std::size_t>(next_ - state_->head)];
      ++next_;
      return BroadcastItem<T>::event(held);
    }
    return tl::make_unexpected(WaitError::closed);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// Publishes events. Copyable; the channel closes when the last copy is gone.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { detail::add_sender(*state_); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_ && detail::drop_sender(*state_)) state_->changed.notify_all();
  }

  // Never blocks. Returns how many receivers exist; with none the event is
  // simply dropped.
  std::size_t send(T value) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->ring.push_back(std::move(value));
      ++state_->tail;
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->head;
      }
      state_->wakers.wake_all();
    }
    state_->changed.notify_all();
    return receivers;
  }

  // A receiver of every event sent after this call.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel holding up to `capacity` (at least 1) unread events per
// receiver.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace launcher::rt
