// A child process that this process traces through its system calls, so a
// test can kill it with SIGKILL at any one of them: the crash-safety tests
// walk every kill point of an operation this way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <vector>

namespace launcher::testing {

struct TracedRun {
  bool killed = false;
  int exit_code = -1;
  long stops = 0;
  // The system call of each stop, where the architecture lets us read it.
  std::vector<long> calls;
};

// Runs to its end when no kill comes.
constexpr long kNeverKill = -1;

// Waits for `pid`, ignoring interruptions.
void reap(pid_t pid, int& status);
// The status of `pid` once it has ended; a failed wait fails the test.
int reaped_status(pid_t pid);

// Follows `pid`, a child that asked to be traced and then stopped itself,
// through its system-call stops (entry and exit each count) and kills it at
// its `kill_at`-th stop; reaps it in every case.
TracedRun follow_traced_child(pid_t pid, long kill_at);

// The stops of a whole run worth a kill: each stop at one of `calls` (the
// durable steps: renames, flushes) with `around` stops on either side, and
// one in every stops/`spread` of the others.
std::set<long> kill_points(const TracedRun& whole, const std::vector<long>& calls, long around, long spread);

// Forks a child that stops itself, then runs `work` and exits with 0 when it
// returned true (4 otherwise); the child is killed at its `kill_at`-th stop.
TracedRun run_traced(const std::function<bool()>& work, long kill_at);

}  // namespace launcher::testing
