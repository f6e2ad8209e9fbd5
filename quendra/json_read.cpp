/*
 * Builds the error values and small readers that record readers share. describe names a JSON value
 * for messages, and invalid_type, invalid_value and the other error builders wrap their text into
 * a JsonError through custom. boolean, string, optional_string and address check the value's type
 * before converting it. FieldNames records which of a record's fields each key names and which
 * were already taken.
 */
#include "quendra/json_read.hpp"

namespace quendra::json_read {

std::string describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::Value::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::Value::value_t::string:
      // Dumping keeps the surrounding quotes and escapes, so a string x reads as string "x". The
      // replace handler substitutes bytes that are not valid UTF-8 instead of letting dump throw.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

tl::unexpected<JsonError> invalid_type(const json::Value& value, std::string_view expected) {
  return custom("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

tl::unexpected<JsonError> invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

tl::unexpected<JsonError> invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

tl::unexpected<JsonError> missing_field(std::string_view field) {
  return custom("missing field `" + std::string(field) + "`");
}

tl::unexpected<JsonError> duplicate_field(std::string_view field) {
  return custom("duplicate field `" + std::string(field) + "`");
}

tl::unexpected<JsonError> unknown_variant(std::string_view name,
                                          std::initializer_list<std::string_view> expected) {
  // With name x and options a, b the loop builds "unknown variant `x`, expected one of `a`, `b`".
  // An empty list leaves the text ending in "expected one of ".
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  bool first = true;
  for (std::string_view option : expected) {
    message += (first ? "`" : ", `") + std::string(option) + "`";
    first = false;
  }
  return custom(std::move(message));
}

tl::unexpected<JsonError> custom(std::string message) {
  return tl::make_unexpected(JsonError{std::move(message)});
}

JsonResult<bool> boolean(const json::Value& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

JsonResult<std::string> string(const json::Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get_ref<const std::string&>();
}

JsonResult<std::optional<std::string>> optional_string(const json::Value& value) {
  // Only null stands for none; any other non-string fails with the same message as string.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::optional<std::string>(value.get_ref<const std::string&>());
}

JsonResult<launcher::url::Url> address(const json::Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  auto parsed = launcher::url::parse(value.get_ref<const std::string&>());
  // The message names the rejected text through describe, as in: invalid value: string "…",
  // expected an absolute http or https URL.
  if (!parsed) return invalid_value(describe(value), "an absolute http or https URL");
  return std::move(*parsed);
}

JsonResult<std::optional<std::size_t>> FieldNames::take(std::string_view key) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    // A key matches the first spelling, or the second when the field has one. The empty check
    // stops an empty key from matching a field that has a single spelling.
    if (key != field.name && (field.other_name.empty() || key != field.other_name)) continue;
    // seen_ is indexed like fields_, so a repeat under either spelling finds the flag set and is
    // reported by the field's first name.
    if (seen_[i]) return duplicate_field(field.name);
    seen_[i] = true;
    return std::optional<std::size_t>(i);
  }
  // An unknown key is not an error here; the caller decides whether to skip it or refuse it.
  return std::optional<std::size_t>();
}

}  // namespace quendra::json_read
