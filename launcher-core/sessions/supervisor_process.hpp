// The launcher's handle of one session supervisor: the process, started by
// the launcher and never killed by it, its standard input (the lease and
// launch request lines, then at most the stop byte) and a buffered reader
// over its standard output (the reply lines). Closing the input is how the
// launcher ends a conversation: the supervisor takes it as the launcher
// being gone. The process is reaped exactly once, by wait, try_wait or the
// waiter it was released to; never by waiting for any child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "sessions/line_reader.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session_protocol.hpp"
#include "sessions/session_threads.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

inline constexpr std::size_t kSupervisorOutputBuffer = 8192;

class Supervisor {
 public:
  // Starts the supervisor program and obtains its lease: the lease line,
  // then Ready within `ready_wait`. A handle that could not be used to send
  // the lease is released to `waiters`; one whose answer was wrong or late
  // is cancelled, and the first error returned (FILESYSTEM_ERROR when the
  // cancel itself failed).
  static Result<Supervisor> acquire(const std::filesystem::path& program,
                                    const std::filesystem::path& data_root,
                                    const SupervisorLeaseRequest& lease, std::chrono::milliseconds ready_wait,
                                    SessionThreads& waiters);

  Supervisor(Supervisor&& other) noexcept;
  Supervisor& operator=(Supervisor&&) = delete;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Closes the input and, when the process was not reaped yet, waits for it:
  // a supervisor ends by itself at the end of its input.
  ~Supervisor();

  // Sends the launch request and waits, without a time limit, for the
  // emulator's start: its process id. Error is the error it carries; Ready
  // or Finished SESSION_SUPERVISOR.
  Result<std::uint32_t> launch(const SupervisorRequest& request);
  // Closes the input and waits for the process to end (no time limit, no
  // kill); FILESYSTEM_ERROR when the wait fails.
  Result<void> cancel();
  // Lets the process go without waiting: its input closes now and a thread
  // of `waiters` reaps it.
  static void release(Supervisor supervisor, SessionThreads& waiters);

  pid_t pid() const { return pid_; }
  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  LineReader& reader() { return *reader_; }
  void close_input() { input_.reset(); }

  // Blocks until the process has ended; later calls return the same status.
  IoResult<WaitStatus> wait();
  // Never blocks: true once the process has ended (and is reaped).
  IoResult<bool> try_wait();
  bool reaped() const { return status_.has_value(); }

 private:
  Supervisor(pid_t pid, fs::UniqueFd input, fs::UniqueFd output);
  static Result<Supervisor> start(const std::filesystem::path& program,
                                  const std::filesystem::path& data_root);

  pid_t pid_ = -1;
  fs::UniqueFd input_;
  fs::UniqueFd output_;
  std::unique_ptr<LineReader> reader_;
  std::optional<WaitStatus> status_;
};

}  // namespace launcher
