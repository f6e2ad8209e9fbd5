#include "support/runtime_pool.hpp"

#include <algorithm>
#include <system_error>

namespace launcher::rt {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
    closing_ = true;
    threads.swap(threads_);
  }
  work_or_closing_.notify_all();
  for (auto& thread : threads) thread.join();
}

void TaskPool::enqueue(std::unique_ptr<Task> task) {
  std::unique_ptr<Task> unrun;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Each waiting thread takes one queued task; a new thread only for the
    // tasks beyond them.
    if (queue_.size() > waiting_threads_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // A pool that has threads lets them take the task later; one that has
        // none could never run it, so it goes unrun now and its captures
        // answer for it.
        if (threads_.empty()) {
          unrun = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  work_or_closing_.notify_one();
  // Destroyed outside the lock: its captures may call back into the poster.
  unrun.reset();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_threads_;
    work_or_closing_.wait(lock, [&] { return !queue_.empty() || closing_; });
    --waiting_threads_;
    if (queue_.empty()) return;
    std::unique_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    const std::stop_token stop = stop_.get_token();
    lock.unlock();
    try {
      task->run(stop);
    } catch (...) {
      // The task's own captures (a responder, say) report that it failed.
    }
    task.reset();
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void TaskPool::request_stop() noexcept {
  stop_.request_stop();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t TaskPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t TaskPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace launcher::rt
