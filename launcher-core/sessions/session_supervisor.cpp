/*
 * Runs one session supervisor: it reads a lease request from its input, takes the game lock, the
 * library database and, for standalone emulators, the emulator data lock, then answers Ready. It
 * then reads the launch request, checks it against the lease, spawns the emulator with both output
 * streams copied into the session logs, and writes Spawned. From there it waits on the emulator's
 * end and its input at once: a stop byte asks for a stop, and any other byte, a closed input or a
 * failed write means the launcher is gone. Either way it stops the emulator, records the session's
 * end in the database and, unless the owner was lost, writes Finished.
 */
#include "sessions/session_supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "emulators/emulator_data.hpp"
#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_profiles.hpp"
#include "install/game_lock.hpp"
#include "install/installed_game.hpp"
#include "sessions/line_reader.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_log.hpp"
#include "sessions/session_protocol.hpp"
#include "sessions/stop_emulator.hpp"
#include "store/store.hpp"
#include "support/file_lock.hpp"
#include "support/poll_signal.hpp"
#include "support/spawn.hpp"
#include "support/time.hpp"

namespace launcher {
namespace {

constexpr std::size_t kInputBuffer = 8192;

// Standard error carries diagnostics only; a failed write has nowhere else
// to go and is dropped.
void write_diagnostic(const std::string& line) {
  // The line is built with its newline first so that it goes out in a single write loop; the loop
  // resumes after partial writes and retries on EINTR.
  const std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Used when the caller names no lookup: every emulator is a plain process.
class NoApplications final : public RunningApplications {
 public:
  // With no running application ever found, the stop always falls back to the plain process.
  std::unique_ptr<RunningApplication> find(pid_t) override { return nullptr; }
  bool can_activate() const override { return false; }
};

// What the lease holds from the checks to the process's end. The locks are
// close-on-exec, so an emulator never inherits them and they go with us.
struct Lease {
  std::optional<FileLock> game;
  CatalogStore store;
  std::optional<FileLock> emulator_data;
};

// Order matters: the game lock comes first, so a busy installation is refused (INSTALLATION_BUSY)
// before any other check. Each TRY that returns early drops the locks already taken with the
// locals. With a game, its installed manifest must name the lease's profile; for example, a game
// installed with an nds manifest but leased as 3ds is a protocol error. Only standalone emulator
// kinds take a data lock.
Result<Lease> take_lease(const std::filesystem::path& data_root, const SupervisorLeaseRequest& lease,
                         HostTarget host) {
  std::optional<FileLock> game;
  if (lease.game_id) game.emplace(TRY(game_lock(data_root, *lease.game_id)));
  auto store = TRY(CatalogStore::open(lease.database));
  const auto manager = TRY(EmulatorManager::create(store.path(), data_root, host));
  if (lease.game_id) {
    const auto installation = TRY(store.installation(*lease.game_id));
    if (!installation) return fail(game_not_installed());
    if (installation->manifest.console_slug != lease.profile_id) return fail(supervisor::protocol_error());
  }
  const auto chosen = TRY(profile(lease.profile_id));
  std::optional<FileLock> emulator_data;
  if (is_standalone_kind(chosen.kind))
    emulator_data.emplace(TRY(lock_emulator_data(manager.root(), chosen.kind, manager.host())));
  return Lease{std::move(game), std::move(store), std::move(emulator_data)};
}

SpawnRequest emulator_command(const LaunchCommand& command) {
  SpawnRequest request;
  request.program = command.program;
  request.args.assign(command.args.begin(), command.args.end());
  for (const auto& [name, value] : command.environment) request.environment[name] = value;
  request.working_directory = command.working_directory;
  // A null standard input keeps the emulator from reading bytes meant for the supervisor's own
  // input.
  request.stdin_stream = ChildStream::null;
  return request;
}

// The two log copies. The stop senders are declared last so that on an early
// return they are raised before the captures are joined.
struct Captures {
  std::optional<LogCapture> out;
  std::optional<LogCapture> err;
  std::optional<PollSignalSender> out_stop;
  std::optional<PollSignalSender> err_stop;
};

IoResult<void> start_captures(Captures& captures, OwnedProcess::Started& started, SessionLogs& logs,
                              std::chrono::milliseconds drain) {
  // Both signals are created before either capture starts. Each sender is stored before its
  // capture starts, so if the second start fails, the first capture still has a stop sender to
  // raise on the way out.
  auto out_signal = TRY(poll_signal());
  auto err_signal = TRY(poll_signal());
  captures.out_stop.emplace(std::move(out_signal.sender));
  captures.err_stop.emplace(std::move(err_signal.sender));
  captures.out.emplace(TRY(LogCapture::start(std::move(started.stdout_reader), std::move(logs.stdout_log),
                                             std::move(out_signal.receiver), drain)));
  captures.err.emplace(TRY(LogCapture::start(std::move(started.stderr_reader), std::move(logs.stderr_log),
                                             std::move(err_signal.receiver), drain)));
  return {};
}

// What ended the wait while the emulator ran: its own end (or the failure to
// learn it), or one byte from the launcher, true when it was the stop byte.
struct EmulatorEnded {
  IoResult<WaitStatus> status;
};
struct LauncherSpoke {
  bool stop_request = false;
};
using RunningEvent = std::variant<EmulatorEnded, LauncherSpoke>;

RunningEvent wait_for_end_or_byte(OwnedProcess& process, LineReader& reader, int input) {
  auto wake = poll_signal();
  // A failure to create the wake signal is reported like a failed wait, so the caller kills the
  // emulator.
  if (!wake) return EmulatorEnded{tl::make_unexpected(wake.error())};
  // Shared so that the outcome callback keeps the sender alive for as long as it may be called.
  auto sender = std::make_shared<PollSignalSender>(std::move(wake->sender));
  const auto hook = process.on_outcome([sender] { sender->send(); });
  for (;;) {
    // The emulator's end is checked before any buffered byte, so an end that has already happened
    // wins over a pending stop request.
    auto ended = process.try_wait();
    if (!ended) return EmulatorEnded{tl::make_unexpected(ended.error())};
    if (*ended) return EmulatorEnded{**ended};
    // A byte the reader already holds never shows on the descriptor.
    if (reader.has_buffered()) return LauncherSpoke{supervisor::read_stop_request(reader)};
    // An infinite timeout is used because both ways out raise a descriptor: input arriving, or the
    // outcome hook firing the wake signal.
    pollfd fds[2] = {{input, POLLIN, 0}, {wake->receiver.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Input that cannot be watched is input that can no longer reach us.
      return LauncherSpoke{false};
    }
    // A wake means the outcome is now known, so the loop goes back to try_wait instead of reading
    // input.
    if (fds[1].revents != 0) continue;
    // A readable or hung-up input is read here; at end of input the read gives no stop request, so
    // a closed input counts as a lost owner.
    if (fds[0].revents != 0) return LauncherSpoke{supervisor::read_stop_request(reader)};
  }
}

// The running session from the start of the emulator to its recorded end.
class RunningSession {
 public:
  RunningSession(Session session, const SupervisorSettings& settings, RunningApplications& applications)
      : session_(std::move(session)), settings_(settings), applications_(applications) {}

  Result<void> run(const SupervisorRequest& request, const std::filesystem::path& data_root,
                   const CatalogStore& store, LineReader& reader, int input, int output) {
    // The logs are opened before the spawn, so an emulator never starts without somewhere to
    // write. An existing stdout.log makes this fail and is left untouched.
    auto logs = TRY(open_session_logs(data_root, session_.id));
    Captures captures;
    auto started = OwnedProcess::spawn(emulator_command(request.command));
    if (!started) return fail(errors::filesystem());
    OwnedProcess& process = started->process;
    if (auto capturing = start_captures(captures, *started, logs, settings_.timings.log_drain); !capturing)
      return fail(errors::filesystem());

    const SupervisorEvent spawned = SupervisorSpawned{static_cast<std::uint32_t>(process.pid())};
    std::optional<IoError> wait_failure;
    // With SIGPIPE ignored, a launcher that is gone shows here as a failed write; the emulator is
    // then stopped at once and counted as having lost its owner.
    if (!supervisor::write_message(output, spawned)) {
      owner_lost_ = true;
      stop(process, wait_failure);
    } else {
      auto event = wait_for_end_or_byte(process, reader, input);
      if (auto* ended = std::get_if<EmulatorEnded>(&event)) {
        if (ended->status)
          record_status(session_, *ended->status, false);
        else
          wait_failure = ended->status.error();
      } else {
        // Only the stop byte counts as a request; any other byte, or an input that can no longer
        // be watched, means the owner is lost.
        owner_lost_ = !std::get<LauncherSpoke>(event).stop_request;
        stop(process, wait_failure);
      }
    }
    // Whether the wait or the stop failed, this runs before the captures are stopped, so the
    // emulator is killed first.
    if (wait_failure) TRY(kill_after_failed_wait(process));

    captures.out_stop->send();
    captures.err_stop->send();
    // The out capture is joined first, so a stdout error is kept ahead of a stderr error. Any
    // error the stop already recorded, such as a forced stop, wins over both.
    keep_first_error(captures.out->join());
    keep_first_error(captures.err->join());
    // SESSION_OWNER_LOST goes in only when nothing more specific was recorded, yet it still
    // suppresses Finished below.
    if (owner_lost_ && !session_.error) session_.error = session_owner_lost();
    session_.ended_at = session_time(time::Instant::now());
    TRY(persist_end(store, session_));
    if (owner_lost_) return {};
    return supervisor::write_message(output, SupervisorEvent{SupervisorFinished{session_}});
  }

 private:
  // On success the status is recorded as requested. A stop that had to be forced keeps its exit
  // status but becomes stoppedForcefully with the stop's error, for example SIGKILL with
  // SESSION_FORCED.
  void stop(OwnedProcess& process, std::optional<IoError>& wait_failure) {
    auto stopped = stop_owned_child(process, session_, applications_, settings_.timings);
    if (!stopped) {
      wait_failure = stopped.error();
      return;
    }
    record_status(session_, stopped->status, true);
    if (stopped->error) {
      session_.status = std::string(session_status::stopped_forcefully);
      session_.error = std::move(stopped->error);
    }
  }

  // After waitpid itself failed nothing more can be learnt of the emulator:
  // the kill and the wait repeat that failure, and the session cannot be
  // recorded as ended.
  Result<void> kill_after_failed_wait(OwnedProcess& process) {
    // If the kill fails, the diagnostic goes to standard error and a blocking wait is tried; a
    // failing wait ends the run with a filesystem error, leaving the session unrecorded. Otherwise
    // the session is marked failed with FILESYSTEM_ERROR and no exit code or signal.
    if (auto killed = process.kill(); !killed) {
      write_diagnostic("Session cleanup: " + killed.error().describe());
      if (!process.wait()) return fail(errors::filesystem());
    }
    session_.status = std::string(session_status::failed);
    session_.error = errors::filesystem();
    return {};
  }

  void keep_first_error(Result<void> capture) {
    // Only the first error is kept, so a later capture failure never overwrites one already on the
    // session.
    if (!capture && !session_.error) session_.error = std::move(capture).error();
  }

  Session session_;
  const SupervisorSettings& settings_;
  RunningApplications& applications_;
  bool owner_lost_ = false;
};

}  // namespace

LauncherError session_owner_lost() {
  return LauncherError::make(
      "SESSION_OWNER_LOST",
      "O launcher foi interrompido. O supervisor encerrou o emulador e preservou os saves já gravados.");
}

Result<void> supervisor::run(const std::filesystem::path& data_root, const SupervisorSettings& settings,
                             int input, int output) {
  NoApplications no_applications;
  RunningApplications& applications = settings.applications ? *settings.applications : no_applications;
  LineReader reader(input, kInputBuffer);

  // An input that ends before a lease request is a quiet success with no output at all.
  const auto lease_request = TRY(supervisor::read_optional_message<SupervisorLeaseRequest>(reader));
  if (!lease_request) return {};
  // Ready is written only after every lock is held. The lease lives until this function returns,
  // so the locks are held through the whole run.
  const auto lease = TRY(take_lease(data_root, *lease_request, settings.host));
  TRY(supervisor::write_message(output, SupervisorEvent{SupervisorReady{}}));

  const auto request = TRY(supervisor::read_optional_message<SupervisorRequest>(reader));
  // An input that ends after Ready but before the request also succeeds quietly, with nothing
  // spawned or recorded.
  if (!request) return {};
  TRY(supervisor::check_request_against_lease(*lease_request, *request));

  RunningSession session(request->session, settings, applications);
  return session.run(*request, data_root, lease.store, reader, input, output);
}

int supervisor_main(int argc, const char* const* argv, const SupervisorSettings& settings, int input,
                    int output) {
  // Three arguments means the program name, the option and the data root; any other count is
  // answered with a protocol error.
  const Result<void> result = argc == 3
                                  ? supervisor::run(std::filesystem::path(argv[2]), settings, input, output)
                                  : Result<void>(fail(supervisor::protocol_error()));
  if (result) return 0;
  const SupervisorEvent report = SupervisorFailed{result.error()};
  // If even the failure report cannot be written, both the original error and the write error go
  // to standard error.
  if (auto written = supervisor::write_message(output, report); !written)
    write_diagnostic("Session supervisor: " + result.error().display() +
                     "; report: " + written.error().display());
  return 1;
}

void run_session_supervisor_if_requested(int argc, const char* const* argv,
                                         const SupervisorSettings& settings) {
  if (argc < 2 || std::string_view(argv[1]) != kSupervisorOption) return;
  // A launcher that is gone must show as a failed write, not end us before
  // the emulator is stopped and the session recorded.
  ::signal(SIGPIPE, SIG_IGN);
  const int code = supervisor_main(argc, argv, settings);
  // _Exit skips the flushing of stdio buffers and static destructors, so standard output is
  // flushed by hand first.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace launcher
