#include "archive/file_syncer.hpp"

#include <optional>
#include <vector>

namespace launcher {

FileSyncer::FileSyncer(std::size_t threads, std::size_t max_pending)
    : thread_count_(threads < 1 ? 1 : threads), max_pending_(max_pending < 1 ? 1 : max_pending) {}

FileSyncer::~FileSyncer() {
  std::deque<fs::UniqueFd> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned.swap(queue_);
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

// Threads start with the first file, so an extraction that writes nothing
// costs none.
void FileSyncer::start_threads_locked() {
  if (!threads_.empty()) return;
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { run(); });
}

Result<void> FileSyncer::submit(fs::UniqueFd file) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return pending_ < max_pending_ || failure_; });
  if (failure_) return fail(*failure_);
  start_threads_locked();
  queue_.push_back(std::move(file));
  ++pending_;
  lock.unlock();
  work_.notify_one();
  return {};
}

Result<void> FileSyncer::wait() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return pending_ == 0; });
  if (failure_) return fail(*failure_);
  return {};
}

// A worker takes every queued file up to kBatch at once and starts writing
// all of them back before it waits on the first: the disk then sees the whole
// batch at once, and the syncs that follow mostly find their data written.
void FileSyncer::run() {
  std::vector<fs::UniqueFd> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Once one file failed the extraction is lost; the rest are only closed.
    const bool lost = failure_.has_value();
    lock.unlock();
    std::optional<IoError> failed;
    if (!lost) {
      if (batch.size() > 1)
        for (const auto& file : batch) fs::start_writeback(file.get(), 0, 0);
      for (const auto& file : batch) {
        auto synced = fs::data_sync(file.get());
        if (!synced && !failed) failed = synced.error();
      }
    }
    const std::size_t done = batch.size();
    batch.clear();
    lock.lock();
    if (failed && !failure_) failure_ = from_io(*failed);
    pending_ -= done;
    room_.notify_all();
  }
}

void EarlyWriteback::wrote(int fd, std::uint64_t written) {
  if (written - started_ < kEvery) return;
  fs::start_writeback(fd, started_, written - started_);
  started_ = written;
}

}  // namespace launcher
