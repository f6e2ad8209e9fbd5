/*
 * Converts LauncherError to and from JSON. Writing always yields a two-key object, while reading
 * accepts that object or a two-string array.
 */
#include "support/error_json.hpp"

namespace launcher {

json::Value error_to_json(const LauncherError& error) {
  json::Value value = json::Value::object();
  value["code"] = error.code;
  value["message"] = error.message;
  return value;
}

std::string error_to_json_text(const LauncherError& error) {
  // Writes compactly (indent -1) and keeps non-ASCII as raw UTF-8 rather than escaping it. The
  // replace handler substitutes invalid UTF-8 instead of letting dump throw.
  return error_to_json(error).dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

Result<LauncherError> error_from_json(const json::Value& value) {
  if (value.is_array()) {
    // The array form needs exactly two elements, code first and then message.
    if (value.size() != 2) return fail(errors::invalid_data());
    auto code = TRY(json::as_string(value[0]));
    auto message = TRY(json::as_string(value[1]));
    return LauncherError{std::move(code), std::move(message)};
  }
  // An open record: keys other than these two are ignored.
  auto reader = TRY(json::ObjectReader::open(value));
  auto code = TRY(reader.string("code"));
  auto message = TRY(reader.string("message"));
  return LauncherError{std::move(code), std::move(message)};
}

Result<std::optional<LauncherError>> optional_error_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<LauncherError>{};
  auto error = TRY(error_from_json(value));
  return std::optional<LauncherError>(std::move(error));
}

}  // namespace launcher
