#include "store/store.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "store/store_rows.hpp"

namespace launcher {
namespace {

// ---- Schema ----
//
// Each step is one batch, run in order inside the one migration transaction.
// Steps already applied to a file are skipped by the version the file carries.

constexpr const char* kCatalogStep = R"sql(
CREATE TABLE catalog_consoles (
  slug TEXT PRIMARY KEY,
  family TEXT NOT NULL,
  definition_json TEXT NOT NULL
);
CREATE TABLE catalog_games (
  id TEXT PRIMARY KEY,
  console_slug TEXT NOT NULL REFERENCES catalog_consoles(slug),
  search_key TEXT NOT NULL,
  reported_size_bytes INTEGER,
  has_source_url INTEGER NOT NULL,
  active INTEGER NOT NULL,
  metadata_json TEXT NOT NULL
);
CREATE INDEX games_console_search ON catalog_games(console_slug, search_key, id);
CREATE INDEX games_active_search ON catalog_games(active, search_key, id);
CREATE TABLE favorites (
  game_id TEXT PRIMARY KEY REFERENCES catalog_games(id),
  favorite INTEGER NOT NULL CHECK(favorite IN (0, 1))
);
CREATE TABLE catalog_meta (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  revision TEXT,
  synced_at TEXT
);
INSERT INTO catalog_meta(id) VALUES (1);
)sql";

constexpr const char* kQueueStep = R"sql(
CREATE TABLE download_jobs (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES catalog_games(id),
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','downloading','paused','verifying','installing','ready','canceled','error')),
  error_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK((status = 'error' AND error_json IS NOT NULL) OR (status != 'error' AND error_json IS NULL))
);
CREATE UNIQUE INDEX one_active_download_per_game ON download_jobs(game_id) WHERE status NOT IN ('ready','canceled');
CREATE TABLE download_artifacts (
  job_id TEXT NOT NULL REFERENCES download_jobs(id),
  id TEXT NOT NULL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(downloaded_bytes >= 0),
  total_bytes INTEGER CHECK(total_bytes > 0),
  etag TEXT,
  last_modified TEXT,
  sha256 TEXT,
  PRIMARY KEY(job_id,id),
  CHECK(total_bytes IS NULL OR downloaded_bytes <= total_bytes)
);
CREATE TABLE installations (
  game_id TEXT PRIMARY KEY REFERENCES catalog_games(id),
  revision TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  files_json TEXT NOT NULL,
  installed_at TEXT NOT NULL
);
CREATE TABLE play_sessions (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  exit_code INTEGER
);
CREATE TABLE download_settings (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  concurrency INTEGER NOT NULL CHECK(concurrency BETWEEN 1 AND 5)
);
INSERT INTO download_settings VALUES (1,2);
)sql";

constexpr const char* kResumeStep = R"sql(
ALTER TABLE download_artifacts ADD COLUMN resolved_url TEXT;
ALTER TABLE download_artifacts ADD COLUMN last_modified_is_strong INTEGER NOT NULL DEFAULT 0 CHECK(last_modified_is_strong IN (0,1));
)sql";

constexpr const char* kEmulatorsStep = R"sql(
CREATE TABLE emulator_registrations (
  profile_id TEXT PRIMARY KEY,
  registration_json TEXT NOT NULL
);
ALTER TABLE play_sessions ADD COLUMN exit_signal INTEGER;
ALTER TABLE play_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'interrupted';
ALTER TABLE play_sessions ADD COLUMN log_path TEXT;
ALTER TABLE play_sessions ADD COLUMN error_json TEXT;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

// A configuration session has no game, which the first layout's NOT NULL
// forbids; SQLite cannot drop a column constraint, hence the rebuild.
constexpr const char* kSessionsWithoutGameStep = R"sql(
CREATE TABLE play_sessions_next (
  id TEXT PRIMARY KEY,
  game_id TEXT REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  exit_code INTEGER,
  exit_signal INTEGER,
  status TEXT NOT NULL DEFAULT 'interrupted',
  log_path TEXT,
  error_json TEXT,
  purpose TEXT NOT NULL DEFAULT 'game',
  CHECK((purpose = 'game' AND game_id IS NOT NULL) OR (purpose = 'configuration' AND game_id IS NULL))
);
INSERT INTO play_sessions_next(id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json)
SELECT id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json FROM play_sessions;
DROP TABLE play_sessions;
ALTER TABLE play_sessions_next RENAME TO play_sessions;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

constexpr const char* kQueueOrderStep = R"sql(
-- A ordem da fila é do usuário: "baixar primeiro", subir e descer a mudam.
-- Downloads que já existiam mantêm a ordem em que entraram na fila.
ALTER TABLE download_jobs ADD COLUMN queue_order INTEGER NOT NULL DEFAULT 0;
UPDATE download_jobs SET queue_order = (
  SELECT COUNT(*) FROM download_jobs AS earlier
  WHERE earlier.created_at < download_jobs.created_at OR (earlier.created_at = download_jobs.created_at AND earlier.id <= download_jobs.id)
);
)sql";

// Library pages count and order the games on indexes that carry every column
// the filters and orders read, so no page walks the stored JSON; the last
// played time of a game is found without reading every session.
// Library pages count and order the games on indexes that carry every column
// the filters and orders read, so no page walks the stored JSON; the last
// played time of a game is found without reading every session.
constexpr const char* kOldGameIndexes = R"sql(
DROP INDEX games_active_search;
DROP INDEX games_console_search;
)sql";
constexpr const char* kSessionIndex =
    "CREATE INDEX sessions_game_start ON play_sessions(game_id, purpose, started_at);";

