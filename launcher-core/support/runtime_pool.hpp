// TaskPool: short tasks posted by one or more threads, run on at most a fixed
// number of threads, the rest waiting in order of arrival. Posting never
// waits for running work, so a caller on an event loop stays responsive
// however many tasks pile up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace launcher::rt {

class TaskPool {
 public:
  // At most `max_threads` tasks run at once (at least one). Threads are
  // started as work arrives, up to that number, and kept until destruction.
  explicit TaskPool(std::size_t max_threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Asks every task to stop (running ones and those still waiting, which
  // then run with a stopped token), and joins every thread once the queue
  // is empty.
  ~TaskPool();

  // Queues `task(stop_token)`. An exception that escapes the task is
  // swallowed; the task and what it captured are destroyed on the thread
  // that ran it before the pool counts it as ended. When no thread exists and
  // none can be started, the task is destroyed unrun.
  template <class F>
  void post(F&& task) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn&, std::stop_token>, "a task takes a std::stop_token");
    enqueue(std::make_unique<Held<Fn>>(std::forward<F>(task)));
  }

  // Every task from now on, and every running one, sees its token stopped.
  void request_stop() noexcept;
  // Waits until every task posted so far has ended (and nothing else is
  // queued).
  void wait_idle();

  // For tests and diagnostics.
  std::size_t threads() const;
  std::size_t running() const;
  std::size_t queued() const;

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run(std::stop_token stop) = 0;
  };
  template <class Fn>
  struct Held final : Task {
    explicit Held(Fn f) : fn(std::move(f)) {}
    void run(std::stop_token stop) override { fn(std::move(stop)); }
    Fn fn;
  };

  void enqueue(std::unique_ptr<Task> task);
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_or_closing_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::size_t running_ = 0;
  std::size_t waiting_threads_ = 0;
  bool closing_ = false;
  std::stop_source stop_;
  // Only grown, under mutex_; joined by the destructor.
  std::vector<std::thread> threads_;
};

}  // namespace launcher::rt
