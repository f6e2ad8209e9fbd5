/*
 * Encodes and decodes the messages between the launcher and the supervisor as JSON and moves them
 * over file descriptors, one line at a time. Writers turn a message into a compact value with
 * message_to_json and send it with its line feed in a single write_all. Readers take one line
 * through LineReader, check its length and terminator, parse it strictly and map it into the
 * record with message_from_json. Every decoding or framing failure becomes protocol_error, while a
 * failure of the stream stays FILESYSTEM_ERROR. The templates are defined here and instantiated at
 * the end for the three message types.
 */
#include "sessions/session_protocol.hpp"

#include "records/os_string.hpp"
#include "support/error_json.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace launcher::supervisor {
namespace {

// The variant names, case-sensitive, in the order of SupervisorEvent.
constexpr const char* kReady = "Ready";
constexpr const char* kSpawned = "Spawned";
constexpr const char* kFinished = "Finished";
constexpr const char* kError = "Error";

// Wraps a body as a one-key object named by the variant; tagged(kSpawned, {"pid":4242}) gives
// {"Spawned":{"pid":4242}}.
json::Value tagged(const char* name, json::Value body) {
  json::Value value = json::Value::object();
  value[name] = std::move(body);
  return value;
}

// Decodes the body under an event's single key. Ready is checked before the object reader opens
// because its body must be JSON null, which is not an object, so {"Ready":{}} is refused. Any name
// other than the four exact variant names, such as "spawned", is INVALID_DATA, which the caller
// turns into the protocol error.
Result<SupervisorEvent> event_body_from_json(const std::string& name, const json::Value& body) {
  if (name == kReady) {
    if (!body.is_null()) return fail(errors::invalid_data());
    return SupervisorEvent(SupervisorReady{});
  }
  auto reader = TRY(json::ObjectReader::open(body));
  // The integer reader takes the pid as an exact uint32: the tests expect 4294967295 to be kept
  // and -1, 4294967296 and 12.0 to be refused.
  if (name == kSpawned) return SupervisorEvent(SupervisorSpawned{TRY(reader.integer<std::uint32_t>("pid"))});
  if (name == kFinished) {
    const json::Value* session = TRY(reader.required("session"));
    return SupervisorEvent(SupervisorFinished{TRY(session_from_json(*session))});
  }
  if (name == kError) {
    const json::Value* error = TRY(reader.required("error"));
    return SupervisorEvent(SupervisorFailed{TRY(error_from_json(*error))});
  }
  return fail(errors::invalid_data());
}

// Whatever the decoder or the record found wrong, the peer broke the
// conversation; its own description is dropped.
template <class T>
Result<T> as_protocol(Result<T>&& decoded) {
  if (!decoded) return fail(protocol_error());
  return std::move(*decoded);
}

}  // namespace

LauncherError protocol_error() {
  return LauncherError::make("SESSION_SUPERVISOR",
                             "A comunicação com o supervisor da sessão foi interrompida.");
}

json::Value message_to_json(const SupervisorLeaseRequest& lease) {
  json::Value value = json::Value::object();
  value["database"] = path_to_json(lease.database);
  value["game_id"] = json::from_optional(lease.game_id);
  value["profile_id"] = lease.profile_id;
  return value;
}

json::Value message_to_json(const SupervisorRequest& request) {
  json::Value value = json::Value::object();
  value["command"] = launch_command_to_json(request.command);
  value["session"] = session_to_json(request.session);
  value["database"] = path_to_json(request.database);
  return value;
}

json::Value message_to_json(const SupervisorEvent& event) {
  // Ready carries no body, so it is written as the bare string and not as a tagged object.
  if (std::holds_alternative<SupervisorReady>(event)) return json::Value(kReady);
  if (const auto* spawned = std::get_if<SupervisorSpawned>(&event)) {
    json::Value body = json::Value::object();
    body["pid"] = spawned->pid;
    return tagged(kSpawned, std::move(body));
  }
  if (const auto* finished = std::get_if<SupervisorFinished>(&event)) {
    json::Value body = json::Value::object();
    body["session"] = session_to_json(finished->session);
    return tagged(kFinished, std::move(body));
  }
  // The three checks above leave SupervisorFailed as the only alternative, so std::get here does
  // not throw.
  json::Value body = json::Value::object();
  body["error"] = error_to_json(std::get<SupervisorFailed>(event).error);
  return tagged(kError, std::move(body));
}

template <>
Result<SupervisorLeaseRequest> message_from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  SupervisorLeaseRequest lease;
  // A missing key fails at required before path_from_json runs, so a lease without a database is
  // refused; game_id may be absent or null, and both read as no game.
  lease.database = TRY(path_from_json(*TRY(reader.required("database"))));
  lease.game_id = TRY(reader.optional_string("game_id"));
  lease.profile_id = TRY(reader.string("profile_id"));
  return lease;
}

template <>
Result<SupervisorRequest> message_from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  SupervisorRequest request;
  request.command = TRY(launch_command_from_json(*TRY(reader.required("command"))));
  request.session = TRY(session_from_json(*TRY(reader.required("session"))));
  request.database = TRY(path_from_json(*TRY(reader.required("database"))));
  return request;
}

