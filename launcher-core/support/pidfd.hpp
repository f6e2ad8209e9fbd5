// Process descriptors: a descriptor that names one child for as long as it is
// open, even after the child was reaped and its number given to a newcomer.
// A signal sent through it can reach only that process, and poll(2) reports
// it readable once the process has ended, so an end can be waited for with a
// time-out instead of asking again and again.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

// pidfd_open(2) on `pid`, close-on-exec as every descriptor is. ENOSYS where
// the kernel has no process descriptors.
IoResult<fs::UniqueFd> open_pidfd(pid_t pid);

// pidfd_send_signal(2): 0, or -1 with errno set (ESRCH once it has ended).
int send_through_pidfd(int pidfd, int signal);

// Waits until the process ended (true) or `timeout` passed (false). The
// process is not reaped: its status is still for waitpid(2) to collect.
IoResult<bool> wait_for_exit(int pidfd, std::chrono::milliseconds timeout);

}  // namespace launcher
