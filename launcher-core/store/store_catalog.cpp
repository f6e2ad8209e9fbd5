// The catalog's operations on the library database: applying a snapshot, the
// library page query, consoles, one game, favourites and the catalog state.
#include <algorithm>
#include <optional>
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
    SELECT revision, synced_at, active_games, active_games_with_source FROM catalog_meta WHERE id=1)sql"));
  if (!TRY(statement.step())) return fail(errors::database());
  CatalogState state;
  state.revision = TRY(statement.optional_text(0));
  state.synced_at = TRY(statement.optional_text(1));
  const auto total = TRY(statement.optional_integer<std::uint64_t>(2));
  const auto with_source_url = TRY(statement.optional_integer<std::uint64_t>(3));
  if (total && with_source_url) {
    state.total = *total;
    state.with_source_url = *with_source_url;
    return state;
  }
  // Cleared by a write since the library was opened; a reader does not take
  // the write lock to store them again, the next open or snapshot does.
  auto counts = TRY(connection.prepare(store_rows::kCountGames));
  if (!TRY(counts.step())) return fail(errors::database());
  state.total = TRY(counts.integer<std::uint64_t>(0));
  state.with_source_url = TRY(counts.integer<std::uint64_t>(1));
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

// One game with its local state, in read_game's columns.
constexpr std::string_view kGameById = R"sql(
  SELECT g.metadata_json, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL,
    (SELECT MAX(started_at) FROM play_sessions WHERE game_id=g.id AND purpose='game')
  FROM catalog_games g
  LEFT JOIN favorites f ON f.game_id=g.id
  LEFT JOIN installations i ON i.game_id=g.id
  WHERE g.id=?1)sql";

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

// `owned`, when given, is `games` itself, whose games may go once written.
Result<void> upsert_games(sqlite::Connection& connection, const std::vector<CatalogGame>& games,
                          std::vector<CatalogGame>* owned) {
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
  for (std::size_t i = 0; i < games.size(); ++i) {
    const CatalogGame& game = games[i];
    const std::string metadata = TRY(json::write(game.to_json()));
    TRY(statement.bind_all(game.id, game.console_slug, game.search_key, game.reported_size_bytes,
                           game.has_source_url, game.active, metadata));
    TRY(statement.run());
    TRY(statement.reset());
    if (owned != nullptr) {
      const CatalogGame written = std::move((*owned)[i]);
    }
  }
  if (owned != nullptr) std::vector<CatalogGame>().swap(*owned);
  return {};
}

Result<bool> catalog_is_empty(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare("SELECT NOT EXISTS (SELECT 1 FROM catalog_games)"));
  if (!TRY(statement.step())) return fail(errors::database());
  return statement.boolean(0);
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
//
// A library page is read in three steps, each able to walk an index instead of
// every stored row: one count over the matching games, then the page's ids in
// order, then each listed game by id. Listable games are the active ones plus
// the installed ones that left the catalog (or the favourites alone), written
// as separate arms of a UNION ALL so each arm keeps its own index order and
// SQLite merges them. An order whose leading key splits the games into groups
// (sized games before unsized ones, played before never played, consoles by
// name) is read group by group, each group in an order an index gives. A page
// past the middle of its group is read from the group's far end in the
// reverse order, so the deepest page costs what the first one does.

struct OrderTerm {
  std::string_view column;  // a column of the key rows: id, k (search key), s (size) or x
  bool descending = false;
};

// One group of the order: the games meeting `condition`, in `terms` order.
// `join` brings in the group's own key, selected as column x.
struct Segment {
  // The rows the games are read from; `join` adds to them.
  std::string from = "catalog_games g";
  std::string join;
  std::string key = "NULL";
  std::string condition;
  std::vector<OrderTerm> terms;
  std::optional<std::string> slugs;  // JSON array bound to :slugs
};

const std::vector<OrderTerm> kByName = {{"k", false}, {"id", false}};

Segment ordered(std::vector<OrderTerm> terms, std::string condition = {}) {
  Segment segment;
  segment.condition = std::move(condition);
  segment.terms = std::move(terms);
  return segment;
}

