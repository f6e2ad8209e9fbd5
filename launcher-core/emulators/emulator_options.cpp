/*
 * Runs an outside program as a child with only standard output piped, and collects that output
 * under a byte cap and a deadline. read_output drains the pipe first. Only once the pipe reaches
 * its end does run_child_command wait on the child's pidfd for the time that is left, and then it
 * collects the status with waitpid. Every path after a successful spawn kills or waits for the
 * child before returning. home_from_environment reads HOME for the user's home folder.
 */
#include "emulators/emulator_options.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "support/pidfd.hpp"
#include "support/spawn.hpp"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // Clamps a passed deadline to 0, which read_output treats as time up rather than passing it to
  // poll.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// SIGKILL followed by a waitpid that is retried only on EINTR, so the killed child is collected
// rather than left as a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The exit status of a child that ended by itself, none for a signal.
std::optional<int> status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Reads standard output until its end, the cap or the deadline; true when it
// reached its end.
bool read_output(int fd, const CommandRequest& request, Clock::time_point end, CommandOutput& output) {
  std::byte buffer[4096];
  while (true) {
    int left = milliseconds_left(end);
    if (left == 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Asks only for the bytes still allowed plus one. With the default cap of 65536 and 65000
    // bytes already kept, at most 537 are read, so the string stops at 65537 and the check below
    // sees the cap passed.
    std::size_t wanted = request.output_cap + 1 - output.stdout_bytes.size();
    auto got = fs::read_some(fd, std::span<std::byte>(buffer, std::min(sizeof buffer, wanted)));
    // End of file and a failed read both end the loop as if the pipe had closed.
    if (!got || *got == 0) return true;
    output.stdout_bytes.append(reinterpret_cast<const char*>(buffer), *got);
    if (output.stdout_bytes.size() > request.output_cap) {
      output.over_cap = true;
      return false;
    }
  }
}

}  // namespace

Result<CommandOutput> run_child_command(const CommandRequest& request) {
  SpawnRequest spawn;
  spawn.program = request.program;
  spawn.args = request.args;
  spawn.stdin_stream = ChildStream::null;
  spawn.stdout_stream = ChildStream::pipe;
  spawn.stderr_stream = ChildStream::null;
  auto child = spawn_child(spawn);
  if (!child) return fail(errors::filesystem());
  const auto pidfd = open_pidfd(child->pid);
  if (!pidfd) {
    kill_and_reap(child->pid);
    return fail(errors::filesystem());
  }
  Clock::time_point end = Clock::now() + request.deadline;
  CommandOutput output;
  bool ended = read_output(child->stdout_pipe.get(), request, end, output);
  child->stdout_pipe.reset();
  if (!ended) {
    // Any stop short of the pipe's end other than the cap, a poll error included, is reported as a
    // timeout.
    output.timed_out = !output.over_cap;
    kill_and_reap(child->pid);
    return output;
  }
  // The output is closed, but the child may still run: wait for it only as
  // long as the deadline allows.
  const auto exited = wait_for_exit(pidfd->get(), std::chrono::milliseconds(milliseconds_left(end)));
  // An error from the wait fails the whole call, and a wait that ran out of time is a timeout; in
  // both cases the child is killed and reaped first.
  if (!exited || !*exited) {
    kill_and_reap(child->pid);
    if (!exited) return fail(errors::filesystem());
    output.timed_out = true;
    return output;
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0)
    if (errno != EINTR) return fail(errors::filesystem());
  // A child ended by a signal gives no status, so succeeded() is false for it.
  output.exit_status = status_of(status);
  return output;
}

std::optional<std::filesystem::path> home_from_environment() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated the same as an unset one.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace launcher
