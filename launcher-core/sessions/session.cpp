/*
 * Converts Session records and session events to JSON values and back, and formats session times.
 * Writing puts every key in field order and writes null for absent optionals. Reading goes through
 * an ObjectReader that requires the plain string fields and stops at the first field that fails.
 */
#include "sessions/session.hpp"

#include "records/os_string.hpp"
#include "support/error_json.hpp"

namespace launcher {
namespace {

// Lets each optional field pass through json::from_optional with its type deduced, giving either
// the value or null.
template <class T>
json::Value optional_to_json(const std::optional<T>& value) {
  return json::from_optional(value);
}

}  // namespace

std::string session_time(time::Instant instant) {
  return time::format_rfc3339(instant, time::OffsetStyle::plus_zero);
}

json::Value session_to_json(const Session& session) {
  json::Value value = json::Value::object();
  value["id"] = session.id;
  value["gameId"] = optional_to_json(session.game_id);
  value["purpose"] = session.purpose;
  value["profileId"] = session.profile_id;
  value["startedAt"] = session.started_at;
  value["endedAt"] = optional_to_json(session.ended_at);
  value["exitCode"] = optional_to_json(session.exit_code);
  value["exitSignal"] = optional_to_json(session.exit_signal);
  value["status"] = session.status;
  // The log path and the error use their own converters and are written as null when absent.
  value["logPath"] = session.log_path ? path_to_json(*session.log_path) : json::Value(nullptr);
  value["error"] = session.error ? error_to_json(*session.error) : json::Value(nullptr);
  return value;
}

Result<Session> session_from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  Session session;
  // Each TRY returns the first failing field's error at once, so no partly read Session is
  // returned.
  session.id = TRY(reader.string("id"));
  session.game_id = TRY(reader.optional_string("gameId"));
  session.purpose = TRY(reader.string("purpose"));
  session.profile_id = TRY(reader.string("profileId"));
  session.started_at = TRY(reader.string("startedAt"));
  session.ended_at = TRY(reader.optional_string("endedAt"));
  session.exit_code = TRY(reader.optional_integer<std::int32_t>("exitCode"));
  session.exit_signal = TRY(reader.optional_integer<std::int32_t>("exitSignal"));
  session.status = TRY(reader.string("status"));
  // A missing or null logPath leaves log_path empty; any other value must read as a path, or the
  // whole record fails.
  if (const json::Value* log_path = reader.find("logPath"); log_path != nullptr && !log_path->is_null())
    session.log_path = TRY(path_from_json(*log_path));
  // A present error key, null included, goes to optional_error_from_json, which decides what it
  // yields; a missing key leaves error empty.
  if (const json::Value* error = reader.find("error"); error != nullptr)
    session.error = TRY(optional_error_from_json(*error));
  return session;
}

json::Value session_event_to_json(const SessionEvent& event) {
  json::Value value = json::Value::object();
  // SessionEvent has just these two alternatives, so anything that is not SessionEnded is read as
  // SessionErrorEvent.
  if (const auto* ended = std::get_if<SessionEnded>(&event)) {
    value["type"] = "ended";
    value["session"] = session_to_json(ended->session);
  } else {
    value["type"] = "error";
    value["error"] = error_to_json(std::get<SessionErrorEvent>(event).error);
  }
  return value;
}

}  // namespace launcher