// The games that have a time of their own, latest first: `from` and `join`
// bring in the time, selected as x.
Segment latest_first(std::string from, std::string join, std::string time) {
  Segment segment;
  segment.from = std::move(from);
  segment.join = std::move(join);
  segment.key = std::move(time);
  segment.terms = {{"x", true}, {"k", false}, {"id", false}};
  return segment;
}

// Conditions on g that every arm shares. Only the filters the query sets are
// written out, so SQLite never plans around a condition that is always true.
std::string filter_conditions(const CatalogQuery& query, const std::string& pattern) {
  const SizeBounds bounds = query.size ? size_bounds(*query.size) : SizeBounds{};
  std::string where;
  if (pattern != "%%") where += " AND g.search_key LIKE :search ESCAPE '!'";
  if (query.console_slug) where += " AND g.console_slug=:console";
  if (query.family)
    where += " AND g.console_slug IN (SELECT slug FROM catalog_consoles WHERE family=:family)";
  const bool installed =
      query.installed_only.value_or(false) || query.installation == InstallationFilter::installed;
  if (installed) where += " AND g.id IN (SELECT game_id FROM installations)";
  if (query.installation == InstallationFilter::available)
    where += " AND g.id NOT IN (SELECT game_id FROM installations)";
  if (bounds.lower) where += " AND g.reported_size_bytes >= :min_size";
  if (bounds.upper) where += " AND g.reported_size_bytes < :max_size";
  return where;
}

std::vector<std::string_view> listable_arms(const CatalogQuery& query) {
  if (query.favorites_only.value_or(false))
    return {"g.id IN (SELECT game_id FROM favorites WHERE favorite=1)"};
  return {"g.active=1", "g.active=0 AND g.id IN (SELECT game_id FROM installations)"};
}

// The key rows (id, k, s, x) of every listable game in `segment`.
std::string key_rows(const CatalogQuery& query, const std::string& filters, const Segment& segment) {
  std::string sql;
  for (std::string_view arm : listable_arms(query)) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql.append("SELECT g.id AS id, g.search_key AS k, g.reported_size_bytes AS s, ")
        .append(segment.key)
        .append(" AS x FROM ")
        .append(segment.from)
        .append(segment.join)
        .append(" WHERE ")
        .append(arm)
        .append(filters)
        .append(segment.condition);
  }
  return sql;
}

std::string order_by(const std::vector<OrderTerm>& terms, bool reversed) {
  std::string sql = " ORDER BY ";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) sql += ", ";
    sql.append(terms[i].column).append(terms[i].descending != reversed ? " DESC" : " ASC");
  }
  return sql;
}

Result<void> bind_filters(sqlite::Statement& statement, const CatalogQuery& query,
                          const std::string& pattern) {
  const SizeBounds bounds = query.size ? size_bounds(*query.size) : SizeBounds{};
  if (pattern != "%%") TRY(statement.bind(":search", pattern));
  if (query.console_slug) TRY(statement.bind(":console", *query.console_slug));
  if (query.family) TRY(statement.bind(":family", enum_text(*query.family)));
  if (bounds.lower) TRY(statement.bind(":min_size", *bounds.lower));
  if (bounds.upper) TRY(statement.bind(":max_size", *bounds.upper));
  return {};
}

Result<void> bind_segment(sqlite::Statement& statement, const Segment& segment) {
  if (segment.slugs) TRY(statement.bind(":slugs", *segment.slugs));
  return {};
}

// Consoles in the order of their display names, ignoring ASCII case; consoles
// whose names are equal that way form one group, ordered by name within it.
Result<std::vector<Segment>> console_segments(sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare(R"sql(
    SELECT json_group_array(slug), COUNT(*) FROM catalog_consoles
    GROUP BY json_extract(definition_json,'$.name') COLLATE NOCASE
    ORDER BY json_extract(definition_json,'$.name') COLLATE NOCASE)sql"));
  std::vector<Segment> segments;
  while (TRY(statement.step())) {
    // One console, the usual case, is a range of the console index; an IN
    // list would be probed for every game instead.
    const bool alone = TRY(statement.integer<std::uint32_t>(1)) == 1;
    Segment segment =
        ordered(kByName, alone ? " AND g.console_slug=(SELECT value FROM json_each(:slugs))"
                               : " AND g.console_slug IN (SELECT value FROM json_each(:slugs))");
    segment.slugs = TRY(statement.text(0));
    segments.push_back(std::move(segment));
  }
  return segments;
}

