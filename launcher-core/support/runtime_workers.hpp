// WorkerSet<R>: long-lived tasks on their own threads, keyed by id. Each thread
// posts its end to the set; the owner harvests ends one at a time, typically
// from a Select loop that also serves a command queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/runtime_wait.hpp"

namespace launcher::rt {

using TaskId = std::uint64_t;

// Workers let go by WorkerSet::detach_all that are still running, in the
// whole process: the process must not run its static destructors under them.
std::size_t detached_workers_running() noexcept;

namespace detail {
void count_detached_workers(std::size_t added) noexcept;
void detached_worker_ended() noexcept;
}  // namespace detail

// How a worker finished. `result` is empty for an abnormal end: an exception
// escaped the task, or no thread could be started for it. A worker set of
// `void` carries std::monostate for a normal end.
template <class R>
struct WorkerEnd {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  TaskId id;
  std::optional<Value> result;

  bool abnormal() const noexcept { return !result.has_value(); }
};

// Owned and used by one thread (spawn, next, try_next, size, request_stop and
// Select waits all run there); the workers never touch the set, only the end
// queue it shares with them. Destruction asks every worker to stop through its
// stop_token and joins them all. Not movable: a Select may hold it.
template <class R>
class WorkerSet final : public Selectable {
 public:
  using End = WorkerEnd<R>;

  WorkerSet() : state_(std::make_shared<State>()) {}
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  ~WorkerSet() {
    request_stop_all();
    for (auto& [id, thread] : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Starts `task(stop_token)` on a new thread. The task and what it captured
  // are destroyed on the worker thread before its end is posted, so when the
  // owner sees the end the task's resources are already released.
  template <class F>
  TaskId spawn(F&& task) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn&, std::stop_token>, "a task takes a std::stop_token");

    TaskId id = next_id_++;
    // Allocated here so that posting the end on the worker cannot fail.
    std::list<End> note;
    note.push_back(End{id, std::nullopt});
    auto [slot, inserted] = threads_.emplace(id, std::jthread());
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    try {
      slot->second =
          std::jthread(Runner<Fn>{state_, std::move(note), std::optional<Fn>(std::forward<F>(task))});
    } catch (...) {
      // No thread: the task ends abnormally without having run.
      std::lock_guard lock(state_->mutex);
      state_->ended.push_back(End{id, std::nullopt});
      finish_locked();
    }
    return id;
  }

  // The next end, joining its thread. Errors: closed (no worker left at all),
  // stopped, timed_out.
  WaitResult<End> next(std::stop_token stop = {}, std::optional<Deadline> deadline = {}) {
    std::unique_lock lock(state_->mutex);
    auto waited = detail::wait_until_ready(state_->ended_or_empty, lock, stop, deadline,
                                           [&] { return !state_->ended.empty() || state_->running == 0; });
    if (!waited) return tl::make_unexpected(waited.error());
    return harvest(lock);
  }

  // Errors: closed (no worker left), would_block (workers run, none ended).
  WaitResult<End> try_next() {
    std::unique_lock lock(state_->mutex);
    if (state_->ended.empty() && state_->running > 0) return tl::make_unexpected(WaitError::would_block);
    return harvest(lock);
  }

  // Workers not yet harvested, running or ended.
  std::size_t size() const noexcept { return threads_.size(); }
  bool empty() const noexcept { return threads_.empty(); }

  // Asks one worker to stop; false if the id is not (or no longer) in the set.
  bool request_stop(TaskId id) noexcept {
    auto found = threads_.find(id);
    if (found == threads_.end()) return false;
    found->second.request_stop();
    return true;
  }

  void request_stop_all() noexcept {
    for (auto& [id, thread] : threads_) thread.request_stop();
  }

  // Lets every worker still running go on by itself: its end is no longer
  // harvested and the set's destruction no longer waits for it. A task let go
  // this way must own everything it uses.
  void detach_all() noexcept {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->detached) detail::count_detached_workers(state_->running);
      state_->detached = true;
    }
    for (auto& [id, thread] : threads_) {
      if (thread.joinable()) thread.detach();
    }
    threads_.clear();
  }

  // Ready when an end is waiting to be harvested.
  bool ready() const override {
    std::lock_guard lock(state_->mutex);
    return !state_->ended.empty();
  }
  void attach(Waker& waker) override { detail::attach_waker(*state_, waker); }
  void detach(Waker& waker) noexcept override { detail::detach_waker(*state_, waker); }

 private:
  // What the owner and the workers share.
  struct State {
    std::mutex mutex;
    std::condition_variable_any ended_or_empty;
    std::list<End> ended;
    std::size_t running = 0;
    bool detached = false;  // running workers are no longer waited for
    detail::WakerList wakers;
  };

  template <class Fn>
  struct Runner {
    std::shared_ptr<State> state;
    std::list<End> note;
    std::optional<Fn> task;

    void operator()(std::stop_token stop) {
      End& end = note.front();
      try {
        if constexpr (std::is_void_v<R>) {
          (*task)(stop);
          end.result.emplace();
        } else {
          end.result.emplace((*task)(stop));
        }
      } catch (...) {
        end.result.reset();
      }
      task.reset();
      bool detached = false;
      {
        std::lock_guard lock(state->mutex);
        state->ended.splice(state->ended.end(), note);
        --state->running;
        detached = state->detached;
        state->wakers.wake_all();
        state->ended_or_empty.notify_all();
      }
      state.reset();
      // Last: once counted out, nothing of this worker is left to run but
      // its thread's own exit.
      if (detached) detail::detached_worker_ended();
    }
  };

  void finish_locked() noexcept {
    --state_->running;
    state_->wakers.wake_all();
    state_->ended_or_empty.notify_all();
  }

  WaitResult<End> harvest(std::unique_lock<std::mutex>& lock) {
    if (state_->ended.empty()) return tl::make_unexpected(WaitError::closed);
    std::list<End> taken;
    taken.splice(taken.end(), state_->ended, state_->ended.begin());
    lock.unlock();
    End& end = taken.front();
    auto found = threads_.find(end.id);
    if (found != threads_.end()) {
      // The worker posted its end as its last step, so this join is short.
      if (found->second.joinable()) found->second.join();
      threads_.erase(found);
    }
    return std::move(end);
  }

  std::shared_ptr<State> state_;
  std::map<TaskId, std::jthread> threads_;  // owner only
  TaskId next_id_ = 1;                      // owner only
};

}  // namespace launcher::rt
