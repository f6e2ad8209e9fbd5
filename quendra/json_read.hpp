// The reading rules the updater's JSON records share, and the messages of
// their failures: "invalid type: null, expected a boolean", "missing field
// `pubkey`", "duplicate field `allowDowngrades`" and so on. A record reads from
// a JSON value that is already parsed, in which a key repeated literally has
// kept its last value (json::parse_keeping_last_repeat).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quendra/error.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace quendra {

template <class T>
using JsonResult = tl::expected<T, JsonError>;

namespace json_read {

// What the value is, as the messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& value);

tl::unexpected<JsonError> invalid_type(const json::Value& value, std::string_view expected);
tl::unexpected<JsonError> invalid_value(std::string_view unexpected, std::string_view expected);
tl::unexpected<JsonError> invalid_length(std::size_t length, std::string_view expected);
tl::unexpected<JsonError> missing_field(std::string_view field);
tl::unexpected<JsonError> duplicate_field(std::string_view field);
tl::unexpected<JsonError> unknown_variant(std::string_view name,
                                          std::initializer_list<std::string_view> expected);
tl::unexpected<JsonError> custom(std::string message);

JsonResult<bool> boolean(const json::Value& value);
JsonResult<std::string> string(const json::Value& value);
// `null` reads as none.
JsonResult<std::optional<std::string>> optional_string(const json::Value& value);
// A text that parses as an absolute address.
JsonResult<launcher::url::Url> address(const json::Value& value);

// The fields of a record whose keys may come in two spellings: finds the
// field a key names, and refuses a field given twice (under either spelling).
class FieldNames {
 public:
  struct Field {
    std::string_view name;
    std::string_view other_name;  // empty when the field has only one
  };
  explicit FieldNames(std::initializer_list<Field> fields) : fields_(fields), seen_(fields_.size(), false) {}

  // The index of the field `key` names, none for an unknown key, or the
  // duplicate-field error naming the field's first spelling.
  JsonResult<std::optional<std::size_t>> take(std::string_view key);
  bool seen(std::size_t index) const { return seen_[index]; }

 private:
  std::vector<Field> fields_;
  std::vector<bool> seen_;
};

}  // namespace json_read
}  // namespace quendra
