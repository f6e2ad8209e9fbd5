// Helpers the store's source files share; not part of the store's interface.
#pragma once

#include <string>
#include <utility>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

namespace launcher::store_rows {

// The indexes on the catalog's games that library pages walk. Kept here
// because a first import builds them once after writing every row. The size
// index also carries whether a game has a source, so the catalog state counts
// its games without reading a single row.
inline constexpr const char* kGameIndexes = R"sql(
CREATE INDEX games_active_search ON catalog_games(active, search_key, id, console_slug, reported_size_bytes);
CREATE INDEX games_active_size ON catalog_games(active, reported_size_bytes, search_key, id, console_slug, has_source_url);
CREATE INDEX games_console_search ON catalog_games(console_slug, active, search_key, id, reported_size_bytes);
)sql";
inline constexpr const char* kDropGameIndexes = R"sql(
DROP INDEX games_active_search;
DROP INDEX games_active_size;
DROP INDEX games_console_search;
)sql";

// The catalog state's two counts live in the meta row, so reading the state
// reads one row instead of every active game's index entry. They are written
// where the games change (a snapshot applied, a library opened); any other
// write to a game's active or source flag, an older build's included, clears
// them through the triggers, and a cleared count is counted again from the
// index. Columns and triggers are added at open, not by a version step: an
// older build of the same version still opens the file and never reads them.
inline constexpr const char* kGameCountColumns = R"sql(
ALTER TABLE catalog_meta ADD COLUMN active_games INTEGER;
ALTER TABLE catalog_meta ADD COLUMN active_games_with_source INTEGER;
)sql";
inline constexpr const char* kGameCountTriggers = R"sql(
CREATE TRIGGER game_counts_after_insert AFTER INSERT ON catalog_games WHEN NEW.active=1
BEGIN
  UPDATE catalog_meta SET active_games=NULL, active_games_with_source=NULL WHERE active_games IS NOT NULL;
END;
CREATE TRIGGER game_counts_after_update AFTER UPDATE OF active, has_source_url ON catalog_games
WHEN OLD.active IS NOT NEW.active OR (NEW.active=1 AND OLD.has_source_url IS NOT NEW.has_source_url)
BEGIN
  UPDATE catalog_meta SET active_games=NULL, active_games_with_source=NULL WHERE active_games IS NOT NULL;
END;
CREATE TRIGGER game_counts_after_delete AFTER DELETE ON catalog_games WHEN OLD.active=1
BEGIN
  UPDATE catalog_meta SET active_games=NULL, active_games_with_source=NULL WHERE active_games IS NOT NULL;
END;
)sql";
// Both counts in one walk of the active games' entries in games_active_size.
inline constexpr const char* kCountGames = R"sql(
SELECT COUNT(*) AS total, COUNT(*) FILTER (WHERE has_source_url=1) AS with_source_url
FROM catalog_games WHERE active=1)sql";
inline std::string store_game_counts() {
  return std::string(R"sql(
UPDATE catalog_meta SET active_games=counts.total, active_games_with_source=counts.with_source_url
FROM ()sql") +
         kCountGames + ") AS counts WHERE id=1";
}

// Reads column `column` as JSON text and turns it into a record with
// `from_json`. The column is part of a row the store wrote, so any failure,
// of the text or of the record, is DATABASE_ERROR rather than INVALID_DATA.
template <class FromJson>
auto json_column(const sqlite::Statement& statement, int column, FromJson&& from_json)
    -> Result<typename decltype(from_json(std::declval<const json::Value&>()))::value_type> {
  auto text = TRY(statement.text(column));
  auto value = json::parse_strict(text);
  if (!value) return fail(errors::database());
  auto record = from_json(*value);
  if (!record) return fail(errors::database());
  return std::move(*record);
}

// The store's own timestamps: UTC, "+00:00", a fraction only when non-zero.
// Their text order is their time order, which the queue relies on.
inline std::string now_text() {
  return time::format_rfc3339(time::Instant::now(), time::OffsetStyle::plus_zero);
}

}  // namespace launcher::store_rows
