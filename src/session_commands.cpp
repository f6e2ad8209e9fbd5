/*
 * Command bodies delegate the work to the session manager, or to an uninstall run through
 * AppState::local, and then tell the page through AppHandle::emit. The two announce helpers turn a
 * failed emission into event_error while leaving the work in place. session_stop emits nothing
 * itself. The guard parameter is taken only to show the caller is inside the operations gate; no
 * body here reads it.
 */
#include "src/session_commands.hpp"

#include "host/app_handle.hpp"
#include "install/installed_game.hpp"
#include "src/app_state.hpp"
#include "src/event_forwarding.hpp"

namespace launcher {
Result<Session> announce_session_started(AppHandle& handle, Session session) {
  // The session keeps running when the page cannot be told: only the answer
  // is lost.
  auto sent = handle.emit(kSessionChangedEvent, session_to_json(session));
  if (!sent) return fail(event_error(sent.error()));
  return session;
}

Result<void> announce_library_changed(AppHandle& handle) {
  auto sent = handle.emit(kLibraryChangedEvent, json::Value(nullptr));
  if (!sent) return fail(event_error(sent.error()));
  return {};
}

Result<Session> game_launch(AppState& app, const OperationGuard&, AppHandle& handle, std::string game_id) {
  Session session = TRY(app.session_manager.launch_game(std::move(game_id)));
  return announce_session_started(handle, std::move(session));
}

Result<Session> emulator_configure(AppState& app, const OperationGuard&, AppHandle& handle,
                                   std::string profile_id) {
  Session session = TRY(app.session_manager.launch_session(std::nullopt, std::move(profile_id)));
  return announce_session_started(handle, std::move(session));
}

Result<void> session_stop(AppState& app, const OperationGuard&, std::string session_id) {
  return app.session_manager.stop_session(session_id);
}

Result<void> game_uninstall(AppState& app, const OperationGuard&, AppHandle& handle, std::string game_id) {
  // The blocking work captures its own store, data root and id rather than the AppState. TRY
  // returns a failed uninstall before any event is sent.
  TRY(AppState::local([store = app.catalog_store, root = app.data_root, game_id = std::move(game_id)] {
    return uninstall_game(store, root, game_id);
  }));
  return announce_library_changed(handle);
}

}  // namespace launcher
