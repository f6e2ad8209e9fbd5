// Starting a session: the supervisor and its lease, the command build, the
// row, the launch request, bringing an application bundle forward, then the
// session registered and watched. The map is held from the first step to
// the last, so launches run one at a time.
#include <thread>
#include <variant>

#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_storage.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_manager.hpp"
#include "sessions/session_state.hpp"
#include "store/store.hpp"
#include "support/runtime_blocking.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// The built command plus the session's log folder, which becomes the row's log_path.
struct BuiltLaunch {
  LaunchCommand command;
  std::filesystem::path log_folder;
};

// The emulator's own settings that must hold before a session starts: a
// 3DS or Switch game, and RPCS3 also for its configuration.
std::optional<EmulatorKind> launch_settings_kind(const std::string& profile_id, bool with_game) {
  // Only the profile and whether a game is given decide. PS3 needs settings even for a
  // configuration session, while 3DS and Switch need them only with a game.
  if (profile_id == "3ds" && with_game) return EmulatorKind::azahar;
  if (profile_id == "switch" && with_game) return EmulatorKind::eden;
  if (profile_id == "ps3") return EmulatorKind::rpcs3;
  return std::nullopt;
}

// Runs the configured builder, prepares emulator settings when launch_settings_kind asks for it,
// then makes the session's managed log folder under the emulator root. Any failure propagates, and
// launch_session then cancels the supervisor.
Result<BuiltLaunch> build_session_launch(const SessionState& state, const std::optional<std::string>& game_id,
                                         const std::string& profile_id, const std::string& session_id) {
  const EmulatorManager& emulators = state.emulators;
  LaunchCommand command = TRY(state.options.builder(emulators, game_id, profile_id, session_id));
  if (auto kind = launch_settings_kind(command.profile_id, game_id.has_value()))
    TRY(prepare_launch_settings(command.working_directory, *kind, emulators.host()));
  const ManagedDirectory logs = TRY(managed_directory(emulators.root(), session_logs_folder(session_id)));
  return BuiltLaunch{std::move(command), logs.path};
}

// An application bundle is a folder whose name ends in ".app", exactly so.
bool inside_application_bundle(const std::filesystem::path& program) {
  // Walks from the program up through each parent, checking every component's name.
  for (std::filesystem::path path = program; !path.empty(); path = path.parent_path()) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The text after the last dot must be exactly ".app": "Foo.app" matches, while "Foo.App",
    // "Foo.app.zip" and a bare ".app" (dot at 0) do not.
    if (dot != std::string::npos && dot != 0 && name.compare(dot, std::string::npos, ".app") == 0)
      return true;
    // A root's parent is itself, so the walk stops there instead of looping.
    if (path == path.parent_path()) break;
  }
  return false;
}

// Brings the emulator's windows forward, trying again until the window
// succeeds, the supervisor ends or the time is up.
Result<void> activate_owned_application(Supervisor& supervisor, std::uint32_t emulator_pid,
                                        RunningApplications* applications, const SessionTimings& timings) {
  // With no application access or no activation allowed, there is nothing to try and it succeeds.
  if (applications == nullptr || !applications->can_activate()) return {};
  const auto deadline = rt::deadline_after(timings.focus_window);
  for (;;) {
    // A supervisor already reaped counts as a focus failure.
    if (supervisor.reaped()) return fail(session_focus());
    auto ended = supervisor.try_wait();
    if (!ended) return fail(errors::filesystem());
    // A supervisor that has exited leaves nothing to focus, which is not an error.
    if (*ended) return {};
    if (auto application = applications->find(static_cast<pid_t>(emulator_pid))) {
      // Activation is tried only once the application has finished launching; a refusal just waits
      // for the next try.
      if (application->finished_launching() && application->activate()) return {};
    }
    // Tries continue until the focus_window deadline, sleeping focus_pause between them.
    if (rt::Clock::now() >= deadline) return fail(session_focus());
    std::this_thread::sleep_for(timings.focus_pause);
  }
}

// The row of a launch whose request failed, ended as "failed" with `error`;
// what the launch then fails with.
LauncherError end_failed_launch(const SessionState& state, Session session, Supervisor& supervisor,
                                LauncherError error) {
  // Input is closed before waiting on the supervisor.
  supervisor.close_input();
  const bool waited = supervisor.wait().has_value();
  session.status = std::string(session_status::failed);
  session.error = error;
  session.ended_at = session_time(time::Instant::now());
  // The row is written even if the wait failed; a failed write wins over both other errors.
  if (auto stored = persist_end(CatalogStore::existing(state.emulators.database()), session); !stored)
    return std::move(stored).error();
  // A failed wait gives a filesystem error; otherwise the launch fails with the request's own
  // error.
  if (!waited) return errors::filesystem();
  return error;
}

}  // namespace

