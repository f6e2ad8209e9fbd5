// The play_sessions rows: one per session the launcher starts, inserted as
// "running" just before the supervisor is asked to start the emulator,
// ended by the supervisor and again by the launcher once the supervisor has
// exited (the later write wins), closed as "interrupted" when the launcher
// starts again and finds it open. Nothing deletes rows.
//
// Every statement runs alone on a connection of its own, without an explicit
// transaction: the supervisor process and the launcher write the same row,
// and SQLite's own locking with the 5-second busy time-out orders them.
#pragma once

#include <string_view>
#include <vector>

#include "sessions/owned_process.hpp"
#include "sessions/session.hpp"
#include "store/store.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError worker_error();                            // SESSION_WORKER
LauncherError session_exit_signal(std::int32_t signal);  // SESSION_EXIT_SIGNAL

// The row of a session about to start: its status and log path, no end.
// A second open row for the same game, or a game the catalog does not hold,
// is refused like every other failure: DATABASE_ERROR.
Result<void> insert_session(const CatalogStore& store, const Session& session);

// Writes all five end columns (end time, exit code, exit signal, status,
// error), NULLs included, over whatever an earlier write left. An id without
// a row changes nothing and succeeds. An error that cannot be written as JSON
// is INVALID_DATA.
Result<void> persist_end(const CatalogStore& store, const Session& session);

// At start-up, before any session can start: every row still open ends now
// as "interrupted"; exit code, signal and error stay as they were.
Result<void> mark_interrupted_sessions(const CatalogStore& store);

// The game's sessions, newest start first, at most 100; open and
// interrupted rows included, configuration sessions never (they have no
// game). A row that cannot be read fails the whole list: DATABASE_ERROR.
Result<std::vector<Session>> history(const CatalogStore& store, std::string_view game_id);

// Turns the emulator's raw wait status into the session's exit code, exit
// signal and status. A signal nobody asked for is a failure with
// SESSION_EXIT_SIGNAL; after a requested stop it is no error, and the
// session's own error is kept. A stopped process (0x7f) yields neither code
// nor signal. Leaves `endedAt` alone.
void record_status(Session& session, WaitStatus status, bool stop_requested);

}  // namespace launcher