Result<std::vector<Segment>> order_segments(sqlite::Connection& connection, SortOrder order) {
  using Segments = std::vector<Segment>;
  switch (order) {
    case SortOrder::name_asc:
      return Segments{ordered(kByName)};
    case SortOrder::name_desc:
      return Segments{ordered({{"k", true}, {"id", false}})};
    case SortOrder::size_desc:
      // Descending, SQLite puts an absent size after every present one.
      return Segments{ordered({{"s", true}, {"k", false}, {"id", false}})};
    case SortOrder::size_asc:
      return Segments{
          ordered({{"s", false}, {"k", false}, {"id", false}}, " AND g.reported_size_bytes IS NOT NULL"),
          ordered(kByName, " AND g.reported_size_bytes IS NULL")};
    case SortOrder::console:
      return console_segments(connection);
    case SortOrder::recently_played:
      return Segments{latest_first("catalog_games g",
                                   " JOIN (SELECT game_id, MAX(started_at) AS played_at FROM play_sessions "
                                   "WHERE purpose='game' GROUP BY game_id) p ON p.game_id=g.id",
                                   "p.played_at"),
                      ordered(kByName,
                              " AND g.id NOT IN (SELECT game_id FROM play_sessions "
                              "WHERE purpose='game' AND game_id IS NOT NULL)")};
    case SortOrder::recently_installed:
      // Installed games are few next to the catalog, so they lead the join;
      // read from the catalog's side, every game would be looked up among the
      // installations.
      return Segments{
          latest_first("installations i CROSS JOIN catalog_games g", " ON g.id=i.game_id", "i.installed_at"),
          ordered(kByName, " AND g.id NOT IN (SELECT game_id FROM installations)")};
  }
  return Segments{ordered(kByName)};
}

// TOTAL sums in floating point, so unlike SUM it cannot fail with an integer
// overflow once the matching games pass 2^63 bytes together. Every stored size
// is a positive integer below 2^53, so each running sum below 2^53 is exact.
//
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

struct PageReader {
  sqlite::Connection& connection;
  const CatalogQuery& query;
  const std::string& pattern;
  std::string filters = filter_conditions(query, pattern);

  Result<PageCount> count_all() {
    auto statement = TRY(
        connection.prepare("SELECT COUNT(*), TOTAL(s) FROM (" + key_rows(query, filters, Segment{}) + ")"));
    TRY(bind_filters(statement, query, pattern));
    if (!TRY(statement.step())) return fail(errors::database());
    PageCount count;
    count.total = TRY(statement.integer<std::uint32_t>(0));
    count.total_bytes = saturated_byte_count(TRY(statement.real(1)));
    return count;
  }

  Result<std::uint64_t> count(const Segment& segment) {
    auto statement =
        TRY(connection.prepare("SELECT COUNT(*) FROM (" + key_rows(query, filters, segment) + ")"));
    TRY(bind_filters(statement, query, pattern));
    TRY(bind_segment(statement, segment));
    if (!TRY(statement.step())) return fail(errors::database());
    return statement.integer<std::uint64_t>(0);
  }

  Result<std::vector<std::string>> ids(const Segment& segment, bool reversed, std::uint64_t limit,
                                       std::uint64_t offset) {
    auto statement =
        TRY(connection.prepare(key_rows(query, filters, segment) + order_by(segment.terms, reversed) +
                               " LIMIT :limit OFFSET :offset"));
    TRY(bind_filters(statement, query, pattern));
    TRY(bind_segment(statement, segment));
    TRY(statement.bind(":limit", limit));
    TRY(statement.bind(":offset", offset));
    std::vector<std::string> ids;
    while (TRY(statement.step())) ids.push_back(TRY(statement.text(0)));
    if (reversed) std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // The ids of the page, group by group. A group is counted only when the page
  // starts past its beginning; the last group's size is what the others leave.
  Result<std::vector<std::string>> page_ids(std::uint64_t total) {
    const auto segments = TRY(order_segments(connection, query.sort.value_or(SortOrder::name_asc)));
    std::uint64_t offset = std::uint64_t{query.page - 1} * query.page_size;
    std::uint64_t wanted = query.page_size;
    std::uint64_t left = total;  // games in this group and the ones after it
    std::vector<std::string> page;
    for (std::size_t i = 0; i < segments.size() && wanted > 0 && left > 0; ++i) {
      const Segment& segment = segments[i];
      std::optional<std::uint64_t> size;
      if (i + 1 == segments.size())
        size = left;
      else if (offset > 0)
        size = TRY(count(segment));
      if (size && offset >= *size) {
        offset -= *size;
        left -= *size;
        continue;
      }
      std::vector<std::string> ids;
      if (size && offset > *size / 2) {
        const std::uint64_t take = std::min(wanted, *size - offset);
        ids = TRY(this->ids(segment, true, take, *size - offset - take));
      } else {
        ids = TRY(this->ids(segment, false, wanted, offset));
      }
      // Read from its start, a group that gave less than was asked for is
      // exhausted, so its size is what it gave.
      left -= std::min(left, size.value_or(offset + ids.size()));
      wanted -= std::min<std::uint64_t>(wanted, ids.size());
      offset = 0;
      for (auto& id : ids) page.push_back(std::move(id));
    }
    return page;
  }
};

}  // namespace

