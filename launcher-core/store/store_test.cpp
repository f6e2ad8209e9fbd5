/*
 * Tests how CatalogStore::open creates, migrates and refuses library files, and which broken rows
 * the schema itself rejects. Fixtures are built outside the store: write_fixture replays the
 * hand-written schema of versions 1 to 6 and fills in rows. raw_open, column_texts, dump and
 * schema_shape then read the file directly, so a result never rests on the store's own queries. A
 * migration is judged by comparing its schema_shape with a freshly created file's, and a refusal
 * by comparing dump before and after the open.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::TempDir;

// ---- Files as older builds left them ----
//
// The schema of each older version, written out here on its own so that a
// fixture is what that version wrote, not what today's migration code makes.

constexpr const char* kVersion1 = R"sql(
CREATE TABLE catalog_consoles (slug TEXT PRIMARY KEY, family TEXT NOT NULL, definition_json TEXT NOT NULL);
CREATE TABLE catalog_games (id TEXT PRIMARY KEY, console_slug TEXT NOT NULL REFERENCES catalog_consoles(slug),
  search_key TEXT NOT NULL, reported_size_bytes INTEGER, has_source_url INTEGER NOT NULL, active INTEGER NOT NULL,
  metadata_json TEXT NOT NULL);
CREATE INDEX games_console_search ON catalog_games(console_slug, search_key, id);
CREATE INDEX games_active_search ON catalog_games(active, search_key, id);
CREATE TABLE favorites (game_id TEXT PRIMARY KEY REFERENCES catalog_games(id),
  favorite INTEGER NOT NULL CHECK(favorite IN (0, 1)));
CREATE TABLE catalog_meta (id INTEGER PRIMARY KEY CHECK(id = 1), revision TEXT, synced_at TEXT);
INSERT INTO catalog_meta(id) VALUES (1);
)sql";

// Adds the download, installation, session and settings tables. The partial unique index allows
// only one job per game that is neither ready nor canceled, and the table CHECK requires
// error_json exactly when status is 'error'.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE download_jobs (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  manifest_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','downloading','paused','verifying','installing','ready','canceled','error')),
  error_json TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  CHECK((status = 'error' AND error_json IS NOT NULL) OR (status != 'error' AND error_json IS NULL)));
CREATE UNIQUE INDEX one_active_download_per_game ON download_jobs(game_id) WHERE status NOT IN ('ready','canceled');
CREATE TABLE download_artifacts (job_id TEXT NOT NULL REFERENCES download_jobs(id), id TEXT NOT NULL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(downloaded_bytes >= 0), total_bytes INTEGER CHECK(total_bytes > 0),
  etag TEXT, last_modified TEXT, sha256 TEXT, PRIMARY KEY(job_id,id),
  CHECK(total_bytes IS NULL OR downloaded_bytes <= total_bytes));
CREATE TABLE installations (game_id TEXT PRIMARY KEY REFERENCES catalog_games(id), revision TEXT NOT NULL,
  manifest_json TEXT NOT NULL, relative_path TEXT NOT NULL, files_json TEXT NOT NULL, installed_at TEXT NOT NULL);
CREATE TABLE play_sessions (id TEXT PRIMARY KEY, game_id TEXT NOT NULL REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, exit_code INTEGER);
CREATE TABLE download_settings (id INTEGER PRIMARY KEY CHECK(id = 1),
  concurrency INTEGER NOT NULL CHECK(concurrency BETWEEN 1 AND 5));
INSERT INTO download_settings VALUES (1,2);
)sql";

// Because resolved_url only appears here, artifact progress carries a resolved URL only for
// fixtures at version 3 or later.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE download_artifacts ADD COLUMN resolved_url TEXT;
ALTER TABLE download_artifacts ADD COLUMN last_modified_is_strong INTEGER NOT NULL DEFAULT 0 CHECK(last_modified_is_strong IN (0,1));
)sql";

// The unique index covers only sessions whose ended_at is NULL, so a game may have many ended
// sessions but at most one still running.
constexpr const char* kVersion4 = R"sql(
CREATE TABLE emulator_registrations (profile_id TEXT PRIMARY KEY, registration_json TEXT NOT NULL);
ALTER TABLE play_sessions ADD COLUMN exit_signal INTEGER;
ALTER TABLE play_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'interrupted';
ALTER TABLE play_sessions ADD COLUMN log_path TEXT;
ALTER TABLE play_sessions ADD COLUMN error_json TEXT;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

// ALTER TABLE cannot drop NOT NULL from game_id, so the table is rebuilt: create
// play_sessions_next, copy every old column, drop the old table, rename, then recreate the
// running-session index that was dropped with it. Copied rows take purpose 'game', which passes
// the new CHECK because every old row had a game.
constexpr const char* kVersion5 = R"sql(
CREATE TABLE play_sessions_next (id TEXT PRIMARY KEY, game_id TEXT REFERENCES catalog_games(id),
  profile_id TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, exit_code INTEGER, exit_signal INTEGER,
  status TEXT NOT NULL DEFAULT 'interrupted', log_path TEXT, error_json TEXT, purpose TEXT NOT NULL DEFAULT 'game',
  CHECK((purpose = 'game' AND game_id IS NOT NULL) OR (purpose = 'configuration' AND game_id IS NULL)));
INSERT INTO play_sessions_next(id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json)
SELECT id,game_id,profile_id,started_at,ended_at,exit_code,exit_signal,status,log_path,error_json FROM play_sessions;
DROP TABLE play_sessions;
ALTER TABLE play_sessions_next RENAME TO play_sessions;
CREATE UNIQUE INDEX one_running_session_per_game ON play_sessions(game_id) WHERE ended_at IS NULL;
)sql";

// Queue positions as version 6 numbered the jobs write_fixture adds.
constexpr const char* kVersion6 = R"sql(
ALTER TABLE download_jobs ADD COLUMN queue_order INTEGER NOT NULL DEFAULT 0;
UPDATE download_jobs SET queue_order = CASE id WHEN 'job-c' THEN 1 WHEN 'job-a' THEN 2 ELSE 3 END;
)sql";

// Read-write with create, so raw_open also makes the empty file that the version-0 refusal case
// starts from.
constexpr int kRawFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions that
// return void.
sqlite::Connection raw_open(const std::filesystem::path& file) {
  auto connection = sqlite::Connection::open(file.string(), kRawFlags);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// This overload hands the whole text to execute, which the fixtures need in order to run each
// multi-statement kVersion script in one call.
void exec(sqlite::Connection& db, const std::string& sql) {
  ASSERT_TRUE(db.execute(sql)) << sql;
}

// Prepares a single statement and binds the values in order to ?1, ?2 and so on. A number used
// twice, as ?5 in the job insert, takes one value.
template <class... T>
void exec(sqlite::Connection& db, const std::string& sql, const T&... values) {
  auto statement = db.prepare(sql);
  ASSERT_TRUE(statement) << sql;
  ASSERT_TRUE(statement->bind_all(values...)) << sql;
  ASSERT_TRUE(statement->run()) << sql;
}

// The first column of every row, read as text through quote().
std::vector<std::string> column_texts(sqlite::Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  // A query that cannot be prepared yields no rows, so the caller's comparison fails as well as
  // the expectation above.
  if (!statement) return out;
  while (statement->step().value_or(false)) out.push_back(statement->text(0).value_or("<not text>"));
  return out;
}

std::int64_t user_version(const std::filesystem::path& file) {
  auto db = raw_open(file);
  auto statement = db.prepare("PRAGMA user_version");
  EXPECT_TRUE(statement && statement->step().value_or(false));
  // -999 marks a version that could not be read; no test expects that value.
  return statement->int64(0).value_or(-999);
}

// Everything a migration could change: the version, every schema object and
// every row of every table.
std::string dump(const std::filesystem::path& file) {
  auto db = raw_open(file);
  std::string out = "version " + std::to_string(user_version(file)) + "\n";
  // quote(sql) prints NULL for objects SQLite makes on its own, such as a primary key's automatic
  // index, so those objects are listed too.
  for (const auto& line :
       column_texts(db, "SELECT type||' '||name||' '||quote(sql) FROM sqlite_master ORDER BY 1"))
    out += line + "\n";
  for (const auto& table :
       column_texts(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    // Builds one expression per table from its columns. For columns a and b it yields
    // quote("a")||'|'||quote("b"), so a row (1, 'x') prints as 1|'x'.
    const auto columns = column_texts(
        db,
        "SELECT group_concat('quote(\"'||name||'\")', '||''|''||') FROM pragma_table_info('" + table + "')");
    // Ordering by the expression sorts rows by their whole printed text, so two files holding the
    // same rows dump alike whatever their rowid order.
    for (const auto& row : column_texts(db, "SELECT " + columns.at(0) + " FROM \"" + table + "\" ORDER BY 1"))
      out += table + ": " + row + "\n";
  }
  return out;
}

// Every schema object's definition, ignoring layout and quoting, which differ
// between a file written in one go and one brought forward step by step.
std::vector<std::string> schema_shape(const std::filesystem::path& file) {
  auto db = raw_open(file);
  return column_texts(db, R"sql(
    SELECT type||' '||name||' '||tbl_name||' '||
      coalesce(replace(replace(replace(replace(sql,' ',''),char(10),''),'"',''),char(9),''),'')
    FROM sqlite_master ORDER BY type, name)sql");
}

std::string manifest_json(const std::string& game_id) {
  return testing::make_manifest(game_id).to_json_text().value();
}

// A file at `version` as that version's build left it, with rows in every
// table the version has.
void write_fixture(const std::filesystem::path& file, int version) {
  // The file is opened raw, so nothing the store does at open touches the fixture while it is
  // built.
  auto db = raw_open(file);
  const char* steps[] = {kVersion1, kVersion2, kVersion3, kVersion4, kVersion5};
  // Schemas are cumulative: version 3 runs kVersion1, kVersion2 and kVersion3. Version 6 is left
  // out here because its UPDATE numbers jobs, and the jobs only exist after the inserts below.
  for (int v = 1; v <= std::min(version, 5); ++v) exec(db, steps[v - 1]);

  const auto consoles = testing::all_consoles();
  exec(db, "INSERT INTO catalog_consoles VALUES (?1, 'nintendo', ?2)", std::string("snes"),
       json::write(consoles[2].to_json()).value());
  // Games 1 and 2 are active and game 3 is not, so every migrated file should report two active
  // games, both with has_source_url 1.
  for (int n = 1; n <= 3; ++n) {
    auto game = testing::make_game(testing::game_id(n), "Jogo " + std::to_string(n), "snes", 100 * n);
    game.active = n != 3;
    // The positional insert matches the version-1 column list. No later version adds a column to
    // catalog_games, so the same insert serves every fixture.
    exec(db, "INSERT INTO catalog_games VALUES (?1, 'snes', ?2, ?3, 1, ?4, ?5)", game.id, game.search_key,
         *game.reported_size_bytes, game.active, json::write(game.to_json()).value());
  }
  exec(db, "INSERT INTO favorites VALUES (?1, 1)", testing::game_id(1));
  exec(db, "UPDATE catalog_meta SET revision='r1', synced_at='2024-01-01T00:00:00+00:00'");
  // These tables only exist from version 2. Each download_jobs insert gives seven values, which
  // fits because queue_order is added afterwards by kVersion6.
  if (version >= 2) {
    // Two jobs share a creation time, so their queue order falls back to the id.
    struct Job {
      const char* id;
      int game;
      const char* status;
      const char* created_at;
    };
    // job-c has the earliest time and takes position 1. job-a and job-b tie and take 2 and 3 by
    // id, which is the numbering kVersion6 writes and the migration test checks.
    for (const Job& job : {Job{"job-b", 3, "queued", "2024-01-02T00:00:00+00:00"},
                           Job{"job-a", 2, "paused", "2024-01-02T00:00:00+00:00"},
                           Job{"job-c", 1, "ready", "2024-01-01T00:00:00.5+00:00"}}) {
      exec(db, "INSERT INTO download_jobs VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?5)", std::string(job.id),
           testing::game_id(job.game), manifest_json(testing::game_id(job.game)), std::string(job.status),
           std::string(job.created_at));
      exec(db, R"sql(
        INSERT INTO download_artifacts(job_id, id, downloaded_bytes, total_bytes) VALUES (?1, 'a1', 10, 1000))sql",
           std::string(job.id));
    }
    exec(db, R"sql(
      INSERT INTO installations VALUES (?1, 'rev', ?2, 'installations/x', '[]', '2024-01-03T00:00:00+00:00'))sql",
         testing::game_id(1), manifest_json(testing::game_id(1)));
    // s1 has ended and belongs to game 1, which gives game 1 its last_played_at. s2 is still
    // running for game 2, and the running-session index allows it as that game's only open
    // session.
    exec(db, R"sql(
      INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at, exit_code) VALUES
        ('s1', ?1, 'snes', '2024-02-01T00:00:00+00:00', '2024-02-01T01:00:00+00:00', 0),
        ('s2', ?2, 'snes', '2024-02-02T00:00:00+00:00', NULL, NULL))sql",
         testing::game_id(1), testing::game_id(2));
    // 4 differs from the default of 2 that kVersion2 inserts, so finding 4 after migration shows
    // the value was kept rather than reset.
    exec(db, "UPDATE download_settings SET concurrency=4");
  }
  if (version >= 3)
    exec(db, "UPDATE download_artifacts SET resolved_url='https://mirror/x', last_modified_is_strong=1");
  if (version >= 4) {
    // Version 4's columns get non-default values on s1, so the migration test can see them survive
    // the session rebuild of version 5.
    exec(db, R"sql(
      UPDATE play_sessions SET exit_signal=9, status='finished', log_path='logs/s1', error_json='null'
      WHERE id='s1')sql");
    exec(db, "INSERT INTO emulator_registrations VALUES ('snes', '{}')");
  }
  if (version >= 5)
    exec(db, R"sql(
      INSERT INTO play_sessions(id, game_id, profile_id, started_at, purpose) VALUES
        ('s3', NULL, 'snes', '2024-03-01T00:00:00+00:00', 'configuration'))sql");
  if (version >= 6) exec(db, kVersion6);
  exec(db, "PRAGMA user_version = " + std::to_string(version));
}

class StoreOpen : public ::testing::Test {
 protected:
  // Most tests open this path; some also create a fresh.sqlite beside it as a reference.
  std::filesystem::path file() const { return dir_.path() / "library.sqlite"; }
  TempDir dir_;
};

TEST_F(StoreOpen, CreatesANewFileAtTheCurrentVersion) {
  auto store = CatalogStore::open(file());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(user_version(file()), 7);
  auto db = raw_open(file());
  EXPECT_EQ(
      column_texts(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
      (std::vector<std::string>{"catalog_consoles", "catalog_games", "catalog_meta", "download_artifacts",
                                "download_jobs", "download_settings", "emulator_registrations", "favorites",
                                "installations", "play_sessions"}));
  EXPECT_EQ(
      column_texts(db, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
      (std::vector<std::string>{"games_active_search", "games_active_size", "games_console_search",
                                "one_active_download_per_game", "one_running_session_per_game",
                                "sessions_game_start"}));
  EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            (std::vector<std::string>{"game_counts_after_delete", "game_counts_after_insert",
                                      "game_counts_after_update"}));
  EXPECT_EQ(column_texts(db, "SELECT quote(id)||quote(revision)||quote(synced_at) FROM catalog_meta"),
            std::vector<std::string>{"1NULLNULL"});
  // A new library starts with stored counts of 0 rather than NULL.
  EXPECT_EQ(column_texts(db, "SELECT active_games||','||active_games_with_source FROM catalog_meta"),
            std::vector<std::string>{"0,0"});
  EXPECT_EQ(column_texts(db, "SELECT id||','||concurrency FROM download_settings"),
            std::vector<std::string>{"1,2"});
  EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // catalog_meta and download_settings are left out because creation writes one row in each.
  for (const char* table :
       {"catalog_consoles", "catalog_games", "favorites", "download_jobs", "download_artifacts",
        "installations", "play_sessions", "emulator_registrations"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_texts(db, std::string("SELECT CAST(COUNT(*) AS TEXT) FROM ") + table),
              std::vector<std::string>{"0"});
  }
  // Opening again changes nothing.
  const std::string before = dump(file());
  ASSERT_TRUE(CatalogStore::open(file()));
  EXPECT_EQ(dump(file()), before);
}

TEST_F(StoreOpen, CreatesTheMissingFolders) {
  const auto nested = dir_.path() / "a" / "b" / "library.sqlite";
  ASSERT_TRUE(CatalogStore::open(nested));
  EXPECT_TRUE(std::filesystem::is_regular_file(nested));
}

TEST_F(StoreOpen, FolderThatCannotBeMadeIsAFileSystemError) {
  // A regular file named plain sits where a folder is needed, so the store cannot create
  // plain/sub.
  std::ofstream(dir_.path() / "plain") << "x";
  auto store = CatalogStore::open(dir_.path() / "plain" / "sub" / "library.sqlite");
  EXPECT_EQ(store.error(), errors::filesystem());
}

TEST_F(StoreOpen, BringsEveryOlderVersionForward) {
  const auto fresh = dir_.path() / "fresh.sqlite";
  ASSERT_TRUE(CatalogStore::open(fresh));
  // The freshly created file sets the expected shape for every migrated one.
  const auto expected_shape = schema_shape(fresh);

  for (int version = 1; version <= 6; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const auto path = dir_.path() / ("v" + std::to_string(version) + ".sqlite");
    write_fixture(path, version);
    auto store = CatalogStore::open(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(user_version(path), 7);
    EXPECT_EQ(schema_shape(path), expected_shape);

    auto state = store->state();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->revision, "r1");
    // Game 3 is inactive in the fixture, so the total is 2; both active games have has_source_url
    // 1.
    EXPECT_EQ(state->total, 2u);
    EXPECT_EQ(state->with_source_url, 2u);
    {
      auto db = raw_open(path);
      // After open the counts are stored in the meta row, not left NULL for a later recount.
      EXPECT_EQ(column_texts(db, "SELECT active_games||','||active_games_with_source FROM catalog_meta"),
                std::vector<std::string>{"2,2"});
    }
    auto game = store->get_game(testing::game_id(1));
    ASSERT_TRUE(game) << game.error();
    EXPECT_TRUE(game->favorite);
    // Version 1 has no download, installation or session tables, so the remaining checks apply
    // only from version 2.
    if (version < 2) continue;

    // Installed comes from the fixture's installation row for game 1, and last_played_at comes
    // from the start of s1.
    EXPECT_TRUE(game->installed);
    EXPECT_EQ(game->last_played_at, "2024-02-01T00:00:00+00:00");
    EXPECT_EQ(store->download_concurrency().value(), 4);
    auto db = raw_open(path);
    // Numbered by creation time, equal times by id.
    EXPECT_EQ(column_texts(db, "SELECT id||'='||queue_order FROM download_jobs ORDER BY id"),
              (std::vector<std::string>{"job-a=2", "job-b=3", "job-c=1"}));
    auto jobs = store->download_jobs();
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 3u);
    // The store lists job-c before job-a, following the numbering checked above.
    EXPECT_EQ((*jobs)[0].id, "job-c");
    EXPECT_EQ((*jobs)[1].id, "job-a");
    // Sessions keep every value and count as game sessions.
    EXPECT_EQ(column_texts(db, R"sql(
                SELECT id||','||quote(exit_code)||','||quote(ended_at)||','||purpose
                FROM play_sessions WHERE game_id IS NOT NULL ORDER BY id)sql"),
              (std::vector<std::string>{"s1,0,'2024-02-01T01:00:00+00:00',game", "s2,NULL,NULL,game"}));
    auto progress = store->artifact_progress("job-a");
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->at(0).downloaded, 10u);
    EXPECT_EQ(progress->at(0).resolved_url.has_value(), version >= 3);
    if (version >= 4) {
      EXPECT_EQ(
          column_texts(db, "SELECT status||','||exit_signal||','||log_path FROM play_sessions WHERE id='s1'"),
          std::vector<std::string>{"finished,9,logs/s1"});
      EXPECT_EQ(column_texts(db, "SELECT profile_id FROM emulator_registrations"),
                std::vector<std::string>{"snes"});
    }
  }
}

// Each case leaves the file exactly as it was: version, schema and rows.
TEST_F(StoreOpen, RefusalsAndFailuresLeaveTheFileUntouched) {
  struct Case {
    std::string name;
    int fixture_version;  // 0: an empty file
    std::string extra_sql;
    std::string code;
  };
  // A user_version of 8 is above the current 7 and is refused as DATABASE_VERSION, while a
  // negative version is a plain database error.
  for (const auto& c : std::initializer_list<Case>{
           {"newer version", 6, "PRAGMA user_version = 8", "DATABASE_VERSION"},
           {"negative version", 3, "PRAGMA user_version = -1", "DATABASE_ERROR"},
           // Step E cannot create its table: D already ran in the same transaction.
           {"failure in the rebuild of sessions", 3, "CREATE TABLE play_sessions_next (x)", "DATABASE_ERROR"},
           // A, B and C already ran when D fails.
           {"failure after three steps", 0, "CREATE TABLE emulator_registrations (x)", "DATABASE_ERROR"},
       }) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / (c.name + ".sqlite");
    // With version 0 no fixture is written. raw_open then creates an empty file, and the extra_sql
    // creates emulator_registrations ahead of the version-4 step that also creates it.
    if (c.fixture_version > 0) write_fixture(path, c.fixture_version);
    {
      auto db = raw_open(path);
      exec(db, c.extra_sql);
    }
    const std::string before = dump(path);
    auto store = CatalogStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().code, c.code);
    // An unchanged dump shows that the steps that ran before the failing one left nothing behind.
    EXPECT_EQ(dump(path), before);
  }
  // journal_mode is not part of dump, and the refused newer file is still expected in WAL mode.
  auto db = raw_open(dir_.path() / "newer version.sqlite");
  EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The refusal message is compared word for word.
  EXPECT_EQ(database_version().message, "Esta biblioteca foi criada por uma versão mais nova do aplicativo.");
}

TEST_F(StoreOpen, CurrentVersionRunsNoMigration) {
  {
    auto db = raw_open(file());
    // The file claims version 7 but has none of the store's tables.
    exec(db, "CREATE TABLE only_this (x); PRAGMA user_version = 7");
  }
  const std::string before = dump(file());
  ASSERT_TRUE(CatalogStore::open(file()));
  // An unchanged dump means open wrote nothing to this file.
  EXPECT_EQ(dump(file()), before);
}

// A library whose page indexes an older build of the same version wrote gets
// this build's at open, and the catalog state then counts its games from the
// index without reading a row.
TEST_F(StoreOpen, OlderPageIndexesAreRebuiltAtOpen) {
  const auto fresh = dir_.path() / "fresh.sqlite";
  ASSERT_TRUE(CatalogStore::open(fresh));
  write_fixture(file(), 6);
  ASSERT_TRUE(CatalogStore::open(file()));
  {
    auto db = raw_open(file());
    // Recreates games_active_size the way an older build wrote it, without has_source_url.
    exec(db, "DROP INDEX games_active_size");
    exec(db, R"sql(CREATE INDEX games_active_size
                   ON catalog_games(active, reported_size_bytes, search_key, id, console_slug))sql");
  }
  auto store = CatalogStore::open(file());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(user_version(file()), 7);
  // A shape equal to the fresh file's means open rebuilt the index with the current columns.
  EXPECT_EQ(schema_shape(file()), schema_shape(fresh));
  auto state = store->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->total, 2u);
  EXPECT_EQ(state->with_source_url, 2u);
  auto db = raw_open(file());
  // This is the same query as kCountGames. Column 3 of EXPLAIN QUERY PLAN's output is the detail
  // text, and it must name a covering index search, meaning the count reads no table rows.
  auto plan = db.prepare(R"sql(EXPLAIN QUERY PLAN
    SELECT COUNT(*), COUNT(*) FILTER (WHERE has_source_url=1) FROM catalog_games WHERE active=1)sql");
  ASSERT_TRUE(plan && plan->step().value_or(false));
  EXPECT_EQ(plan->text(3).value_or(""),
            "SEARCH catalog_games USING COVERING INDEX games_active_size (active=?)");
}

// An older build of the same version kept no counts in the meta row: the
// columns and their triggers are added at open and the counts stored, once.
TEST_F(StoreOpen, StateCountsAreAddedToALibraryWithoutThem) {
  const auto fresh = dir_.path() / "fresh.sqlite";
  ASSERT_TRUE(CatalogStore::open(fresh));
  write_fixture(file(), 6);
  ASSERT_TRUE(CatalogStore::open(file()));
  {
    auto db = raw_open(file());
    // Removes the triggers and count columns as an older build's file lacks them. It also clears
    // game 2's source flag with no trigger in place, so the counts stored at open must come out as
    // 2,1.
    ASSERT_TRUE(db.execute(R"sql(
      DROP TRIGGER game_counts_after_insert; DROP TRIGGER game_counts_after_update;
      DROP TRIGGER game_counts_after_delete;
      ALTER TABLE catalog_meta DROP COLUMN active_games;
      ALTER TABLE catalog_meta DROP COLUMN active_games_with_source;
      UPDATE catalog_games SET has_source_url=0 WHERE id=')sql" +
                           testing::game_id(2) + "'"));
  }
  auto store = CatalogStore::open(file());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(user_version(file()), 7);
  EXPECT_EQ(schema_shape(file()), schema_shape(fresh));
  {
    auto db = raw_open(file());
    EXPECT_EQ(column_texts(db, "SELECT active_games||','||active_games_with_source FROM catalog_meta"),
              std::vector<std::string>{"2,1"});
  }
  auto state = store->state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->total, 2u);
  EXPECT_EQ(state->with_source_url, 1u);
  // A second open leaves the file as it is, so the columns and counts are added once.
  const std::string before = dump(file());
  ASSERT_TRUE(CatalogStore::open(file()));
  EXPECT_EQ(dump(file()), before);
}

TEST_F(StoreOpen, SimultaneousOpensMigrateOnce) {
  // Each result starts as a failure, so a thread that never assigned its result would still fail
  // the check below.
  std::vector<Result<CatalogStore>> results(6, fail(errors::database()));
  {
    // The jthreads join when this block ends, so every result is written before it is read.
    std::vector<std::jthread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = CatalogStore::open(file()); });
  }
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(user_version(file()), 7);
  auto db = raw_open(file());
  // A single settings row shows that the creation step ran once even though six opens raced.
  EXPECT_EQ(column_texts(db, "SELECT CAST(COUNT(*) AS TEXT) FROM download_settings"),
            std::vector<std::string>{"1"});
}

TEST_F(StoreOpen, SchemaRefusesBrokenRows) {
  auto store = CatalogStore::open(file());
  ASSERT_TRUE(store);
  // Game 1 exists, so each case below fails only for the broken row it writes.
  ASSERT_TRUE(
      store->apply_snapshot(testing::make_snapshot({testing::make_game(testing::game_id(1), "Jogo")}), "t"));
  const std::string game = testing::game_id(1);
  struct Case {
    std::string name, sql;
  };
  // In order, the cases break the game foreign key, the one-unfinished-job index, the status list,
  // the error_json CHECK in both directions, the 1 to 5 concurrency range and the single-row
  // settings CHECK.
  for (const auto& c : std::initializer_list<Case>{
           {"job of an unknown game", "INSERT INTO download_jobs VALUES ('j9', '" + testing::game_id(9) +
                                          "', '{}', 'queued', NULL, 't', 't', 1)"},
           {"second unfinished job",
            "INSERT INTO download_jobs VALUES ('j2', '" + game + "', '{}', 'paused', NULL, 't', 't', 2)"},
           {"unknown status",
            "INSERT INTO download_jobs VALUES ('j3', '" + game + "', '{}', 'done', NULL, 't', 't', 3)"},
           {"error text outside error", "UPDATE download_jobs SET error_json='{}' WHERE id='j1'"},
           {"error without text", "UPDATE download_jobs SET status='error' WHERE id='j1'"},
           {"concurrency above five", "UPDATE download_settings SET concurrency=6"},
           {"second settings row", "INSERT INTO download_settings VALUES (2, 2)"},
       }) {
    SCOPED_TRACE(c.name);
    auto db = store->connect();
    ASSERT_TRUE(db);
    // INSERT OR IGNORE puts job j1 in place on the first pass and does nothing on later passes, so
    // the cases that update j1 always find it. The eighth value fills queue_order.
    exec(*db, "INSERT OR IGNORE INTO download_jobs VALUES ('j1', '" + game +
                  "', '{}', 'queued', NULL, 't', 't', 1)");
    // Each case must be refused with a database error through the store's own connection.
    EXPECT_EQ(db->execute(c.sql).error(), errors::database());
  }
}

}  // namespace
}  // namespace launcher