struct MigrationStep {
  // The step runs on files whose version is at most this.
  std::uint32_t runs_up_to;
  // Run in order; unused parts are null.
  std::array<const char*, 3> sql;
  // The version written after the step, or 0 when the next step follows
  // before any version is recorded.
  std::uint32_t sets;
};

// Versions 1 and 2 were never written by a release, so steps A and B record no
// version of their own; files that carry one are still brought forward.
constexpr std::array<MigrationStep, 7> kMigrations = {{
    {0, {kCatalogStep}, 0},
    {1, {kQueueStep}, 0},
    {2, {kResumeStep}, 3},
    {3, {kEmulatorsStep}, 4},
    {4, {kSessionsWithoutGameStep}, 5},
    {5, {kQueueOrderStep}, 6},
    {6, {kOldGameIndexes, store_rows::kGameIndexes, kSessionIndex}, 7},
}};

Result<void> create_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  // Mode 0777 before the umask; an existing folder is fine.
  std::filesystem::create_directories(parent, error);
  if (error) return fail(errors::filesystem());
  return {};
}

Result<void> use_wal(sqlite::Connection& connection) {
  // The pragma answers with the mode as a row; stepping it to the end is what
  // applies it. When several openers meet on a new library, SQLite refuses the
  // losers' switch as busy without calling the busy handler, so the wait the
  // handler would have given is done here, within the same five seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto statement = TRY(connection.prepare("PRAGMA journal_mode=WAL"));
    auto switched = statement.run();
    if (switched || std::chrono::steady_clock::now() > give_up) return switched;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::uint32_t> read_user_version(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare("PRAGMA user_version"));
  if (!TRY(statement.step())) return fail(errors::database());
  return statement.integer<std::uint32_t>(0);
}

Result<void> set_user_version(sqlite::Connection& connection, std::uint32_t version) {
  return connection.execute("PRAGMA user_version = " + std::to_string(version));
}

// An index is no part of what a build reads, so a better one reaches a library
// without a new version, which would lock older builds out of it: a file whose
// page indexes predate this build's gets them rebuilt.
Result<void> refresh_game_indexes(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare(R"sql(
    SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='index' AND name='games_active_size')
      AND NOT EXISTS (SELECT 1 FROM pragma_index_info('games_active_size') WHERE name='has_source_url'))sql"));
  if (!TRY(statement.step())) return fail(errors::database());
  if (!TRY(statement.boolean(0))) return {};
  TRY(statement.reset());
  TRY(connection.execute(store_rows::kDropGameIndexes));
  return connection.execute(store_rows::kGameIndexes);
}

// Gives a catalog the stored state counts: their columns and the triggers
// that clear them on a file that lacks them, and the counts themselves when
// they are unknown. A file without the catalog is left as it is.
Result<void> keep_game_counts(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare(R"sql(
    SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name='catalog_meta'),
      EXISTS (SELECT 1 FROM pragma_table_info('catalog_meta') WHERE name='active_games'),
      EXISTS (SELECT 1 FROM sqlite_master WHERE type='trigger' AND name='game_counts_after_insert'))sql"));
  if (!TRY(statement.step())) return fail(errors::database());
  if (!TRY(statement.boolean(0))) return {};
  const bool has_columns = TRY(statement.boolean(1));
  const bool has_triggers = TRY(statement.boolean(2));
  TRY(statement.reset());
  if (!has_columns) TRY(connection.execute(store_rows::kGameCountColumns));
  if (!has_triggers) TRY(connection.execute(store_rows::kGameCountTriggers));
  auto unknown =
      TRY(connection.prepare("SELECT EXISTS (SELECT 1 FROM catalog_meta WHERE id=1 AND "
                             "(active_games IS NULL OR active_games_with_source IS NULL))"));
  if (!TRY(unknown.step())) return fail(errors::database());
  if (!TRY(unknown.boolean(0))) return {};
  TRY(unknown.reset());
  return connection.execute(store_rows::store_game_counts());
}

Result<void> migrate(sqlite::Connection& connection) {
  return sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Result<void> {
    const std::uint32_t found = TRY(read_user_version(connection));
    if (found > kSchemaVersion) return fail(database_version());
    for (const MigrationStep& step : kMigrations) {
      if (found > step.runs_up_to) continue;
      for (const char* part : step.sql)
        if (part != nullptr) TRY(connection.execute(part));
      if (step.sets != 0) TRY(set_user_version(connection, step.sets));
    }
    TRY(refresh_game_indexes(connection));
    return keep_game_counts(connection);
  });
}

}  // namespace

LauncherError database_version() {
  return LauncherError::make("DATABASE_VERSION",
                             "Esta biblioteca foi criada por uma versão mais nova do aplicativo.");
}

LauncherError game_not_found() {
  return LauncherError::make("GAME_NOT_FOUND", "Jogo não encontrado na biblioteca local.");
}

Result<CatalogStore> CatalogStore::open(std::filesystem::path path) {
  TRY(create_parent_folder(path));
  CatalogStore store(std::move(path));
  auto connection = TRY(store.connect());
  TRY(use_wal(connection));
  TRY(migrate(connection));
  return store;
}

Result<sqlite::Connection> CatalogStore::connect() const {
  auto connection = TRY(sqlite::Connection::open(
      path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  TRY(connection.set_busy_timeout(std::chrono::seconds(5)));
  TRY(connection.execute("PRAGMA foreign_keys = ON"));
  return connection;
}

}  // namespace launcher
