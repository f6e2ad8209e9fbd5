// One play or configuration session: the result of a launch, the payload of
// "session-changed", an entry of the play history, and the record the session
// supervisor receives and reports back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace launcher {

// What the emulator runs: a game, or its own settings without a game.
namespace session_purpose {
inline constexpr std::string_view game = "game";
inline constexpr std::string_view configuration = "configuration";
}  // namespace session_purpose

namespace session_status {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view exited = "exited";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view stopped_forcefully = "stoppedForcefully";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view interrupted = "interrupted";
}  // namespace session_status

struct Session {
  // A canonical lower-case version-4 UUID.
  std::string id;
  // Absent for a configuration session.
  std::optional<std::string> game_id;
  // Read and written as plain text: a reader does not hold it to the two
  // purposes above, nor `status` to the six words.
  std::string purpose;
  std::string profile_id;
  // RFC 3339 in UTC as session_time writes it.
  std::string started_at;
  std::optional<std::string> ended_at;
  // Exit code of an emulator that ended on its own (0 to 255).
  std::optional<std::int32_t> exit_code;
  // The signal that ended it (1 to 126).
  std::optional<std::int32_t> exit_signal;
  std::string status;
  // The session's log folder, logs/sessions/<id> under the data directory.
  std::optional<std::filesystem::path> log_path;
  std::optional<LauncherError> error;

  friend bool operator==(const Session&, const Session&) = default;
};

// "+00:00", never "Z", and only the fraction digits the value needs: none for
// whole seconds, else 3, 6 or 9. Text order is then time order.
std::string session_time(time::Instant instant);

// camelCase keys in field order, every optional written (null when absent).
// A log path that is not UTF-8 cannot be written: json::write refuses it.
json::Value session_to_json(const Session& session);
// An open record: any key order, unknown keys skipped, a repeated key refused
// (by the strict reader before this). `id`, `purpose`, `profileId`,
// `startedAt` and `status` are required; a missing optional reads as null.
Result<Session> session_from_json(const json::Value& value);

// What the session manager broadcasts; the user interface receives it as
// "session-changed". Written only, never read back.
struct SessionEnded {
  Session session;
};
struct SessionErrorEvent {
  LauncherError error;
};
using SessionEvent = std::variant<SessionEnded, SessionErrorEvent>;

// Internally tagged: {"type":"ended","session":{…}} or
// {"type":"error","error":{…}}.
json::Value session_event_to_json(const SessionEvent& event);

}  // namespace launcher
