// Watch<T>: one latest value with a version, observed by any number of
// receivers. Used for job controls (pause, cancel) and other state where only
// the newest value matters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

namespace detail {

// Callbacks run after every send and when the sender goes away. They run under
// the registry's own mutex, so removing one waits for a call in progress and no
// callback runs after its removal returned.
class HookRegistry {
 public:
  std::uint64_t add(std::function<void()> hook);
  void remove(std::uint64_t id) noexcept;
  void run_all() noexcept;

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
};

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WakerList wakers;
  HookRegistry hooks;
};

}  // namespace detail

// A registered on_change callback. Destroying (or reset()) unregisters it; if
// the callback is running on the sender's thread at that moment, the call
// waits for it to return, so the callback never runs afterwards. A callback
// must therefore never destroy its own WakeHook.
class WakeHook {
 public:
  WakeHook() = default;
  WakeHook(std::shared_ptr<detail::HookRegistry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  WakeHook(WakeHook&& other) noexcept : registry_(std::move(other.registry_)), id_(other.id_) {}
  WakeHook& operator=(WakeHook&& other) noexcept {
    if (this != &other) {
      reset();
      registry_ = std::move(other.registry_);
      id_ = other.id_;
    }
    return *this;
  }
  WakeHook(const WakeHook&) = delete;
  WakeHook& operator=(const WakeHook&) = delete;
  ~WakeHook() { reset(); }

  void reset() noexcept {
    if (registry_) registry_->remove(id_);
    registry_.reset();
  }
  bool active() const noexcept { return registry_ != nullptr; }

 private:
  std::shared_ptr<detail::HookRegistry> registry_;
  std::uint64_t id_ = 0;
};

template <class T>
class WatchReceiver;

// The only writer of a watch. Move-only; destroying it tells every receiver
// that no newer value will come.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value even when nobody watches, so a later subscriber reads it.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      state_->wakers.wake_all();
    }
    state_->changed.notify_all();
    state_->hooks.run_all();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->wakers.wake_all();
    }
    state_->changed.notify_all();
    state_->hooks.run_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Reads a watch and remembers which version it has seen. Copyable: each copy
// keeps its own seen version. Selectable: ready when a newer version exists or
// the sender is gone (so a Select must switch it off after seeing it closed).
template <class T>
class WatchReceiver final : public Selectable {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // The current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version > seen_;
  }

  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }

  // Waits for a version newer than the last seen one, marks it seen and returns
  // its value. Errors: closed (the sender is gone and nothing newer is left),
  // stopped, timed_out.
  WaitResult<T> changed(std::stop_token stop = {}, std::optional<Deadline> deadline = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited = detail::wait_until_ready(state_->changed, lock, stop, deadline,
                                           [&] { return state_->version > seen_ || state_->sender_gone; });
    if (!waited) return tl::make_unexpected(waited.error());
    if (state_->version <= seen_) return tl::make_unexpected(WaitError::closed);
    seen_ = state_->version;
    return state_->value;
  }

  // Runs `hook` on the sender's thread after every send and when the sender
  // goes away, until the returned WakeHook is destroyed. Register first, then
  // read the value: a change after registration is never missed. The hook must
  // be quick, must not throw (an exception is swallowed) and must not touch
  // hooks of this watch.
  WakeHook on_change(std::function<void()> hook) {
    std::uint64_t id = state_->hooks.add(std::move(hook));
    return WakeHook(std::shared_ptr<detail::HookRegistry>(state_, &state_->hooks), id);
  }

  bool ready() const override {
    std::lock_guard lock(state_->mutex);
    return state_->version > seen_ || state_->sender_gone;
  }
  void attach(Waker& waker) override { detail::attach_waker(*state_, waker); }
  void detach(Waker& waker) noexcept override { detail::detach_waker(*state_, waker); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
struct WatchPair {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

// A new watch holding `initial`; the receiver starts having seen it.
template <class T>
WatchPair<T> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return WatchPair<T>{WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace launcher::rt
