/*
 * Runs jobs one at a time on a single worker thread started with the first job. run() waits until
 * busy_ is false, stores the job in next_ and sets busy_; work() takes it, runs and destroys it,
 * then clears busy_ and notifies, which frees wait() and the next run().
 */
#include "support/runtime_job_thread.hpp"

#include <system_error>
#include <utility>

namespace launcher::rt {

JobThread::~JobThread() {
  wait();
}

void JobThread::run(Job job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { work(std::move(stop)); });
    } catch (const std::system_error&) {
      // With no thread the job runs here, unlocked; busy_ stays false, so wait() returns at once.
      lock.unlock();
      job();
      return;
    }
  }
  next_ = std::move(job);
  busy_ = true;
  lock.unlock();
  changed_.notify_all();
}

void JobThread::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

bool JobThread::idle() const {
  std::lock_guard lock(mutex_);
  return !busy_;
}

void JobThread::work(std::stop_token stop) {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(mutex_);
      // False only once the jthread's destructor requests stop while no job is pending.
      if (!changed_.wait(lock, stop, [&] { return next_.has_value(); })) return;
      job = std::exchange(next_, std::nullopt);
    }
    (*job)();
    // What the job holds goes before it counts as ended, so the owner never
    // races its captures.
    job.reset();
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace launcher::rt
