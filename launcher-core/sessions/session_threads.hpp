// The threads the session manager starts and does not wait for at once: one
// monitor per live session, and one waiter per supervisor it lets go without
// waiting. Each is joined, by the next start or when the group goes; the
// group may be destroyed on one of its own threads (a monitor dropping the
// last share of the manager), and that one thread is then let run out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace launcher {

class SessionThreads {
 public:
  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    for (auto& entry : entries) {
      if (entry.thread.get_id() == std::this_thread::get_id())
        entry.thread.detach();
      else if (entry.thread.joinable())
        entry.thread.join();
    }
  }

  // Runs `task` on a new thread. The task and what it holds are destroyed
  // on that thread before the thread counts as done.
  template <class Task>
  void start(Task task) {
    std::lock_guard lock(mutex_);
    join_done_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([task = std::move(task), done]() mutable {
      task();
      { auto finished = std::move(task); }
      done->store(true, std::memory_order_release);
    });
    entries_.push_back(Entry{std::move(thread), std::move(done)});
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void join_done_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done->load(std::memory_order_acquire) && it->thread.get_id() != std::this_thread::get_id()) {
        it->thread.join();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace launcher
