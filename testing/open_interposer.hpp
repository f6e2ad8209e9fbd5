// Every open, open64, openat, openat64, fopen and fopen64 of a test binary
// that links this object comes through it (a binary can hold only one such
// interposer), so a test can count how often a file is opened. Unlike inotify,
// which merges an open into the same event still unread before it, it sees
// each one. With no counter alive, each call goes on as if it were not there.
#pragma once

#include <cstddef>
#include <filesystem>

namespace launcher::testing {

// Counts, while it lives, the opens from any thread that reach the file now
// at `path`, told by device and inode whatever name they went through. An
// open with O_PATH, which can neither read nor write, does not count. One at
// a time.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& path);
  ~OpenCounter();
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  std::size_t opens() const;
};

}  // namespace launcher::testing
