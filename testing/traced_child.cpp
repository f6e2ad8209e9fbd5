/*
 * Traces a forked child through its system calls so a test can SIGKILL it at any chosen stop.
 * run_traced forks a child that stops itself, and follow_traced_child resumes it stop by stop,
 * counting entries and exits and noting each call number. kill_points picks, from a whole recorded
 * run, the stop numbers worth a kill.
 */
#include "testing/traced_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace launcher::testing {
namespace {

// On x86_64 this is the call number saved at this stop; elsewhere it is -1.
long current_call(pid_t pid) {
#if defined(__x86_64__)
  return ::ptrace(PTRACE_PEEKUSER, pid, offsetof(struct user, regs.orig_rax), nullptr);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int reaped_status(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TracedRun follow_traced_child(pid_t pid, long kill_at) {
  TracedRun run;
  int status = 0;
  reap(pid, status);
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << "the child did not stop itself";
    return run;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  for (;;) {
    if (run.stops == kill_at) {
      ::kill(pid, SIGKILL);
      do reap(pid, status);
      while (!WIFEXITED(status) && !WIFSIGNALED(status));
      run.killed = true;
      return run;
    }
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    reap(pid, status);
    if (WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
      return run;
    }
    if (WIFSIGNALED(status)) return run;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      ++run.stops;
      run.calls.push_back(current_call(pid));
    } else {
      deliver = WSTOPSIG(status);
    }
  }
}

std::set<long> kill_points(const TracedRun& whole, const std::vector<long>& calls, long around, long spread) {
  std::set<long> points;
  for (long i = 0; i < static_cast<long>(whole.calls.size()); ++i) {
    if (std::find(calls.begin(), calls.end(), whole.calls[static_cast<std::size_t>(i)]) == calls.end())
      continue;
    for (long j = std::max(0L, i - around); j <= std::min(whole.stops - 1, i + around); ++j) points.insert(j);
  }
  // With 1000 stops and a spread of 50, the stride is 20, so stops 0, 20, …, 980 join those near a
  // durable call.
  const long stride = std::max(1L, whole.stops / spread);
  for (long i = 0; i < whole.stops; i += stride) points.insert(i);
  return points;
}

TracedRun run_traced(const std::function<bool()>& work, long kill_at) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return TracedRun{};
  }
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 4);
  }
  return follow_traced_child(pid, kill_at);
}

}  // namespace launcher::testing
