/*
 * Owns raw SQLite handles in move-only wrappers and maps every SQLite failure to
 * errors::database(). A Connection opens the database and prepares Statements. A Statement binds
 * parameters, steps through rows and reads columns only of exactly the expected storage class. A
 * Transaction issues BEGIN, and commit clears its connection pointer, so the destructor rolls back
 * only a transaction that is still open and not committed.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>

namespace launcher::sqlite {

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite hands back a handle even when opening failed; it must be closed.
  Connection connection(db);
  if (rc != SQLITE_OK || db == nullptr) return fail(errors::database());
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// Closes the handle it owns before taking the other's; a self-move changes nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until statements still alive are finalised, so
  // destruction order between a connection and its statements cannot leak.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK)
    return fail(errors::database());
  return {};
}

Result<void> Connection::execute(std::string_view sql) {
  // Copied because sqlite3_exec needs NUL-terminated text, which a string_view need not provide.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(errors::database());
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int, so longer text is refused rather than cut
  // short.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(errors::database());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  // Wrapped before the result is checked, so a statement prepared before a later refusal is still
  // finalised.
  Statement statement(stmt);
  if (rc != SQLITE_OK || stmt == nullptr) return fail(errors::database());
  // tail points just past the first statement, and any byte left that is not white space refuses
  // the whole text. "SELECT 1; SELECT 2" is refused, and so is a trailing SQL comment, while
  // "SELECT 1;  \n" is accepted.
  for (const char* end = sql.data() + sql.size(); tail != nullptr && tail < end; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail))) return fail(errors::database());
  return statement;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  // Autocommit is off exactly while a transaction is open.
  return sqlite3_get_autocommit(db_) == 0;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalising a null handle, as in a moved-from Statement, does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(errors::database());
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call; the
  // explicit 64-bit length means no terminating NUL is needed.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return fail(errors::database());
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(errors::database());
  return {};
}

Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string text(name);
  const int index = sqlite3_bind_parameter_index(stmt_, text.c_str());
  // An index of 0 means the statement has no parameter of that name.
  if (index == 0) return fail(errors::database());
  return index;
}

Result<bool> Statement::step() {
  // Every other code, a busy database or a constraint failure for example, becomes the same
  // database error.
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(errors::database());
  }
}

Result<void> Statement::run() {
  // TRY returns from run at the first failing step; rows are read by nobody and dropped.
  while (TRY(step())) {
  }
  return {};
}

Result<void> Statement::reset() {
  // reset repeats the last step's error; that error was already reported.
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return fail(errors::database());
  return {};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<std::int64_t> Statement::int64(int column) const {
  // An out-of-range column is refused before its type is asked. The type must be exactly INTEGER,
  // so a REAL or a TEXT of digits fails instead of being converted.
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return fail(errors::database());
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(errors::database());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<bool> Statement::boolean(int column) const {
  // Goes through int64, so a non-integer value fails instead of counting as true or false.
  const std::int64_t value = TRY(int64(column));
  return value != 0;
}

Result<double> Statement::real(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return fail(errors::database());
  if (sqlite3_column_type(stmt_, column) != SQLITE_FLOAT) return fail(errors::database());
  return sqlite3_column_double(stmt_, column);
}

Result<std::string> Statement::text(int column) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) return fail(errors::database());
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(errors::database());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) {
    // NULL means either an empty text or a failed conversion.
    if (sqlite3_errcode(sqlite3_db_handle(stmt_)) == SQLITE_NOMEM) return fail(errors::database());
    return std::string();
  }
  // The length is taken after the text pointer, so it measures the same UTF-8 form and keeps any
  // embedded NULs.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // A NULL gives an empty optional; any other type that is not text still fails inside text().
  if (is_null(column)) return std::optional<std::string>{};
  auto value = TRY(text(column));
  return std::optional<std::string>(std::move(value));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  TRY(connection.execute(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // The rollback's result is ignored and only runs while the connection still has a transaction
  // open.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* connection = connection_;
  auto committed = connection->execute("COMMIT");
  // A failed COMMIT (a reader still busy, say) may leave the transaction open;
  // the destructor then rolls it back.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace launcher::sqlite
