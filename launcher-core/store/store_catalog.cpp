// The catalog's operations on the library database: applying a snapshot, the
// library page query, consoles, one game, favourites and the catalog state.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/search.hpp"
#include "store/store.hpp"
#include "store/store_rows.hpp"

namespace launcher {
namespace {

using sqlite::TransactionKind;

// ---- Row readers ----

Result<CatalogState> read_state(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare(R"sql(
    SELECT revision, synced_at,
      (SELECT COUNT(*) FROM catalog_games WHERE active=1),
      (SELECT COUNT(*) FROM catalog_games WHERE active=1 AND has_source_url=1)
    FROM catalog_meta WHERE id=1)sql"));
  if (!TRY(statement.step())) return fail(errors::database());
  CatalogState state;
  state.revision = TRY(statement.optional_text(0));
  state.synced_at = TRY(statement.optional_text(1));
  state.total = TRY(statement.integer<std::uint64_t>(2));
  state.with_source_url = TRY(statement.integer<std::uint64_t>(3));
  return state;
}

// Columns: metadata JSON, active.
Result<LibraryGame> read_record(const sqlite::Statement& row) {
  LibraryGame game;
  game.game = TRY(store_rows::json_column(row, 0, CatalogGame::from_json));
  // The stored JSON keeps what the server last said; the column knows whether
  // the game is still in the current catalog.
  game.game.active = TRY(row.boolean(1));
  return game;
}

// Columns: metadata JSON, active, favourite, installed, latest game-session start.
Result<LibraryGame> read_game(const sqlite::Statement& row) {
  LibraryGame game = TRY(read_record(row));
  game.favorite = TRY(row.boolean(2));
  game.installed = TRY(row.boolean(3));
  game.last_played_at = TRY(row.optional_text(4));
  return game;
}

// ---- Snapshot ----
//
// A new catalog revision usually changes a few games out of many, so only
// what differs is written: rows whose stored values are byte-identical to the
// snapshot's are left alone, and only active games the snapshot no longer
// lists are deactivated. The end state is the one a full rewrite would give.

Result<void> upsert_consoles(sqlite::Connection& connection, const std::vector<ConsoleDefinition>& consoles) {
  auto statement = TRY(connection.prepare(R"sql(
    INSERT INTO catalog_consoles(slug, family, definition_json) VALUES (?1, ?2, ?3)
    ON CONFLICT(slug) DO UPDATE SET family=excluded.family, definition_json=excluded.definition_json
    WHERE family IS NOT excluded.family OR definition_json IS NOT excluded.definition_json)sql"));
  for (const ConsoleDefinition& console : consoles) {
    const std::string definition = TRY(json::write(console.to_json()));
    TRY(statement.bind_all(console.slug, enum_text(console.family), definition));
    TRY(statement.run());
    TRY(statement.reset());
  }
  return {};
}

Result<void> upsert_games(sqlite::Connection& connection, const std::vector<CatalogGame>& games) {
  auto statement = TRY(connection.prepare(R"sql(
    INSERT INTO catalog_games(id, console_slug, search_key, reported_size_bytes, has_source_url, active,
                              metadata_json)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
    ON CONFLICT(id) DO UPDATE SET
      console_slug=excluded.console_slug, search_key=excluded.search_key,
      reported_size_bytes=excluded.reported_size_bytes, has_source_url=excluded.has_source_url,
      active=excluded.active, metadata_json=excluded.metadata_json
    WHERE console_slug IS NOT excluded.console_slug OR search_key IS NOT excluded.search_key
      OR reported_size_bytes IS NOT excluded.reported_size_bytes
      OR has_source_url IS NOT excluded.has_source_url OR active IS NOT excluded.active
      OR metadata_json IS NOT excluded.metadata_json)sql"));
  for (const CatalogGame& game : games) {
    const std::string metadata = TRY(json::write(game.to_json()));
    TRY(statement.bind_all(game.id, game.console_slug, game.search_key, game.reported_size_bytes,
                           game.has_source_url, game.active, metadata));
    TRY(statement.run());
    TRY(statement.reset());
  }
  return {};
}

// Games the snapshot no longer lists keep their rows, inactive, so the
// favourites, jobs, installations and sessions that name them stay valid.
Result<void> deactivate_unlisted(sqlite::Connection& connection, const std::vector<CatalogGame>& games) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(games.size());
  for (const CatalogGame& game : games) listed.insert(game.id);
  std::vector<std::string> unlisted;
  {
    auto active = TRY(connection.prepare("SELECT id FROM catalog_games WHERE active=1"));
    while (TRY(active.step())) {
      std::string id = TRY(active.text(0));
      if (!listed.contains(id)) unlisted.push_back(std::move(id));
    }
  }
  auto statement = TRY(connection.prepare("UPDATE catalog_games SET active=0 WHERE id=?1"));
  for (const std::string& id : unlisted) {
    TRY(statement.bind(1, id));
    TRY(statement.run());
    TRY(statement.reset());
  }
  return {};
}

// ---- Page query ----

// Shared by the count and the page so both see the same games.
constexpr std::string_view kFilterClause = R"sql(
  FROM catalog_games g
  JOIN catalog_consoles c ON c.slug=g.console_slug
  LEFT JOIN favorites f ON f.game_id=g.id
  LEFT JOIN installations i ON i.game_id=g.id
  LEFT JOIN (SELECT game_id, MAX(started_at) AS played_at FROM play_sessions
             WHERE purpose='game' GROUP BY game_id) p ON p.game_id=g.id
  WHERE (g.active=1 OR :favorites=1 OR i.game_id IS NOT NULL)
    AND (:favorites=0 OR f.favorite=1)
    AND g.search_key LIKE :search ESCAPE '!'
    AND (:console IS NULL OR g.console_slug=:console)
    AND (:family IS NULL OR c.family=:family)
    AND (:installed=0 OR i.game_id IS NOT NULL)
    AND (:installation IS NULL OR (:installation='installed') = (i.game_id IS NOT NULL))
    AND (:min_size IS NULL OR g.reported_size_bytes >= :min_size)
    AND (:max_size IS NULL OR g.reported_size_bytes < :max_size)
)sql";

// TOTAL sums in floating point, so unlike SUM it cannot fail with an integer
// overflow once the matching games pass 2^63 bytes together. Every stored size
// is a positive integer below 2^53, so each running sum below 2^53 is exact.
constexpr std::string_view kCountColumns = "SELECT COUNT(*), TOTAL(g.reported_size_bytes) ";

// The page is sorted and cut on the keys and the small per-game columns alone:
// carrying every row's JSON through the sort of a large catalog makes it spill
// to disk. The page's stored records are then read one by one, by id.
constexpr std::string_view kPageKeys =
    "SELECT g.id, COALESCE(f.favorite,0), i.game_id IS NOT NULL, p.played_at ";
constexpr std::string_view kRecordById = "SELECT metadata_json, active FROM catalog_games WHERE id=?1";

std::string_view order_by_terms(SortOrder order) {
  switch (order) {
    case SortOrder::name_asc:
      return "g.search_key ASC, g.id ASC";
    case SortOrder::name_desc:
      return "g.search_key DESC, g.id ASC";
    case SortOrder::size_desc:
      return "g.reported_size_bytes IS NULL, g.reported_size_bytes DESC, g.search_key ASC, g.id ASC";
    case SortOrder::size_asc:
      return "g.reported_size_bytes IS NULL, g.reported_size_bytes ASC, g.search_key ASC, g.id ASC";
    case SortOrder::console:
      return "json_extract(c.definition_json,'$.name') COLLATE NOCASE ASC, g.search_key ASC, g.id ASC";
    case SortOrder::recently_played:
      return "p.played_at IS NULL, p.played_at DESC, g.search_key ASC, g.id ASC";
    case SortOrder::recently_installed:
      return "i.installed_at IS NULL, i.installed_at DESC, g.search_key ASC, g.id ASC";
  }
  return "g.search_key ASC, g.id ASC";
}

Result<void> bind_filters(sqlite::Statement& statement, const CatalogQuery& query,
                          const std::string& pattern) {
  const SizeBounds bounds = query.size ? size_bounds(*query.size) : SizeBounds{};
  std::optional<std::string_view> family, installation;
  if (query.family) family = enum_text(*query.family);
  if (query.installation) installation = enum_text(*query.installation);
  TRY(statement.bind(":favorites", query.favorites_only.value_or(false)));
  TRY(statement.bind(":search", pattern));
  TRY(statement.bind(":console", query.console_slug));
  TRY(statement.bind(":family", family));
  TRY(statement.bind(":installed", query.installed_only.value_or(false)));
  TRY(statement.bind(":installation", installation));
  TRY(statement.bind(":min_size", bounds.lower));
  TRY(statement.bind(":max_size", bounds.upper));
  return {};
}

// The front end is JavaScript: a byte count above 2^53 - 1 would be rounded
// there, so the sum is held at that bound instead.
std::uint64_t saturated_byte_count(double sum) {
  constexpr double kUnsafe = 9'007'199'254'740'992.0;  // 2^53
  if (!(sum > 0)) return 0;
  if (sum >= kUnsafe) return kMaxSafeInteger;
  return static_cast<std::uint64_t>(sum);
}

struct PageCount {
  std::uint32_t total = 0;
  std::uint64_t total_bytes = 0;
};

Result<PageCount> count_matches(sqlite::Connection& connection, const CatalogQuery& query,
                                const std::string& pattern) {
  auto statement = TRY(connection.prepare(std::string(kCountColumns).append(kFilterClause)));
  TRY(bind_filters(statement, query, pattern));
  if (!TRY(statement.step())) return fail(errors::database());
  PageCount count;
  count.total = TRY(statement.integer<std::uint32_t>(0));
  count.total_bytes = saturated_byte_count(TRY(statement.real(1)));
  return count;
}

Result<std::vector<LibraryGame>> read_page(sqlite::Connection& connection, const CatalogQuery& query,
                                           const std::string& pattern) {
  std::string sql = std::string(kPageKeys);
  sql.append(kFilterClause)
      .append(" ORDER BY ")
      .append(order_by_terms(query.sort.value_or(SortOrder::name_asc)))
      .append(" LIMIT :limit OFFSET :offset");
  auto keys = TRY(connection.prepare(sql));
  TRY(bind_filters(keys, query, pattern));
  TRY(keys.bind(":limit", query.page_size));
  TRY(keys.bind(":offset", std::uint64_t{query.page - 1} * query.page_size));
  auto record = TRY(connection.prepare(kRecordById));
  std::vector<LibraryGame> items;
  while (TRY(keys.step())) {
    const std::string id = TRY(keys.text(0));
    TRY(record.bind(1, id));
    // The same read transaction as the keys, so the row is there.
    if (!TRY(record.step())) return fail(errors::database());
    LibraryGame game = TRY(read_record(record));
    game.favorite = TRY(keys.boolean(1));
    game.installed = TRY(keys.boolean(2));
    game.last_played_at = TRY(keys.optional_text(3));
    items.push_back(std::move(game));
    TRY(record.reset());
  }
  return items;
}

}  // namespace

Result<CatalogState> CatalogStore::state() const {
  auto connection = TRY(connect());
  return read_state(connection);
}

Result<CatalogState> CatalogStore::apply_snapshot(const CatalogSnapshot& snapshot,
                                                  std::string_view synced_at) const {
  TRY(snapshot.validate());
  auto connection = TRY(connect());
  // A large catalog touches every index page; with SQLite's small default
  // cache the upserts thrash and the write lock is held twice as long.
  TRY(connection.execute("PRAGMA cache_size=-65536"));
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<CatalogState> {
    TRY(upsert_consoles(connection, snapshot.consoles));
    TRY(deactivate_unlisted(connection, snapshot.games));
    TRY(upsert_games(connection, snapshot.games));
    {
      auto meta = TRY(connection.prepare("UPDATE catalog_meta SET revision=?1, synced_at=?2 WHERE id=1"));
      TRY(meta.bind_all(snapshot.revision, synced_at));
      TRY(meta.run());
    }
    return read_state(connection);
  });
}

