/*
 * Implements FileLock with flock(2). The lock is taken without waiting on a descriptor the object
 * then owns. release unlocks explicitly before closing, so the lock goes even if the description
 * is shared.
 */
#include "support/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace launcher {

tl::expected<FileLock, int> FileLock::try_acquire(fs::UniqueFd fd) {
  if (!fd) return tl::make_unexpected(EBADF);
  for (;;) {
    // The flock is retried only when interrupted. On any other failure, fd still owns the
    // descriptor as the function returns.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno != EINTR) break;
  }
  // EAGAIN and EWOULDBLOCK are one value on Linux but not everywhere; callers
  // test for EWOULDBLOCK only.
  const int error_number = errno == EAGAIN ? EWOULDBLOCK : errno;
  return tl::make_unexpected(error_number);
}

tl::expected<FileLock, int> FileLock::try_acquire_path(const std::filesystem::path& path) {
  auto fd = fs::open_at(AT_FDCWD, path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) return tl::make_unexpected(fd.error().error_number());
  return try_acquire(std::move(*fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held here is given up first. Moving other's descriptor in then leaves other empty,
    // so its destructor unlocks nothing.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace launcher
