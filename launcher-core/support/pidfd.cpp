#include "support/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace launcher {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers
// without C linkage, so C++ cannot link them. A process descriptor is always
// close-on-exec.
IoResult<fs::UniqueFd> open_pidfd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return tl::make_unexpected(IoError::from_errno());
  return fs::UniqueFd(fd);
}

int send_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

IoResult<bool> wait_for_exit(int pidfd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready > 0) {
      if ((entry.revents & POLLNVAL) != 0) return tl::make_unexpected(IoError::from_errno(EBADF));
      return true;
    }
    if (ready == 0) {
      // A wait longer than one poll can take goes on.
      if (left > INT_MAX) continue;
      return false;
    }
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno());
  }
}

}  // namespace launcher