Result<GamePage> CatalogStore::query_games(const CatalogQuery& query) const {
  TRY(query.validate());
  const std::string pattern = search::escape(query.query.value_or(""));
  auto connection = TRY(connect());
  // One read transaction, so the count and the page never see two catalogs.
  return sqlite::in_transaction(connection, TransactionKind::deferred, [&]() -> Result<GamePage> {
    const PageCount count = TRY(count_matches(connection, query, pattern));
    GamePage page;
    page.items = TRY(read_page(connection, query, pattern));
    page.total_bytes = count.total_bytes;
    page.total = count.total;
    page.page = query.page;
    page.page_size = query.page_size;
    return page;
  });
}

Result<std::vector<ConsoleSummary>> CatalogStore::list_consoles() const {
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare(R"sql(
    SELECT c.definition_json, COUNT(g.id), COALESCE(SUM(g.has_source_url),0)
    FROM catalog_consoles c
    LEFT JOIN catalog_games g ON g.console_slug=c.slug AND g.active=1
    GROUP BY c.slug ORDER BY c.slug)sql"));
  std::vector<ConsoleSummary> consoles;
  while (TRY(statement.step())) {
    ConsoleSummary summary;
    summary.console = TRY(store_rows::json_column(statement, 0, ConsoleDefinition::from_json));
    summary.total = TRY(statement.integer<std::uint64_t>(1));
    summary.with_source_url = TRY(statement.integer<std::uint64_t>(2));
    consoles.push_back(std::move(summary));
  }
  return consoles;
}

Result<LibraryGame> CatalogStore::get_game(std::string_view game_id) const {
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare(R"sql(
    SELECT g.metadata_json, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL,
      (SELECT MAX(started_at) FROM play_sessions WHERE game_id=g.id AND purpose='game')
    FROM catalog_games g
    LEFT JOIN favorites f ON f.game_id=g.id
    LEFT JOIN installations i ON i.game_id=g.id
    WHERE g.id=?1)sql"));
  TRY(statement.bind(1, game_id));
  if (!TRY(statement.step())) return fail(game_not_found());
  return read_game(statement);
}

Result<void> CatalogStore::set_favorite(std::string_view game_id, bool favorite) const {
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare(R"sql(
    INSERT INTO favorites(game_id,favorite) SELECT id,?2 FROM catalog_games WHERE id=?1
    ON CONFLICT(game_id) DO UPDATE SET favorite=excluded.favorite)sql"));
  TRY(statement.bind_all(game_id, favorite));
  TRY(statement.run());
  if (connection.changes() == 0) return fail(game_not_found());
  return {};
}

}  // namespace launcher
