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
