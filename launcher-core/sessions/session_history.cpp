/*
 * Stores and reads the play_sessions rows of launched sessions, and turns an emulator's raw wait
 * status into the end a session records. Each function opens its own connection from the
 * CatalogStore, prepares one of the fixed statements below and binds Session fields in their
 * placeholder order. insert_session writes the start and persist_end the end.
 * mark_interrupted_sessions closes leftovers, history reads them back through read_row, and
 * record_status fills the end fields that persist_end then stores.
 */
#include "sessions/session_history.hpp"

#include "support/error_json.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// End columns (ended_at, exit_code, exit_signal, error_json) are not listed, so a new row has them
// NULL.
constexpr const char* kInsert =
    "INSERT INTO play_sessions(id,game_id,profile_id,started_at,status,log_path,purpose) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
// ?1 is the id, matching the order persist_end binds (id first, then the five end values).
constexpr const char* kPersistEnd =
    "UPDATE play_sessions SET ended_at=?2,exit_code=?3,exit_signal=?4,status=?5,error_json=?6 WHERE id=?1";
// Only rows with no end time are touched, and only ended_at and status change; one bound time
// serves every row closed.
constexpr const char* kMarkInterrupted =
    "UPDATE play_sessions SET ended_at=?1,status='interrupted' WHERE ended_at IS NULL";
// Column order here is the order read_row reads by index; changing one means changing the other.
constexpr const char* kHistory =
    "SELECT "
    "id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json,purpose "
    "FROM play_sessions WHERE game_id=?1 ORDER BY started_at DESC LIMIT 100";

// A log folder is kept as text; bytes that are not UTF-8 become U+FFFD, as
// the row is only ever shown.
std::string lossy_text(const std::string& bytes) {
  // Valid UTF-8 is returned unchanged, so only broken paths are rebuilt.
  if (unicode::is_valid_utf8(bytes)) return bytes;
  std::string text;
  std::size_t offset = 0;
  while (auto code_point = unicode::decode_next(bytes, offset)) unicode::append_utf8(text, *code_point);
  return text;
}

// A NULL column means no error. A non-NULL text that is not strict JSON, or JSON that
// error_from_json cannot turn into an error, is DATABASE_ERROR.
Result<std::optional<LauncherError>> stored_error(const sqlite::Statement& row, int column) {
  auto text = TRY(row.optional_text(column));
  if (!text) return std::optional<LauncherError>{};
  auto value = json::parse_strict(*text);
  if (!value) return fail(errors::database());
  auto error = error_from_json(*value);
  if (!error) return fail(errors::database());
  return std::optional<LauncherError>(std::move(*error));
}

// Any column that fails to read aborts the row. For example, an exit_code too large for int32
// fails, and history then fails too.
Result<Session> read_row(const sqlite::Statement& row) {
  Session session;
  session.id = TRY(row.text(0));
  session.game_id = TRY(row.optional_text(1));
  session.profile_id = TRY(row.text(2));
  session.started_at = TRY(row.text(3));
  session.ended_at = TRY(row.optional_text(4));
  session.exit_code = TRY(row.optional_integer<std::int32_t>(5));
  session.exit_signal = TRY(row.optional_integer<std::int32_t>(6));
  session.status = TRY(row.text(7));
  if (auto log_path = TRY(row.optional_text(8)))
    session.log_path = std::filesystem::path(std::move(*log_path));
  session.error = TRY(stored_error(row, 9));
  session.purpose = TRY(row.text(10));
  return session;
}

}  // namespace

LauncherError worker_error() {
  // Fixed code and message, with no detail from the failing step.
  return LauncherError::make("SESSION_WORKER", "Não foi possível acompanhar o processo do emulador.");
}

LauncherError session_exit_signal(std::int32_t signal) {
  // The signal number goes into the message, e.g. 9 gives "(sinal 9)".
  return LauncherError::make("SESSION_EXIT_SIGNAL",
                             "O emulador encerrou inesperadamente (sinal " + std::to_string(signal) +
                                 "). Consulte os logs da sessão antes de tentar novamente.");
}

Result<void> insert_session(const CatalogStore& store, const Session& session) {
  auto connection = TRY(store.connect());
  auto statement = TRY(connection.prepare(kInsert));
  std::optional<std::string> log_path;
  // The path's native bytes pass through lossy_text, so a non-UTF-8 folder is stored with
  // replacement characters.
  if (session.log_path) log_path = lossy_text(session.log_path->native());
  TRY(statement.bind_all(session.id, session.game_id, session.profile_id, session.started_at,
                         session_status::running, log_path, session.purpose));
  return statement.run();
}

Result<void> persist_end(const CatalogStore& store, const Session& session) {
  auto connection = TRY(store.connect());
  std::optional<std::string> error_json;
  // A JSON write failure returns before the statement is prepared, so nothing is written.
  if (session.error) error_json = TRY(json::write(error_to_json(*session.error)));
  auto statement = TRY(connection.prepare(kPersistEnd));
  TRY(statement.bind_all(session.id, session.ended_at, session.exit_code, session.exit_signal, session.status,
                         error_json));
  return statement.run();
}

Result<void> mark_interrupted_sessions(const CatalogStore& store) {
  auto connection = TRY(store.connect());
  auto statement = TRY(connection.prepare(kMarkInterrupted));
  // One timestamp for the whole update: every interrupted row gets the same ended_at.
  TRY(statement.bind(1, session_time(time::Instant::now())));
  return statement.run();
}

Result<std::vector<Session>> history(const CatalogStore& store, std::string_view game_id) {
  auto connection = TRY(store.connect());
  auto statement = TRY(connection.prepare(kHistory));
  TRY(statement.bind(1, game_id));
  std::vector<Session> sessions;
  while (TRY(statement.step())) sessions.push_back(TRY(read_row(statement)));
  return sessions;
}

void record_status(Session& session, WaitStatus status, bool stop_requested) {
  // Low seven bits of the POSIX wait status: 0 is a normal exit, 1–126 a terminating signal, 0x7f
  // a stopped process.
  const int signal = status & 0x7f;
  // Example: 0x0100 gives signal 0 and code 1; 0x0009 gives no code.
  session.exit_code = signal == 0 ? std::optional<std::int32_t>((status >> 8) & 0xff) : std::nullopt;
  const bool by_signal = signal >= 1 && signal <= 126;
  session.exit_signal = by_signal ? std::optional<std::int32_t>(signal) : std::nullopt;
  // No signal and no request leaves session.error as it was; e.g. 0x137F ends as exited with
  // neither code nor signal.
  session.status = stop_requested ? session_status::stopped : session_status::exited;
  // Only an unrequested signal replaces the error; a requested stop by signal keeps the earlier
  // one.
  if (by_signal && !stop_requested) {
    session.status = session_status::failed;
    session.error = session_exit_signal(signal);
  }
}

}  // namespace launcher