LauncherError game_running() {
  return LauncherError::make("GAME_RUNNING", "Este jogo já está em execução.");
}

LauncherError session_focus() {
  return LauncherError::make(
      "SESSION_FOCUS",
      "O emulador abriu, mas o macOS não permitiu ativar sua janela. Selecione a janela "
      "do emulador para jogar.");
}

// The installation manifest's console slug is used when installed, otherwise the catalog game's
// slug; either lookup's failure propagates.
Result<Session> SessionManager::launch_game(std::string game_id) const {
  const auto store = CatalogStore::existing(state_->emulators.database());
  const auto installation = TRY(store.installation(game_id));
  std::string profile_id =
      installation ? installation->manifest.console_slug : TRY(store.get_game(game_id)).game.console_slug;
  return launch_session(std::move(game_id), std::move(profile_id));
}

Result<Session> SessionManager::launch_session(std::optional<std::string> game_id,
                                               std::string profile_id) const {
  SessionState& state = *state_;
  // The lock is held until return, so the duplicate check, the insert and the registration cannot
  // interleave with another launch.
  auto held = state.sessions_lock.lock();
  if (!held) return fail(worker_error());

  // Only game sessions are checked; configuration sessions (no game) never count as already
  // running.
  if (game_id) {
    for (const auto& [id, entry] : state.sessions)
      if (entry.session.game_id == game_id) return fail(game_running());
  }
  // The stop channel's wake-up is made before anything starts: a session
  // that could not be watched must not start.
  auto wake = poll_signal();
  if (!wake) return fail(errors::filesystem());
  // One id names the log folder, the row and the supervisor request.
  const std::string session_id = uuid::generate_v4().text();
  const std::filesystem::path database = state.emulators.database();

  // The lease carries the database, game and profile, and waits up to ready_wait for the
  // supervisor.
  Supervisor supervisor = TRY(Supervisor::acquire(state.supervisor, state.emulators.root(),
                                                  SupervisorLeaseRequest{database, game_id, profile_id},
                                                  state.options.timings.ready_wait, state.threads));

  // The build runs through run_blocking; if that cannot run it, the result is SESSION_WORKER.
  auto built = rt::run_blocking([&] { return build_session_launch(state, game_id, profile_id, session_id); },
                                worker_error());
  if (!built) {
    // A failed cancel is reported instead of the build error.
    if (auto cancelled = supervisor.cancel(); !cancelled) return fail(std::move(cancelled).error());
    return fail(std::move(built).error());
  }

  Session session;
  session.id = session_id;
  session.game_id = game_id;
  session.purpose = std::string(game_id ? session_purpose::game : session_purpose::configuration);
  // The profile comes from the built command, not from the requested profile_id.
  session.profile_id = built->command.profile_id;
  session.started_at = session_time(time::Instant::now());
  session.status = std::string(session_status::running);
  session.log_path = built->log_folder;

  // On a failed insert the supervisor is released rather than cancelled, and no session is
  // registered.
  if (auto inserted = insert_session(CatalogStore::existing(database), session); !inserted) {
    Supervisor::release(std::move(supervisor), state.threads);
    return fail(std::move(inserted).error());
  }

  // Checked before the command is moved into the request on the next line.
  const bool bundle = inside_application_bundle(built->command.program);
  auto emulator_pid = supervisor.launch(SupervisorRequest{std::move(built->command), session, database});
  // The running row is ended as failed with the launch error before returning.
  if (!emulator_pid)
    return fail(end_failed_launch(state, session, supervisor, std::move(emulator_pid).error()));

  if (bundle) {
    // A window that cannot be brought forward does not fail the launch; it is sent as an error
    // event.
    if (auto activated = activate_owned_application(supervisor, *emulator_pid, state.options.applications,
                                                    state.options.timings);
        !activated)
      state.events.send(SessionErrorEvent{std::move(activated).error()});
  }

  // The stop reply travels by a oneshot: its sender is kept in the map, its receiver goes to the
  // watcher.
  auto [stop_value, stop_receiver] = rt::oneshot<StopReply>();
  // Registered while the lock is still held, so a later launch of the same game sees it.
  state.sessions.insert_or_assign(
      session.id, ActiveSession{session, StopSender{std::move(wake->sender), std::move(stop_value)}});
  // The watcher thread owns the supervisor, a copy of the session and both stop receivers.
  state.threads.start([share = state_, supervisor = std::move(supervisor), copy = session,
                       stop = StopReceiver{std::move(wake->receiver), std::move(stop_receiver)}]() mutable {
    watch_session(std::move(share), std::move(supervisor), std::move(copy), std::move(stop));
  });
  // The caller gets the session as inserted, still running.
  return session;
}

}  // namespace launcher
