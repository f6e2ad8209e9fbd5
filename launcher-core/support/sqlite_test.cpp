/*
 * Tests the SQLite wrapper (Connection, its prepared statements, Transaction and the
 * in_transaction helper) against a real database file. Each test gets a new temporary directory,
 * and the fixture opens a fresh database there with table t, so no test sees another's rows. The
 * tests cover binding and reading values, refusals of bad binds and mismatched reads, the
 * one-statement rule of prepare, commit and rollback, change counts, open failures, and whether
 * descriptors are close-on-exec.
 */
#include "support/sqlite.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "testing/temp_dir.hpp"

namespace launcher::sqlite {
namespace {

// Read-write, created when absent, and SQLITE_OPEN_NOMUTEX, which puts the connection in SQLite's
// multi-thread mode: each test uses it from one thread only.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class SqliteWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path lies inside the fixture's own temporary directory, so every test opens an empty
    // database.
    auto opened = Connection::open((dir_.path() / "db.sqlite").string(), kFlags);
    ASSERT_TRUE(opened) << opened.error();
    // db_ stays empty until open succeeds; a fatal assertion in SetUp stops the test before its
    // body can dereference it.
    db_.emplace(std::move(*opened));
    // Three columns of different storage classes (integer, text, real), so the read tests can
    // cross types.
    ASSERT_TRUE(db_->execute("CREATE TABLE t (i INTEGER, s TEXT, r REAL)"));
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A failed
  // read yields -1, which matches no expected count, so the caller's check fails too.
  std::int64_t count_rows() {
    auto statement = db_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement->int64(0).value_or(-1);
  }

