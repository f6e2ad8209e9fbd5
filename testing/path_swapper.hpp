// Another process tampering with a folder while the launcher works in it: a
// thread that keeps exchanging two names atomically (a real folder and a link
// to somewhere else, a file and a FIFO), so every look at either name may see
// one or the other. Tests run the code under test in a loop bounded in time
// while it swaps and check that nothing ever reached the other side.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace launcher::testing {

class PathSwapper {
 public:
  // Both entries must exist; they are exchanged until the swapper goes, and
  // then left the way they were found.
  PathSwapper(std::filesystem::path first, std::filesystem::path second);
  ~PathSwapper();
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

  // Exchanges done so far; a failed exchange stops the thread (and the count).
  std::uint64_t swaps() const { return swaps_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run();

  std::filesystem::path first_;
  std::filesystem::path second_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

}  // namespace launcher::testing
