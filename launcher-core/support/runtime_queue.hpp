// BoundedQueue<T>: many senders, one receiver, a fixed number of slots; a
// sender blocks while the queue is full. OneShot<T>: one value, once, where a
// sender that goes away without sending is something the receiver sees.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity < 1 ? 1 : capacity) {}

  std::mutex mutex;
  std::condition_variable_any item_or_closed;  // the receiver waits on it
  std::condition_variable_any room_or_closed;  // blocked senders wait on it
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WakerList wakers;
};

}  // namespace detail

// Puts items in the queue. Copyable; once every copy is gone the receiver
// drains what is left and then sees closed. The value passed to a send is moved
// from only when the queue accepts it, so a caller keeps it on failure.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) { detail::add_sender(*state_); }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_ && detail::drop_sender(*state_)) state_->item_or_closed.notify_all();
  }

  // Blocks while the queue is full. Errors: closed (the receiver is gone),
  // stopped.
  WaitResult<void> send(T&& value, std::stop_token stop = {}) {
    {
      std::unique_lock lock(state_->mutex);
      auto waited = detail::wait_until_ready(state_->room_or_closed, lock, stop, std::nullopt, [&] {
        return !state_->receiver_alive || state_->items.size() < state_->capacity;
      });
      if (!waited) return waited;
      if (!state_->receiver_alive) return tl::make_unexpected(WaitError::closed);
      push_locked(std::move(value));
    }
    state_->item_or_closed.notify_all();
    return {};
  }
  WaitResult<void> send(const T& value, std::stop_token stop = {}) {
    T copy = value;
    return send(std::move(copy), std::move(stop));
  }

  // Errors: closed (the receiver is gone), would_block (full).
  WaitResult<void> try_send(T&& value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return tl::make_unexpected(WaitError::closed);
      if (state_->items.size() >= state_->capacity) return tl::make_unexpected(WaitError::would_block);
      push_locked(std::move(value));
    }
    state_->item_or_closed.notify_all();
    return {};
  }
  WaitResult<void> try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // True once the receiver is gone: every send from now on fails.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void push_locked(T&& value) {
    state_->items.push_back(std::move(value));
    state_->wakers.wake_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The single consumer. Move-only; destroying it drops the queued items and
// fails every blocked and later send with closed. Selectable: ready when an
// item is waiting or every sender is gone.
template <class T>
class QueueReceiver final : public Selectable {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Errors: closed (every sender is gone and the queue is drained), stopped,
  // timed_out.
  WaitResult<T> recv(std::stop_token stop = {}, std::optional<Deadline> deadline = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited = detail::wait_until_ready(state_->item_or_closed, lock, stop, deadline,
                                           [&] { return available_locked(); });
    if (!waited) return tl::make_unexpected(waited.error());
    return take(lock);
  }

  // Errors: closed, would_block (empty).
  WaitResult<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (!available_locked()) return tl::make_unexpected(WaitError::would_block);
    return take(lock);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  bool ready() const override {
    std::lock_guard lock(state_->mutex);
    return available_locked();
  }
  void attach(Waker& waker) override { detail::attach_waker(*state_, waker); }
  void detach(Waker& waker) noexcept override { detail::detach_waker(*state_, waker); }

 private:
  bool available_locked() const { return !state_->items.empty() || state_->senders == 0; }

  WaitResult<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return tl::make_unexpected(WaitError::closed);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->room_or_closed.notify_all();
    return value;
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_->room_or_closed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct QueuePair {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

// A queue of `capacity` (at least 1) slots.
template <class T>
QueuePair<T> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return QueuePair<T>{QueueSender<T>(state), QueueReceiver<T>(state)};
}

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable_any settled;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  WakerList wakers;
};

}  // namespace detail

// Sends at most one value. Move-only; going away without sending closes the
// channel, which the receiver sees as closed.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      settle(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { settle(std::nullopt); }

  // False when the receiver is gone (the value is dropped) or a value was
  // already sent.
  bool send(T value) { return settle(std::optional<T>(std::move(value))); }

  // True once nobody can receive: the receiver is gone or the value was sent.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  bool settle(std::optional<T> value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive && value) {
        state_->value = std::move(value);
        delivered = true;
      }
      state_->sender_done = true;
      state_->wakers.wake_all();
    }
    state_->settled.notify_all();
    state_.reset();
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Receives the one value. Move-only. Selectable: ready once the value arrived
// or the sender is gone.
template <class T>
class OneShotReceiver final : public Selectable {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // Errors: closed (the sender went away without sending, or the value was
  // already taken), stopped, timed_out.
  WaitResult<T> recv(std::stop_token stop = {}, std::optional<Deadline> deadline = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited =
        detail::wait_until_ready(state_->settled, lock, stop, deadline, [&] { return state_->sender_done; });
    if (!waited) return tl::make_unexpected(waited.error());
    return take_locked();
  }

  // Errors: closed, would_block (not sent yet).
  WaitResult<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_done) return tl::make_unexpected(WaitError::would_block);
    return take_locked();
  }

  bool ready() const override {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }
  void attach(Waker& waker) override { detail::attach_waker(*state_, waker); }
  void detach(Waker& waker) noexcept override { detail::detach_waker(*state_, waker); }

 private:
  WaitResult<T> take_locked() {
    if (!state_->value) return tl::make_unexpected(WaitError::closed);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void close() noexcept {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShotPair {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShotPair<T> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShotPair<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace launcher::rt
