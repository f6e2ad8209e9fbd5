// Command bodies that start and stop emulator sessions, and the uninstall of
// a game. The launch commands and the uninstall tell the page themselves
// once their work is done; a failed emission does not undo the work and
// answers EVENT_DELIVERY instead. All run inside the operations gate
// (`inside` is the caller's slot), held until after the emission.
#pragma once

#include <string>

#include "sessions/session.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;
class AppHandle;

// Sends "session-changed" with the bare `session` (no "type" key) and
// answers it; a failed emission is EVENT_DELIVERY, the session running on.
Result<Session> announce_session_started(AppHandle& handle, Session session);
// Sends "library-changed" (null); a failed emission is EVENT_DELIVERY.
Result<void> announce_library_changed(AppHandle& handle);

// Starts a play session of the game (its profile from the recorded
// installation, else from its library record) and sends the page
// "session-changed" with the bare new Session before answering it.
Result<Session> game_launch(AppState& app, const rt::OperationGate::ReadGuard& inside, AppHandle& handle,
                            std::string game_id);
// Starts a configuration session of a standalone emulator; same event.
Result<Session> emulator_configure(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                   AppHandle& handle, std::string profile_id);
// Returns once the session has ended; its end reaches the page through the
// session forwarder, not from here.
Result<void> session_stop(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string session_id);
// Removes the game's installation as blocking work, then sends
// "library-changed" (null). A failed uninstall sends nothing.
Result<void> game_uninstall(AppState& app, const rt::OperationGate::ReadGuard& inside, AppHandle& handle,
                            std::string game_id);

}  // namespace launcher
