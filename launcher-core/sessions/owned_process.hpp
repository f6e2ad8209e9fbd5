// The emulator as a child of the session supervisor, kept track of until it
// has been reaped. One thread per emulator, "emulator-wait", starts the child
// and then blocks in waitpid on it; nothing else ever reaps it, so the child
// never stays a zombie and its process id is never signalled once the end is
// known. The thread publishes the one outcome through a watch, which waiters
// read and which can wake a poll loop through a change hook.
//
// The same thread releases a child that stops because this process traces it
// (it asked with PTRACE_TRACEME): on Linux the tracer is the thread that
// started the child, and only that thread may detach it, which is why the
// waiting thread is also the one that starts the child.
//
// The module knows nothing of sessions: it speaks raw wait statuses and I/O
// errors, which the supervisor turns into session fields and LauncherErrors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/runtime_watch.hpp"
#include "support/spawn.hpp"

namespace launcher {

// What waitpid stored: the terminating signal in the low seven bits (0 when
// the child exited), the exit code in bits 8 to 15.
using WaitStatus = int;

// The thread's one report: the raw wait status, or the errno of a waitpid
// that failed.
struct WaitOutcome {
  bool failed = false;
  int value = 0;

  static WaitOutcome status(WaitStatus status) { return {false, status}; }
  static WaitOutcome error(int error_number) { return {true, error_number}; }
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

class OwnedProcess {
 public:
  struct Started;

  // Starts `command` with standard output and standard error on new pipes
  // (whatever the request said for them) and hands their reading ends back
  // beside the process. The start error comes back as is; no thread is left
  // behind then.
  static IoResult<Started> spawn(SpawnRequest command);

  OwnedProcess(OwnedProcess&&) noexcept;
  OwnedProcess& operator=(OwnedProcess&&) noexcept;
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  // Kills a child whose end is not known yet (failures ignored: nobody is
  // left to tell), then joins the wait thread.
  ~OwnedProcess();

  pid_t pid() const;

  // Blocks until the child has been reaped. Called again, returns the same
  // status at once. A failed waitpid comes back as its errno, every time.
  IoResult<WaitStatus> wait();
  // The same, given up when `deadline` passes or `stop` is requested:
  // nothing then, and nothing is lost; a later call still gets the status.
  IoResult<std::optional<WaitStatus>> wait_until(rt::Deadline deadline, std::stop_token stop = {});
  // Never blocks: nothing while the child runs.
  IoResult<std::optional<WaitStatus>> try_wait();

  // Sends `signal` unless the end is already known (then nothing is sent).
  // A child that was reaped meanwhile (ESRCH) counts as success. The signal
  // goes through a pidfd where the kernel has them, so it reaches this child
  // or nothing, never a newcomer that got the same process id.
  IoResult<void> signal(int signal);
  // signal(SIGKILL). Does not wait.
  IoResult<void> start_kill();
  // start_kill, then wait; the status is dropped.
  IoResult<void> kill();

  // Runs `hook` on the wait thread once the outcome is stored (and when the
  // thread goes). Register first, then try_wait: an end in between is never
  // missed. The hook must be quick and must not block (a PollSignalSender's
  // send() is the intended use).
  rt::WakeHook on_outcome(std::function<void()> hook);

 private:
  struct State;
  explicit OwnedProcess(std::unique_ptr<State> state);
  IoResult<std::optional<WaitStatus>> wait_within(std::optional<rt::Deadline> deadline, std::stop_token stop);
  IoResult<WaitStatus> take(const WaitOutcome& outcome);

  std::unique_ptr<State> state_;
};

struct OwnedProcess::Started {
  OwnedProcess process;
  fs::UniqueFd stdout_reader;
  fs::UniqueFd stderr_reader;
};

// The wait thread's loop: waitpid until the child has ended, detaching it
// (with the signal it stopped for) each time it stops under this process's
// tracing. A detach that fails is reported on standard error and the child
// is killed; waiting goes on. Returns the status or waitpid's errno.
WaitOutcome wait_releasing_trace(pid_t pid);

}  // namespace launcher
