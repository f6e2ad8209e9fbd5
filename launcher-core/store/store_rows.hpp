// Helpers the store's source files share; not part of the store's interface.
#pragma once

#include <string>
#include <utility>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

namespace launcher::store_rows {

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
