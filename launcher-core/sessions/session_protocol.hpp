// The line protocol between the launcher and a session supervisor. The
// launcher writes to the supervisor's standard input and reads its standard
// output: one compact JSON value per line, at most 65,536 bytes with the line
// feed; lease request, Ready, launch request, then Spawned, and Finished or
// Error. To stop, the launcher writes the single byte "S"; the end of its
// input tells the supervisor the launcher is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "records/launch_command.hpp"
#include "sessions/line_reader.hpp"
#include "sessions/session.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime_wait.hpp"

namespace launcher {

// JSON and line feed together.
inline constexpr std::size_t kMaxProtocolLine = 65'536;
inline constexpr std::uint8_t kStopByte = 'S';

// Launcher to supervisor, first line (snake_case keys).
struct SupervisorLeaseRequest {
  std::filesystem::path database;
  // The game whose lock the supervisor takes; absent for a configuration.
  std::optional<std::string> game_id;
  std::string profile_id;

  friend bool operator==(const SupervisorLeaseRequest&, const SupervisorLeaseRequest&) = default;
};

// Launcher to supervisor, second line.
struct SupervisorRequest {
  LaunchCommand command;
  // As the launcher stored it: "running", no end time.
  Session session;
  // Must be the lease's.
  std::filesystem::path database;

  friend bool operator==(const SupervisorRequest&, const SupervisorRequest&) = default;
};

// Supervisor to launcher.
struct SupervisorReady {
  friend bool operator==(const SupervisorReady&, const SupervisorReady&) = default;
};
struct SupervisorSpawned {
  std::uint32_t pid = 0;
  friend bool operator==(const SupervisorSpawned&, const SupervisorSpawned&) = default;
};
struct SupervisorFinished {
  Session session;
  friend bool operator==(const SupervisorFinished&, const SupervisorFinished&) = default;
};
struct SupervisorFailed {
  LauncherError error;
  friend bool operator==(const SupervisorFailed&, const SupervisorFailed&) = default;
};
using SupervisorEvent =
    std::variant<SupervisorReady, SupervisorSpawned, SupervisorFinished, SupervisorFailed>;

// The conversation's operations. Their own namespace keeps protocol_error
// apart from the download client's error of the same name.
namespace supervisor {

// SESSION_SUPERVISOR: every broken conversation, whatever broke it.
LauncherError protocol_error();

// The JSON forms. Readers take open records (any key order, unknown keys
// skipped, a key twice refused by the strict reader). Ready is written as the
// string "Ready" and read from it or from {"Ready":null}; the other events are
// objects with exactly one key, the variant's name.
json::Value message_to_json(const SupervisorLeaseRequest& lease);
json::Value message_to_json(const SupervisorRequest& request);
json::Value message_to_json(const SupervisorEvent& event);
template <class Message>
Result<Message> message_from_json(const json::Value& value);
template <>
Result<SupervisorLeaseRequest> message_from_json(const json::Value& value);
template <>
Result<SupervisorRequest> message_from_json(const json::Value& value);
template <>
Result<SupervisorEvent> message_from_json(const json::Value& value);

// One compact JSON line and its line feed, in one complete write. A message
// that cannot be serialised (a path that is not UTF-8) is INVALID_DATA; a
// failed write FILESYSTEM_ERROR. Writers do not hold lines to the limit: the
// reader refuses an over-long one.
template <class Message>
Result<void> write_message(int fd, const Message& message);

// The stop request: the byte "S", alone, no line feed.
Result<void> write_stop_request(int fd);

// The supervisor's one read while its emulator runs: true when the byte is
// the stop request. End of input, a failed read or any other byte means the
// launcher is gone. Bytes the reader already holds are taken first, so a
// stop written right before the launcher closed its side still counts.
bool read_stop_request(LineReader& reader);

// A launch request the supervisor may act on: the session's purpose and game
// match the lease (a game with its id, or a configuration without one), the
// command and the session run the lease's profile, the database is the
// lease's, and the session id is a canonical UUID (it names the log folder).
// Anything else is the protocol error.
Result<void> check_request_against_lease(const SupervisorLeaseRequest& lease,
                                         const SupervisorRequest& request);

// One line decoded as `Message`; nothing at end of input on a line boundary.
// A line over the limit, a stream ending inside a line, an empty line, bad
// JSON, a second value or a value that does not fit the record are the
// protocol error; a failure of the stream FILESYSTEM_ERROR. With a deadline,
// a line not complete by then is the protocol error too.
template <class Message>
Result<std::optional<Message>> read_optional_message(LineReader& reader,
                                                     std::optional<rt::Deadline> deadline = {});

// As above where a message is required: end of input is the protocol error.
template <class Message>
Result<Message> read_message(LineReader& reader, std::optional<rt::Deadline> deadline = {});

}  // namespace supervisor
}  // namespace launcher
