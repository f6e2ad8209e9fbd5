/*
 * Turns an UpdateState into the JSON record the update commands return: the phase as its enum
 * text, and null for each absent optional.
 */
#include "update/update_state.hpp"

#include "support/error_json.hpp"

namespace launcher {

json::Value update_release_to_json(const UpdateRelease& release) {
  json::Value value = json::Value::object();
  value["version"] = release.version;
  value["notes"] = json::from_optional(release.notes);
  return value;
}

json::Value update_state_to_json(const UpdateState& state) {
  json::Value value = json::Value::object();
  value["currentVersion"] = state.current_version;
  value["configured"] = state.configured;
  value["phase"] = enum_to_json(state.phase);
  // An absent release is written as null; the key is never left out.
  value["release"] = state.release ? update_release_to_json(*state.release) : json::Value(nullptr);
  value["downloadedBytes"] = state.downloaded_bytes;
  value["totalBytes"] = json::from_optional(state.total_bytes);
  // An error is written in the shared error form, otherwise null.
  value["error"] = state.error ? error_to_json(*state.error) : json::Value(nullptr);
  return value;
}

}  // namespace launcher
