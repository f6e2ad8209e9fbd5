// The launcher's side of game sessions: the table of live sessions, one
// supervisor process per session (the launcher's own executable in its
// supervisor role, which owns the emulator), one monitor thread per session
// that reads the supervisor's final line, and the session events.
//
// The manager never kills a supervisor or an emulator: every stop goes
// through the supervisor, and every abandoned conversation is ended by
// closing the supervisor's input. While any handle (or a monitor) lives, the
// manager holds locks/sessions.lock, so one launcher at a time manages the
// sessions of a data directory.
//
// Defined over two files that share session_state.hpp: session_manager.cpp
// holds start and start_with_supervisor, subscribe, stop_session,
// active_sessions, shutdown, history, the monitors and the errors
// SESSION_MANAGER_RUNNING, SESSION_NOT_RUNNING and SESSION_STOPPING;
// session_launch.cpp holds launch_game and launch_session with the errors
// GAME_RUNNING and SESSION_FOCUS.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "sessions/launch_builder.hpp"
#include "sessions/running_applications.hpp"
#include "sessions/session.hpp"
#include "sessions/session_timings.hpp"
#include "support/error.hpp"
#include "support/runtime_broadcast.hpp"

namespace launcher {

inline constexpr std::size_t kSessionEventCapacity = 64;

LauncherError session_manager_running();  // SESSION_MANAGER_RUNNING
LauncherError session_not_running();      // SESSION_NOT_RUNNING
LauncherError session_stopping();         // SESSION_STOPPING
LauncherError game_running();             // GAME_RUNNING
LauncherError session_focus();            // SESSION_FOCUS

// What differs between the product and a test of the manager.
struct SessionManagerOptions {
  // Unset: the emulator subsystem's own build.
  LaunchBuilder builder;
  SessionTimings timings;
  // Asked to bring an emulator that is an application bundle forward; none,
  // or one that cannot activate, counts that step as done at once. Must
  // outlive the manager.
  RunningApplications* applications = nullptr;
};

struct SessionState;

// A handle to one shared state; copies share it. The state lives until the
// last handle and the last monitor are gone.
class SessionManager {
 public:
  // The running executable (resolved now) is the supervisor program.
  static Result<SessionManager> start(EmulatorManager emulators, SessionManagerOptions options = {});
  // Takes the session lock and closes the rows an earlier run left open.
  static Result<SessionManager> start_with_supervisor(EmulatorManager emulators,
                                                      std::filesystem::path supervisor,
                                                      SessionManagerOptions options = {});

  // Receives the events sent after this call.
  rt::BroadcastReceiver<SessionEvent> subscribe() const;

  // A play session of the game: the profile is the console of its recorded
  // installation, else of its library record.
  Result<Session> launch_game(std::string game_id) const;
  // With a game id a play session, without one a configuration session of
  // the profile. Launches run one at a time.
  Result<Session> launch_session(std::optional<std::string> game_id, std::string profile_id) const;

  // Returns once the session has ended, its end is stored and broadcast:
  // the error it ended with (SESSION_FORCED when the emulator had to be
  // killed), or the error of storing its end.
  Result<void> stop_session(std::string_view session_id) const;
  // Every live session as it was launched, in no particular order.
  std::vector<Session> active_sessions() const;
  // Stops every live session in turn; a session that ended by itself
  // meanwhile is no failure. The lock stays held.
  Result<void> shutdown() const;
  // The game's play history, newest first.
  Result<std::vector<Session>> history(std::string_view game_id) const;

 private:
  explicit SessionManager(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}

  std::shared_ptr<SessionState> state_;
};

}  // namespace launcher
