// Brings finished files' data to the disk on a few threads of its own, so an
// extraction goes on decoding while the disk catches up instead of waiting for
// each file in turn. Syncs issued together also share the file system's journal
// commits, which one thread syncing file after file never does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

class FileSyncer {
 public:
  static constexpr std::size_t kThreads = 8;
  // Files handed over but not yet synced, each holding a descriptor open.
  static constexpr std::size_t kMaxPending = 64;
  // Files one worker takes from the queue at a time.
  static constexpr std::size_t kBatch = 16;

  explicit FileSyncer(std::size_t threads = kThreads, std::size_t max_pending = kMaxPending);
  // Files not yet synced are closed without syncing: whoever drops the syncer
  // has given up on them.
  ~FileSyncer();
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;

  // Takes over a file whose last byte is written; its data is synced and the
  // descriptor closed later. Blocks while max_pending files wait. Fails with
  // the first sync failure met so far (the file is then closed unsynced).
  Result<void> submit(fs::UniqueFd file);
  // Waits until the data of every file handed over so far is on the disk; the
  // first failure of any of them is the error.
  Result<void> wait();

 private:
  void run();
  void start_threads_locked();

  std::size_t thread_count_;
  std::size_t max_pending_;
  std::mutex mutex_;
  std::condition_variable work_;  // a file is queued, or stopping
  std::condition_variable room_;  // a pending file is done
  std::deque<fs::UniqueFd> queue_;
  std::size_t pending_ = 0;  // queued or being synced
  std::optional<LauncherError> failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Asks the kernel to start writing a growing file's data back every few MiB,
// so the disk works while the file is still being written and the sync at its
// end finds little left to do. Only a hint: a failure shows at that sync.
class EarlyWriteback {
 public:
  static constexpr std::uint64_t kEvery = 8 * 1024 * 1024;

  // `written` is the file's length so far; the file is written from its start.
  void wrote(int fd, std::uint64_t written);

 private:
  std::uint64_t started_ = 0;
};

}  // namespace launcher