Result<CatalogState> CatalogStore::state() const {
  auto connection = TRY(connect());
  return read_state(connection);
}

// The page cache of a snapshot's transaction. It is held beside every record
// of the snapshot, so it is no larger than what keeps the write lock short.
constexpr int kApplyCacheKiB = 8 * 1024;

Result<CatalogState> CatalogStore::apply_snapshot(const CatalogSnapshot& snapshot,
                                                  std::string_view synced_at) const {
  return apply(snapshot, synced_at, nullptr);
}

Result<CatalogState> CatalogStore::apply_snapshot(CatalogSnapshot&& snapshot,
                                                  std::string_view synced_at) const {
  return apply(snapshot, synced_at, &snapshot.games);
}

Result<CatalogState> CatalogStore::apply(const CatalogSnapshot& snapshot, std::string_view synced_at,
                                         std::vector<CatalogGame>* owned_games) const {
  TRY(snapshot.validate());
  auto connection = TRY(connect());
  // A large catalog touches every index page; with SQLite's small default
  // cache the upserts thrash and the write lock is held twice as long.
  TRY(connection.execute("PRAGMA cache_size=" + std::to_string(-kApplyCacheKiB)));
  return sqlite::in_transaction(connection, TransactionKind::immediate, [&]() -> Result<CatalogState> {
    TRY(upsert_consoles(connection, snapshot.consoles));
    // Into an empty table, building the page indexes once from the written
    // rows is several times cheaper than keeping them ordered row by row; and
    // no game is there to deactivate.
    const bool first_import = TRY(catalog_is_empty(connection));
    if (!first_import) TRY(deactivate_unlisted(connection, snapshot.games));
    if (first_import) TRY(connection.execute(store_rows::kDropGameIndexes));
    TRY(upsert_games(connection, snapshot.games, owned_games));
    if (first_import) TRY(connection.execute(store_rows::kGameIndexes));
    {
      auto meta = TRY(connection.prepare("UPDATE catalog_meta SET revision=?1, synced_at=?2 WHERE id=1"));
      TRY(meta.bind_all(snapshot.revision, synced_at));
      TRY(meta.run());
    }
    TRY(connection.execute(store_rows::store_game_counts()));
    return read_state(connection);
  });
}

Result<GamePage> CatalogStore::query_games(const CatalogQuery& query) const {
  TRY(query.validate());
  const std::string pattern = search::escape(query.query.value_or(""));
  auto connection = TRY(connect());
  // One read transaction, so the count and the page never see two catalogs.
  return sqlite::in_transaction(connection, TransactionKind::deferred, [&]() -> Result<GamePage> {
    PageReader reader{connection, query, pattern};
    const PageCount count = TRY(reader.count_all());
    GamePage page;
    auto game = TRY(connection.prepare(kGameById));
    for (const std::string& id : TRY(reader.page_ids(count.total))) {
      TRY(game.bind(1, id));
      // The same read transaction as the ids, so the row is there.
      if (!TRY(game.step())) return fail(errors::database());
      page.items.push_back(TRY(read_game(game)));
      TRY(game.reset());
    }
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
  auto statement = TRY(connection.prepare(kGameById));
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
