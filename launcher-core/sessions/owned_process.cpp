#include "sessions/owned_process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "support/pidfd.hpp"
#include "support/runtime_queue.hpp"

namespace launcher {
namespace {

// What the wait thread hands back once the child has started. The pidfd
// names this very process even after it was reaped, so a kill through it
// can never reach a newcomer that got the same number; it stays empty where
// the kernel has no pidfds, and plain kill(2) is used then.
struct Launch {
  SpawnedChild child;
  fs::UniqueFd pidfd;
};

// The line is built in a fixed buffer: the wait thread must not throw.
void report_failed_detach(pid_t pid, int signal, int error_number) {
  char reason[128] = "erro desconhecido";
  const char* text = ::strerror_r(error_number, reason, sizeof reason);
  char line[512];
  const int length = std::snprintf(line, sizeof line,
                                   "Session supervisor: PT_DETACH falhou para o PID %d parado pelo sinal %d: "
                                   "%s; encerrando o emulador.\n",
                                   static_cast<int>(pid), signal, text);
  if (length > 0) {
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    std::size_t written = 0;
    while (written < size) {
      const ssize_t count = ::write(STDERR_FILENO, line + written, size - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
  }
}

IoError ended_without_status() {
  return IoError::other("A espera do processo do emulador terminou sem status");
}

}  // namespace

WaitOutcome wait_releasing_trace(pid_t pid) {
  for (;;) {
    int status = 0;
    // No options: a stop is reported only for a child this process traces.
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::error(errno);
    }
    if (!WIFSTOPPED(status)) return WaitOutcome::status(status);
    const int signal = WSTOPSIG(status);
    // Let it run on, with the signal it stopped for delivered after all.
    if (::ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal))) ==
        0)
      continue;
    report_failed_detach(pid, signal, errno);
    // PTRACE_KILL is deprecated on Linux; SIGKILL ends a traced child as well.
    ::kill(pid, SIGKILL);
  }
}

struct OwnedProcess::State {
  State(pid_t pid, fs::UniqueFd pidfd, rt::WatchReceiver<std::optional<WaitOutcome>> outcome,
        std::thread waiter)
      : pid(pid), pidfd(std::move(pidfd)), outcome(std::move(outcome)), waiter(std::move(waiter)) {}

  pid_t pid;
  fs::UniqueFd pidfd;
  std::optional<WaitStatus> cached;
  rt::WatchReceiver<std::optional<WaitOutcome>> outcome;
  std::thread waiter;
};

IoResult<OwnedProcess::Started> OwnedProcess::spawn(SpawnRequest command) {
  command.stdout_stream = ChildStream::pipe;
  command.stderr_stream = ChildStream::pipe;

  auto [sender, receiver] = rt::watch<std::optional<WaitOutcome>>(std::nullopt);
  auto [started, launched] = rt::oneshot<IoResult<Launch>>();
  std::thread waiter;
  try {
    waiter = std::thread(
        [request = std::move(command), outcome = std::move(sender), started = std::move(started)]() mutable {
          ::pthread_setname_np(::pthread_self(), "emulator-wait");
          pid_t pid = -1;
          try {
            auto child = spawn_child(request);
            if (!child) {
              started.send(tl::make_unexpected(child.error()));
              return;
            }
            pid = child->pid;
            auto pidfd = open_pidfd(pid);
            started.send(Launch{std::move(*child), pidfd ? std::move(*pidfd) : fs::UniqueFd()});
          } catch (...) {
            // Only an allocation can fail here. Before the start, the dropped
            // sender tells the caller; after it, the child is still waited for.
            if (pid < 0) return;
          }
          outcome.send(wait_releasing_trace(pid));
        });
  } catch (const std::system_error& error) {
    return tl::make_unexpected(IoError::from_errno(error.code().value()));
  }

  auto launch = launched.recv();
  if (!launch || !*launch) {
    waiter.join();
    if (!launch) return tl::make_unexpected(IoError::other("O emulador não pôde ser iniciado"));
    return tl::make_unexpected(launch->error());
  }
  Launch& ready = **launch;
  auto state = std::make_unique<State>(ready.child.pid, std::move(ready.pidfd), std::move(receiver),
                                       std::move(waiter));
  return Started{OwnedProcess(std::move(state)), std::move(ready.child.stdout_pipe),
                 std::move(ready.child.stderr_pipe)};
}

OwnedProcess::OwnedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
OwnedProcess::OwnedProcess(OwnedProcess&&) noexcept = default;

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept {
  if (this != &other) {
    OwnedProcess released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

OwnedProcess::~OwnedProcess() {
  if (!state_) return;
  if (!state_->cached) (void)start_kill();
  if (state_->waiter.joinable()) state_->waiter.join();
}

pid_t OwnedProcess::pid() const {
  return state_->pid;
}

IoResult<WaitStatus> OwnedProcess::take(const WaitOutcome& outcome) {
  if (outcome.failed) return tl::make_unexpected(IoError::from_errno(outcome.value));
  state_->cached = outcome.value;
  return outcome.value;
}

IoResult<std::optional<WaitStatus>> OwnedProcess::wait_within(std::optional<rt::Deadline> deadline,
                                                              std::stop_token stop) {
  auto report = [this](const WaitOutcome& outcome) -> IoResult<std::optional<WaitStatus>> {
    auto status = TRY(take(outcome));
    return std::optional<WaitStatus>(status);
  };
  if (state_->cached) return state_->cached;
  for (;;) {
    if (auto current = state_->outcome.get_and_mark_seen()) return report(*current);
    auto changed = state_->outcome.changed(stop, deadline);
    if (changed) continue;
    if (changed.error() != rt::WaitError::closed) return std::optional<WaitStatus>{};
    // The thread went without a report; look once more in case the report
    // and the close came together.
    if (auto last = state_->outcome.get()) return report(*last);
    return tl::make_unexpected(ended_without_status());
  }
}

IoResult<std::optional<WaitStatus>> OwnedProcess::wait_until(rt::Deadline deadline, std::stop_token stop) {
  return wait_within(deadline, std::move(stop));
}

IoResult<WaitStatus> OwnedProcess::wait() {
  // Without a deadline or a stop, only the outcome ends the wait.
  for (;;) {
    auto waited = TRY(wait_within(std::nullopt, {}));
    if (waited) return *waited;
  }
}

IoResult<std::optional<WaitStatus>> OwnedProcess::try_wait() {
  if (state_->cached) return state_->cached;
  auto current = state_->outcome.get();
  if (!current) return std::optional<WaitStatus>{};
  auto status = TRY(take(*current));
  return std::optional<WaitStatus>(status);
}

IoResult<void> OwnedProcess::signal(int signal) {
  // The watch's lock is released again before the signal goes out.
  if (state_->cached || state_->outcome.get()) return {};
  const int sent =
      state_->pidfd ? send_through_pidfd(state_->pidfd.get(), signal) : ::kill(state_->pid, signal);
  if (sent == 0 || errno == ESRCH) return {};
  return tl::make_unexpected(IoError::from_errno());
}

IoResult<void> OwnedProcess::start_kill() {
  return signal(SIGKILL);
}

IoResult<void> OwnedProcess::kill() {
  if (auto sent = start_kill(); !sent) return sent;
  auto waited = wait();
  if (!waited) return tl::make_unexpected(waited.error());
  return {};
}

rt::WakeHook OwnedProcess::on_outcome(std::function<void()> hook) {
  return state_->outcome.on_change(std::move(hook));
}

}  // namespace launcher
