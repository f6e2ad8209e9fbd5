// OperationGate counts running operations so shutdown can wait for them;
// ExclusiveLock lets one run of something at a time and queues the others in
// waits that a stop ends; TryLock refuses a second concurrent run of
// something instead of queueing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

namespace detail {

// One hold on a shared state, given back when destroyed (or release()) by
// `Release`. The state is shared so a hold may outlive the object that handed
// it out.
template <class State, void (*Release)(State&) noexcept>
class SharedHold {
 public:
  explicit SharedHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SharedHold(SharedHold&& other) noexcept = default;
  SharedHold& operator=(SharedHold&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;
  ~SharedHold() { release(); }

  void release() noexcept {
    if (auto state = std::move(state_)) Release(*state);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail

// A writer-preferring reader-writer gate that protects no data: every command
// holds a read slot while it runs, and shutdown takes the write side to wait
// until none runs. Once a writer is waiting, new readers queue behind it, so a
// steady stream of commands cannot hold shutdown back; the writer gets in when
// the last slot is released, and the readers queued behind it get in when it
// releases. Guards keep the gate's state alive, so a guard may outlive the gate
// object.
class OperationGate {
  struct State;
  static void release_read(State& state) noexcept;
  static void release_write(State& state) noexcept;

 public:
  // Read slots held at once; a reader beyond this waits.
  static constexpr std::uint32_t kMaxReaders = 536'870'911;

  // Holds one read slot until destroyed (or release()).
  using ReadGuard = detail::SharedHold<State, &release_read>;

  // Holds the write side until destroyed (or release()).
  using WriteGuard = detail::SharedHold<State, &release_write>;

  // `max_readers` exists for tests; the default is the gate's real limit.
  explicit OperationGate(std::uint32_t max_readers = kMaxReaders);
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Errors: stopped, timed_out.
  WaitResult<ReadGuard> read(std::stop_token stop = {}, std::optional<Deadline> deadline = {});
  // Errors: stopped, timed_out. A writer that gives up lets the readers queued
  // behind it in.
  WaitResult<WriteGuard> write(std::stop_token stop = {}, std::optional<Deadline> deadline = {});
  // Fails when a writer holds the gate or waits for it, or every slot is taken.
  std::optional<ReadGuard> try_read();
  // Fails when any slot or the write side is held.
  std::optional<WriteGuard> try_write();

  // Observations for diagnostics and tests; stale as soon as they return.
  std::uint32_t readers() const;
  std::uint32_t writers_waiting() const;
  bool writer_holds() const;

 private:
  std::shared_ptr<State> state_;
};

// Held by one caller at a time, possibly for long (a network exchange); the
// others wait, and each wait ends on its own stop token or deadline, so
// shutdown never has to outwait work that has not even started. Guards keep
// the lock's state alive, so a guard may outlive the lock object.
class ExclusiveLock {
  struct State;
  static void release_lock(State& state) noexcept;

 public:
  using Guard = detail::SharedHold<State, &release_lock>;

  ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  // Errors: stopped, timed_out. A free lock is taken even when the stop was
  // already requested.
  WaitResult<Guard> lock(std::stop_token stop = {}, std::optional<Deadline> deadline = {});
  std::optional<Guard> try_lock();
  // An observation for diagnostics and tests; stale as soon as it returns.
  bool locked() const;

 private:
  std::shared_ptr<State> state_;
};

// Taken at most once at a time and never waited for: a second caller is told
// "busy" at once.
class TryLock {
  static void release_taken(std::atomic<bool>& taken) noexcept;

 public:
  using Guard = detail::SharedHold<std::atomic<bool>, &release_taken>;

  TryLock();
  TryLock(const TryLock&) = delete;
  TryLock& operator=(const TryLock&) = delete;

  std::optional<Guard> try_lock();
  bool locked() const noexcept;

 private:
  std::shared_ptr<std::atomic<bool>> taken_;
};

}  // namespace launcher::rt
