/*
 * Spawns the supervisor program in a session of its own with piped standard input and output, and
 * wraps its pid, both pipe ends and a line reader over the output in a Supervisor handle. acquire
 * starts the process, writes the lease and waits until a deadline for Ready; on failure it cancels
 * or releases the handle. launch then writes one request and blocks for one reply. wait and
 * try_wait cache the exit status in status_ so waitpid succeeds for this pid only once. The
 * destructor and cancel close the input first, because the supervisor ends when its input ends.
 */
#include "sessions/supervisor_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <variant>

#include "sessions/session_supervisor.hpp"
#include "support/spawn.hpp"

namespace launcher {
namespace {

// Waits for this pid only, retrying while waitpid is interrupted by a signal; any other failure is
// returned as the errno-based IoError.
IoResult<WaitStatus> wait_blocking(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno());
  }
}

}  // namespace

Supervisor::Supervisor(pid_t pid, fs::UniqueFd input, fs::UniqueFd output)
    : pid_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      reader_(std::make_unique<LineReader>(output_.get(), kSupervisorOutputBuffer)) {}

// The moved-from handle keeps pid -1 and no status, so its destructor's pid_ > 0 test skips the
// wait.
Supervisor::Supervisor(Supervisor&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      reader_(std::move(other.reader_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Supervisor::~Supervisor() {
  close_input();
  // A wait error is ignored here; a handle that was already reaped, or moved from, is not waited
  // for again.
  if (pid_ > 0 && !status_) (void)wait();
}

Result<Supervisor> Supervisor::start(const std::filesystem::path& program,
                                     const std::filesystem::path& data_root) {
  SpawnRequest request;
  request.program = program;
  request.args = {std::string(kSupervisorOption), data_root.string()};
  request.stdin_stream = ChildStream::pipe;
  request.stdout_stream = ChildStream::pipe;
  request.stderr_stream = ChildStream::inherit;
  // A Ctrl+C or hang-up of the launcher's terminal goes to its whole
  // foreground group: it must reach the launcher, whose shutdown stops each
  // session through its supervisor, and not end the supervisor (or its
  // emulator) before that stop can be asked for.
  request.new_session = true;
  auto child = spawn_child(request);
  // The spawn failure's own error is dropped and reported as a filesystem error.
  if (!child) return fail(errors::filesystem());
  return Supervisor(child->pid, std::move(child->stdin_pipe), std::move(child->stdout_pipe));
}

Result<Supervisor> Supervisor::acquire(const std::filesystem::path& program,
                                       const std::filesystem::path& data_root,
                                       const SupervisorLeaseRequest& lease,
                                       std::chrono::milliseconds ready_wait, SessionThreads& waiters) {
  Supervisor supervisor = TRY(start(program, data_root));
  // A handle whose lease could not be written is not waited for here; a waiter thread reaps it,
  // and the write error is what the caller gets.
  if (auto written = supervisor::write_message(supervisor.input(), lease); !written) {
    release(std::move(supervisor), waiters);
    return fail(std::move(written).error());
  }
  auto reply = supervisor::read_message<SupervisorEvent>(supervisor.reader(), rt::deadline_after(ready_wait));
  // A reply that is neither Ready nor Failed, such as Spawned, keeps this protocol error.
  LauncherError error = supervisor::protocol_error();
  if (reply) {
    if (std::holds_alternative<SupervisorReady>(*reply)) return supervisor;
    if (auto* failed = std::get_if<SupervisorFailed>(&*reply)) error = failed->error;
  } else {
    error = std::move(reply).error();
  }
  // The cancel waits with no time limit; if that wait fails, its error replaces the reply's error.
  if (auto cancelled = supervisor.cancel(); !cancelled) return fail(std::move(cancelled).error());
  return fail(std::move(error));
}

Result<std::uint32_t> Supervisor::launch(const SupervisorRequest& request) {
  TRY(supervisor::write_message(input(), request));
  // No deadline here, unlike acquire, so a silent supervisor blocks this call.
  const auto reply = TRY(supervisor::read_message<SupervisorEvent>(reader()));
  if (auto* spawned = std::get_if<SupervisorSpawned>(&reply)) return spawned->pid;
  if (auto* failed = std::get_if<SupervisorFailed>(&reply)) return fail(failed->error);
  return fail(supervisor::protocol_error());
}

Result<void> Supervisor::cancel() {
  close_input();
  if (!wait()) return fail(errors::filesystem());
  return {};
}

void Supervisor::release(Supervisor supervisor, SessionThreads& waiters) {
  supervisor.close_input();
  // mutable because wait() stores into status_; once that wait succeeds, the lambda's copy is
  // marked reaped and its destructor does not wait again.
  waiters.start([supervisor = std::move(supervisor)]() mutable { (void)supervisor.wait(); });
}

IoResult<WaitStatus> Supervisor::wait() {
  if (status_) return *status_;
  auto status = wait_blocking(pid_);
  // Only a successful wait is cached; after a failure, the next call tries waitpid again.
  if (status) status_ = *status;
  return status;
}

IoResult<bool> Supervisor::try_wait() {
  if (status_) return true;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running; that case is reported as
    // false.
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      status_ = status;
      return true;
    }
    if (ended == 0) return false;
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno());
  }
}

}  // namespace launcher
