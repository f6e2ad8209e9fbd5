/*
 * Converts operating-system byte strings and paths to and from JSON. A byte string becomes
 * {"Unix":[...]} with one integer per byte and is read back only from that exact one-key shape; a
 * path travels as its native string.
 */
#include "records/os_string.hpp"

#include <cstdint>

namespace launcher {

json::Value os_string_to_json(std::string_view bytes) {
  json::Value array = json::Value::array();
  array.get_ref<json::Value::array_t&>().reserve(bytes.size());
  // Going through uint8_t makes bytes above 127 come out as 128 to 255, not negative numbers.
  for (char byte : bytes) array.push_back(static_cast<std::uint8_t>(byte));
  json::Value value = json::Value::object();
  value["Unix"] = std::move(array);
  return value;
}

Result<OsString> os_string_from_json(const json::Value& value) {
  // Size 1 refuses any extra key next to "Unix".
  if (!value.is_object() || value.size() != 1) return fail(errors::invalid_data());
  auto found = value.find("Unix");
  if (found == value.end() || !found->is_array()) return fail(errors::invalid_data());
  OsString bytes;
  bytes.reserve(found->size());
  for (const json::Value& item : *found) {
    // Each item must read as an integer that fits a byte; the first that does not ends the read
    // with its error.
    const std::uint8_t byte = TRY(json::as_integer<std::uint8_t>(item));
    bytes.push_back(static_cast<char>(byte));
  }
  return bytes;
}

json::Value path_to_json(const std::filesystem::path& path) {
  return json::Value(path.native());
}

Result<std::filesystem::path> path_from_json(const json::Value& value) {
  auto text = TRY(json::as_string(value));
  return std::filesystem::path(std::move(text));
}

}  // namespace launcher