  testing::TempDir dir_;
  std::optional<Connection> db_;
};

TEST_F(SqliteWrapper, BindsByPositionAndByName) {
  auto insert = db_->prepare("INSERT INTO t VALUES (:i, :s, NULL)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(":i", std::int64_t{42}));
  ASSERT_TRUE(insert->bind(":s", std::optional<std::string>("texto ç")));
  ASSERT_TRUE(insert->run());

  auto select = db_->prepare("SELECT i, s, r FROM t WHERE i = ?1 AND s = ?2");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bind_all(42, std::string("texto ç")));
  ASSERT_TRUE(select->step().value_or(false));
  // 42 fits in uint8_t, so the narrowed read succeeds; compare the refused negative read in the
  // next test.
  EXPECT_EQ(select->integer<std::uint8_t>(0).value(), 42);
  EXPECT_EQ(select->text(1).value(), "texto ç");
  // Column r was inserted as NULL, and both optional readers report it as nullopt rather than as
  // an error.
  EXPECT_EQ(select->optional_text(2).value(), std::nullopt);
  EXPECT_EQ(select->optional_integer<int>(2).value(), std::nullopt);
  // value_or(true) makes a step error fail this check just like an extra row would.
  EXPECT_FALSE(select->step().value_or(true));
}

TEST_F(SqliteWrapper, RefusesWhatCannotBeBoundOrRead) {
  auto insert = db_->prepare("INSERT INTO t VALUES (?1, ?2, 1.5)");
  ASSERT_TRUE(insert);
  // A name the statement does not use would otherwise leave a value NULL.
  EXPECT_EQ(insert->bind(":missing", 1).error(), errors::database());
  // The uint64 maximum is outside SQLite's signed 64-bit integer range, so this bind is refused.
  EXPECT_FALSE(insert->bind(1, std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(insert->bind_all(-5, ""));
  ASSERT_TRUE(insert->run());

  auto select = db_->prepare("SELECT i, s, r FROM t");
  ASSERT_TRUE(select && select->step().value_or(false));
  EXPECT_EQ(select->int64(0).value(), -5);
  // -5 cannot be represented as uint32_t.
  EXPECT_EQ(select->integer<std::uint32_t>(0).error(), errors::database());  // negative
  EXPECT_EQ(select->text(1).value(), "");
  EXPECT_FALSE(select->int64(1));  // text read as a number
  EXPECT_FALSE(select->text(0));   // number read as text
  EXPECT_FALSE(select->int64(2));  // real read as an integer
  EXPECT_EQ(select->real(2).value(), 1.5);
  EXPECT_FALSE(select->int64(7));  // no such column
}

// A trailing semicolon with whitespace still counts as one statement, while a second statement or
// a syntax error makes prepare fail. execute runs several statements and reports the failure of
// the second, whose table does not exist.
TEST_F(SqliteWrapper, PrepareTakesExactlyOneStatement) {
  EXPECT_FALSE(db_->prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db_->prepare("SELECT 1;  \n"));
  EXPECT_FALSE(db_->prepare("SELEC 1"));
  EXPECT_EQ(db_->execute("INSERT INTO t VALUES (1, 'a', 0); INSERT INTO nowhere VALUES (1)").error(),
            errors::database());
}

TEST_F(SqliteWrapper, TransactionsCommitOrRollBack) {
  {
    auto transaction = Transaction::begin(*db_, TransactionKind::immediate);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (1, 'a', 0)"));
    EXPECT_TRUE(db_->in_transaction());
  }  // dropped without commit
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count_rows(), 0);

  // in_transaction rolls back when the callback returns an error (passing that error on) and
  // commits when it returns a value (passing the value on).
  auto failed = in_transaction(*db_, TransactionKind::immediate, [&]() -> Result<int> {
    TRY(db_->execute("INSERT INTO t VALUES (1, 'a', 0)"));
    return fail(LauncherError::make("REFUSED", "x"));
  });
  EXPECT_EQ(failed.error().code, "REFUSED");
  EXPECT_EQ(count_rows(), 0);

  auto done = in_transaction(*db_, TransactionKind::deferred, [&]() -> Result<int> {
    TRY(db_->execute("INSERT INTO t VALUES (1, 'a', 0)"));
    return 7;
  });
  EXPECT_EQ(done.value(), 7);
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteWrapper, ChangesCountsTheLastStatement) {
  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (1, 'a', 0); INSERT INTO t VALUES (2, 'b', 0)"));
  // Both rows match i >= 1, so changes() is 2; the next update matches none and resets it to 0.
  ASSERT_TRUE(db_->execute("UPDATE t SET s = 'c' WHERE i >= 1"));
  EXPECT_EQ(db_->changes(), 2);
  ASSERT_TRUE(db_->execute("UPDATE t SET s = 'c' WHERE i > 5"));
  EXPECT_EQ(db_->changes(), 0);
}

TEST_F(SqliteWrapper, FailsToOpenWhereNoFileCanBe) {
  // SQLITE_OPEN_CREATE makes the file but not the missing parent directory, so the open fails.
  EXPECT_EQ(Connection::open((dir_.path() / "missing" / "db.sqlite").string(), kFlags).error(),
            errors::database());
}

// Children started later must not inherit the database's descriptors.
TEST_F(SqliteWrapper, DescriptorsAreCloseOnExec) {
  // WAL mode makes SQLite keep a -wal and a -shm file beside the database, and the query below
  // makes sure they are open.
  ASSERT_TRUE(db_->execute("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (1, 'a', 0)"));
  auto select = db_->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(select && select->step().value_or(false));
  int seen = 0;
  // Each entry in /proc/self/fd is a symlink to whatever that descriptor refers to (Linux only).
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // Descriptors whose link cannot be read, or that point outside the test directory (gtest's own
    // files, the directory iterator), are skipped.
    if (error || target.parent_path() != dir_.path()) continue;
    const int fd = std::stoi(entry.path().filename().string());
    SCOPED_TRACE(target.string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++seen;
  }
  EXPECT_GE(seen, 2);  // the file and its WAL at least
}

}  // namespace
}  // namespace launcher::sqlite
