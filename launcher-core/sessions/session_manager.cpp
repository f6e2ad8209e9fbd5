#include "sessions/session_manager.hpp"

#include <poll.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "install/game_lock.hpp"
#include "install/layout.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_protocol.hpp"
#include "sessions/session_state.hpp"
#include "store/store.hpp"
#include "support/time.hpp"

namespace launcher {
namespace {

Result<FileLock> take_sessions_lock(const std::filesystem::path& root) {
  const ManagedDirectory locks = TRY(managed_directory(root, kLocksFolder));
  auto opened = create_regular(locks, kSessionsLockFile);
  if (!opened) {
    // Left by an earlier run: reopened only when it is a plain file of its own.
    if (!TRY(exists(locks, kSessionsLockFile))) return fail(std::move(opened).error());
    opened = open_checked(locks, kSessionsLockFile, false);
    if (!opened) return fail(std::move(opened).error());
  }
  auto locked = FileLock::try_acquire(std::move(*opened));
  if (!locked) return fail(session_manager_running());
  return std::move(*locked);
}

// Holds the map for a look or a change. A lock without stop token or
// deadline cannot fail to be taken.
rt::ExclusiveLock::Guard lock_sessions(SessionState& state) {
  return std::move(*state.sessions_lock.lock());
}

// Reads the supervisor's next line while listening for a stop request. The
// descriptor is polled only while the reader holds no whole line; once the
// stop byte is written the same read goes on, so nothing already received
// is lost.
//
// A stop byte that cannot be written met a supervisor that had closed its
// input, typically because it had already finished: the final line it wrote
// before that is still on its way and tells the truth about the session, so
// the read goes on to the end of the output. Only when no whole line comes
// does the failed write stand as the outcome.
Result<SupervisorEvent> read_final_line(Supervisor& supervisor, StopReceiver& stop,
                                        std::optional<StopReply>& reply) {
  LineReader& reader = supervisor.reader();
  bool stop_sent = false;
  std::optional<LauncherError> stop_failed;
  for (;;) {
    if (!stop_sent && stop.wake.raised()) {
      stop_sent = true;
      if (auto value = stop.value.try_recv()) reply = std::move(*value);
      if (auto written = supervisor::write_stop_request(supervisor.input()); !written)
        stop_failed = std::move(written).error();
      continue;
    }
    if (reader.has_line() || reader.is_full()) break;
    pollfd fds[2] = {{supervisor.output(), POLLIN, 0}, {stop_sent ? -1 : stop.wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errors::filesystem());
    }
    if (fds[0].revents == 0) continue;
    auto read = reader.read_available();
    if (!read) return fail(errors::filesystem());
    if (*read == 0) break;  // end of output: the read below tells what was left
  }
  if (stop_failed && !reader.has_line()) return fail(std::move(*stop_failed));
  return supervisor::read_message<SupervisorEvent>(reader);
}

// The session as it ended, from the monitor's copy and the final line.
Session final_session(Session session, const Result<SupervisorEvent>& outcome, bool waited) {
  auto failed = [&](LauncherError error) {
    session.status = std::string(session_status::failed);
    session.error = std::move(error);
  };
  if (!outcome) {
    failed(outcome.error());
  } else if (const auto* finished = std::get_if<SupervisorFinished>(&*outcome)) {
    // What the supervisor recorded of the end; the session's identity stays
    // the one this launcher registered, so the end lands on its own row.
    session.ended_at = finished->session.ended_at;
    session.exit_code = finished->session.exit_code;
    session.exit_signal = finished->session.exit_signal;
    session.status = finished->session.status;
    session.error = finished->session.error;
  } else if (const auto* error = std::get_if<SupervisorFailed>(&*outcome)) {
    failed(error->error);
  } else {
    failed(worker_error());
  }
  if (!waited) failed(errors::filesystem());
  if (!session.ended_at) session.ended_at = session_time(time::Instant::now());
  return session;
}

}  // namespace

LauncherError session_manager_running() {
  return LauncherError::make("SESSION_MANAGER_RUNNING",
                             "Outra instância do aplicativo está gerenciando as sessões.");
}

LauncherError session_not_running() {
  return LauncherError::make("SESSION_NOT_RUNNING", "Esta sessão já foi encerrada.");
}

LauncherError session_stopping() {
  return LauncherError::make("SESSION_STOPPING", "A sessão já está sendo encerrada.");
}

void watch_session(std::shared_ptr<SessionState> state, Supervisor supervisor, Session session,
                   StopReceiver stop) {
  std::optional<StopReply> reply;
  const auto outcome = read_final_line(supervisor, stop, reply);
  supervisor.close_input();
  const bool waited = supervisor.wait().has_value();
  const Session ended = final_session(std::move(session), outcome, waited);

  const auto stored = persist_end(CatalogStore::existing(state->emulators.database()), ended);
  Result<void> result;
  if (!stored)
    result = fail(stored.error());
  else if (ended.error)
    result = fail(*ended.error);

  {
    auto guard = lock_sessions(*state);
    state->sessions.erase(ended.id);
  }
  // A stop request that came with the final line is answered as well; with
  // the entry gone no later one can arrive.
  if (!reply) {
    if (auto value = stop.value.try_recv()) reply = std::move(*value);
  }
  if (stored)
    state->events.send(SessionEnded{ended});
  else
    state->events.send(SessionErrorEvent{stored.error()});
  if (reply) reply->send(std::move(result));
}

Result<SessionManager> SessionManager::start(EmulatorManager emulators, SessionManagerOptions options) {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(errors::filesystem());
  return start_with_supervisor(std::move(emulators), std::move(executable), std::move(options));
}

Result<SessionManager> SessionManager::start_with_supervisor(EmulatorManager emulators,
                                                             std::filesystem::path supervisor,
                                                             SessionManagerOptions options) {
  FileLock lock = TRY(take_sessions_lock(emulators.root()));
  if (!mark_interrupted_sessions(CatalogStore::existing(emulators.database())))
    return fail(errors::database());
  if (!options.builder) options.builder = emulator_launch_builder();
  return SessionManager(std::make_shared<SessionState>(std::move(emulators), std::move(lock),
                                                       std::move(supervisor), std::move(options)));
}

rt::BroadcastReceiver<SessionEvent> SessionManager::subscribe() const {
  return state_->events.subscribe();
}

Result<void> SessionManager::stop_session(std::string_view session_id) const {
  auto [reply_sender, reply] = rt::oneshot<Result<void>>();
  {
    auto guard = lock_sessions(*state_);
    auto entry = state_->sessions.find(std::string(session_id));
    if (entry == state_->sessions.end()) return fail(session_not_running());
    if (!entry->second.stop) return fail(session_stopping());
    StopSender stop = std::move(*entry->second.stop);
    entry->second.stop.reset();
    const bool delivered = stop.value.send(std::move(reply_sender));
    stop.wake.send();
    if (!delivered) return fail(worker_error());
  }
  auto result = reply.recv();
  if (!result) return fail(worker_error());
  return std::move(*result);
}

std::vector<Session> SessionManager::active_sessions() const {
  auto guard = lock_sessions(*state_);
  std::vector<Session> sessions;
  sessions.reserve(state_->sessions.size());
  for (const auto& [id, entry] : state_->sessions) sessions.push_back(entry.session);
  return sessions;
}

Result<void> SessionManager::shutdown() const {
  std::optional<LauncherError> first;
  for (const Session& session : active_sessions()) {
    auto stopped = stop_session(session.id);
    if (!stopped && !first && stopped.error().code != session_not_running().code) first = stopped.error();
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<std::vector<Session>> SessionManager::history(std::string_view game_id) const {
  return launcher::history(CatalogStore::existing(state_->emulators.database()), game_id);
}

}  // namespace launcher