template <>
Result<SupervisorEvent> message_from_json(const json::Value& value) {
  if (value.is_string()) {
    // Only the exact string "Ready" stands on its own as an event; the strings "Spawned" or
    // "ready" are refused.
    if (value.get_ref<const std::string&>() != kReady) return fail(errors::invalid_data());
    return SupervisorEvent(SupervisorReady{});
  }
  // Exactly one key is allowed, so {} and {"Ready":null,"Spawned":{...}} fail here before any name
  // is looked at.
  if (!value.is_object() || value.size() != 1) return fail(errors::invalid_data());
  const auto& [name, body] = *value.get_ref<const json::Value::object_t&>().begin();
  return event_body_from_json(name, body);
}

template <class Message>
Result<void> write_message(int fd, const Message& message) {
  std::string line;
  line.reserve(128);
  line += TRY(json::write(message_to_json(message)));
  // The line feed goes into the same buffer, so one write_all sends the whole line and a reader
  // never sees the JSON without its terminator.
  line.push_back('\n');
  if (!fs::write_all(fd, line)) return fail(errors::filesystem());
  return {};
}

Result<void> write_stop_request(int fd) {
  const char byte = static_cast<char>(kStopByte);
  if (!fs::write_all(fd, std::string_view(&byte, 1))) return fail(errors::filesystem());
  return {};
}

bool read_stop_request(LineReader& reader) {
  auto byte = reader.read_byte();
  // read_byte gives a failure, no byte at end of input, or the byte itself. Only the third case,
  // holding 'S', is a stop, so "SS" stops while "s", "\n" and "" do not.
  return byte && *byte && **byte == kStopByte;
}

Result<void> check_request_against_lease(const SupervisorLeaseRequest& lease,
                                         const SupervisorRequest& request) {
  const Session& session = request.session;
  // With a game lease, the session must be a game with that same id. With a configuration lease
  // (no game_id), it must be a configuration that carries no game id. A game request under a
  // configuration lease fails either way.
  const bool purpose_fits = lease.game_id
                                ? session.purpose == session_purpose::game && session.game_id == lease.game_id
                                : session.purpose == session_purpose::configuration && !session.game_id;
  const bool profile_fits =
      request.command.profile_id == lease.profile_id && session.profile_id == lease.profile_id;
  // The session id must parse as a UUID because it names the log folder; an id like "../../etc" is
  // refused.
  if (!purpose_fits || !profile_fits || request.database != lease.database || !uuid::parse(session.id))
    return fail(protocol_error());
  return {};
}

template <class Message>
Result<std::optional<Message>> read_optional_message(LineReader& reader,
                                                     std::optional<rt::Deadline> deadline) {
  // Asks for one byte more than the limit. A 65,536-byte line with its line feed fits, while a
  // 65,537-byte one is read far enough to be seen as too long.
  auto read = reader.read_line(kMaxProtocolLine + 1, deadline);
  if (!read) return fail(errors::filesystem());
  if (!*read) return fail(protocol_error());  // the deadline came first
  const std::string& line = **read;
  // An empty result means end of input before any byte of a new line, which is the optional case.
  // A blank line arrives as "\n", so it is not taken for end of input and is refused further on.
  if (line.empty()) return std::optional<Message>{};
  // A line without a final line feed means the stream ended in the middle of a line.
  if (line.size() > kMaxProtocolLine || line.back() != '\n') return fail(protocol_error());
  // The line feed is white space after the value, which the strict reader allows.
  auto value = TRY(as_protocol(json::parse_strict(line)));
  auto message = TRY(as_protocol(message_from_json<Message>(value)));
  return std::optional<Message>(std::move(message));
}

template <class Message>
Result<Message> read_message(LineReader& reader, std::optional<rt::Deadline> deadline) {
  auto message = TRY(read_optional_message<Message>(reader, deadline));
  // End of input where a message is required is a broken conversation, not an empty result.
  if (!message) return fail(protocol_error());
  return std::move(*message);
}

// These explicit instantiations let other files link to the templates defined here; a new message
// type needs its own lines.
template Result<void> write_message(int, const SupervisorLeaseRequest&);
template Result<void> write_message(int, const SupervisorRequest&);
template Result<void> write_message(int, const SupervisorEvent&);
template Result<std::optional<SupervisorLeaseRequest>> read_optional_message(LineReader&,
                                                                             std::optional<rt::Deadline>);
template Result<std::optional<SupervisorRequest>> read_optional_message(LineReader&,
                                                                        std::optional<rt::Deadline>);
template Result<std::optional<SupervisorEvent>> read_optional_message(LineReader&,
                                                                      std::optional<rt::Deadline>);
template Result<SupervisorLeaseRequest> read_message(LineReader&, std::optional<rt::Deadline>);
template Result<SupervisorRequest> read_message(LineReader&, std::optional<rt::Deadline>);
template Result<SupervisorEvent> read_message(LineReader&, std::optional<rt::Deadline>);

}  // namespace launcher::supervisor
