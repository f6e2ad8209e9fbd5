// A thin owner of SQLite handles. Every failure, whatever SQLite said, comes
// back as DATABASE_ERROR: callers branch on their own refusals, never on
// SQLite's result codes, and the user never sees SQLite's text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace launcher::sqlite {

class Statement;

// One connection, used by one thread at a time; closed on destruction.
class Connection {
 public:
  // `flags` are SQLite's SQLITE_OPEN_* bits.
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // One or more statements without parameters; any rows they yield are dropped.
  Result<void> execute(std::string_view sql);
  // Exactly one statement; text after it (other than white space) is refused.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as in SQL's ?1. A name includes its prefix
  // (":search"); a name the statement does not use is a failure, so a typo
  // cannot silently leave a parameter NULL.
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Integers above the signed 64-bit range cannot be stored: a failure.
  template <std::integral T>
  Result<void> bind(int index, T value);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value);
  template <class T>
  Result<void> bind(std::string_view name, const T& value);
  // Binds ?1, ?2, … in order.
  template <class... T>
  Result<void> bind_all(const T&... values);

  // true while a row is ready to read, false once the statement is done.
  Result<bool> step();
  // Steps to the end, dropping rows.
  Result<void> run();
  // Ready to run again with new values; previous bindings are cleared.
  Result<void> reset();

  // Readers of the current row. A value of another storage class, a NULL
  // where the reader allows none, or a number outside the target type is a
  // failure, like every other.
  bool is_null(int column) const;
  Result<std::int64_t> int64(int column) const;
  template <std::integral T>
  Result<T> integer(int column) const;
  template <std::integral T>
  Result<std::optional<T>> optional_integer(int column) const;
  // Any integer; zero is false.
  Result<bool> boolean(int column) const;
  Result<double> real(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<void> bind_int64(int index, std::int64_t value);
  Result<int> parameter_index(std::string_view name) const;

  sqlite3_stmt* stmt_;
};

enum class TransactionKind { deferred, immediate };

// BEGIN on construction; unless committed, the destructor rolls back when the
// connection is still inside the transaction and ignores a failing rollback,
// so the first error stays the one reported.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, TransactionKind kind);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Runs `body` (returning a Result) inside a transaction: commits when it
// succeeds, rolls back and returns its error when it fails.
template <class Body>
auto in_transaction(Connection& connection, TransactionKind kind, Body&& body) -> decltype(body()) {
  auto transaction = TRY(Transaction::begin(connection, kind));
  auto result = body();
  if (!result) return result;
  TRY(transaction.commit());
  return result;
}

// ---------------------------------------------------------------------------

template <std::integral T>
Result<void> Statement::bind(int index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(errors::database());
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

template <class T>
Result<void> Statement::bind(int index, const std::optional<T>& value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

template <class T>
Result<void> Statement::bind(std::string_view name, const T& value) {
  const int index = TRY(parameter_index(name));
  return bind(index, value);
}

template <class... T>
Result<void> Statement::bind_all(const T&... values) {
  int index = 0;
  Result<void> result;
  auto bind_next = [&](const auto& value) {
    ++index;
    if (result) result = bind(index, value);
  };
  (bind_next(values), ...);
  return result;
}

template <std::integral T>
Result<T> Statement::integer(int column) const {
  const std::int64_t value = TRY(int64(column));
  if constexpr (std::is_same_v<T, bool>) {
    return value != 0;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max())
      return fail(errors::database());
  } else {
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
      return fail(errors::database());
  }
  return static_cast<T>(value);
}

template <std::integral T>
Result<std::optional<T>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<T>{};
  const T value = TRY(integer<T>(column));
  return std::optional<T>(value);
}

}  // namespace launcher::sqlite
