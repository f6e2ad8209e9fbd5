// JobThread: one job at a time on a thread of its own, so the owner goes on
// with its next step while the last one finishes. The thread starts with the
// first job; when no thread can be started the job runs in the owner's turn
// instead, slower but with every guarantee kept.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace launcher::rt {

// Driven by one owner thread. A job must not let an exception escape: there
// is no one on the job's thread to hand it to.
class JobThread {
 public:
  using Job = std::function<void()>;

  JobThread() = default;
  // Waits for the job in hand and joins: a job is never abandoned half done,
  // and whatever it uses may go away once the owner does.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Waits for the job before, then hands `job` over and returns without
  // waiting for it.
  void run(Job job);
  // Waits until the last job handed over has ended.
  void wait();
  // Whether the last job handed over has ended.
  bool idle() const;

 private:
  void work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Job> next_;  // handed over, not yet taken by the thread
  bool busy_ = false;        // handed over and not ended
  // Last, so it is joined before anything it uses goes away.
  std::jthread thread_;
};

}  // namespace launcher::rt
