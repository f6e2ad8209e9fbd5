// An exclusive lock on a file, taken without waiting. It is a flock(2) lock,
// which belongs to the open file description: a second open of the same file,
// even in this process, is refused while the first holds it. That is what makes
// "only one holder" true within the process as well as across processes, and
// why fcntl record locks (per process, silently shared) are never used.
#pragma once

#include <filesystem>
#include <tl/expected.hpp>

#include "support/fs.hpp"

namespace launcher {

class FileLock {
 public:
  // Takes ownership of an already-open descriptor (the caller opens it its own
  // checked way) and locks it. The failure is the errno: EWOULDBLOCK when
  // another holder has it, anything else as flock reported it (EBADF for an
  // empty descriptor). On failure the descriptor is closed.
  static tl::expected<FileLock, int> try_acquire(fs::UniqueFd fd);
  // Opens or creates `path` (O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode 0644) and
  // locks it. A symbolic link in its place fails with ELOOP.
  static tl::expected<FileLock, int> try_acquire_path(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Unlocks and closes. The explicit unlock matters when a forked child still
  // shares the descriptor: closing ours alone would leave the lock held.
  void release() noexcept;
  bool held() const noexcept { return static_cast<bool>(fd_); }
  // The locked descriptor, e.g. to write the holder's process id into it.
  int fd() const noexcept { return fd_.get(); }

 private:
  explicit FileLock(fs::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  fs::UniqueFd fd_;
};

}  // namespace launcher
