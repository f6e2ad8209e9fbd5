// The 37 commands the page invokes by name: their argument keys with JSON
// type and range, what a success answers, whether the command is answered on
// the calling thread or runs as a task of its own, whether it holds a slot of
// the operations gate, and whether its body needs the application handle.
// The router, the argument readers, the tests and the exported contract of
// the front end all read this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/json.hpp"

namespace launcher {

// How one argument key reads. Paths travel as plain texts: the bodies check
// them, argument reading does not.
enum class ArgType : std::uint8_t {
  text,             // a JSON string
  optional_text,    // a JSON string, null or absent (both read as absent)
  boolean,          // true or false
  byte,             // an integer from 0 to 255
  index,            // an integer from 0 to 2^64 - 1
  texts,            // an array of strings
  statuses,         // an array of download status strings
  catalog_query,    // a library page request, read by its own record rules
  package_sources,  // an array of package sources, null or absent
};

struct ArgKey {
  std::string_view key;
  ArgType type;
};

enum class RunKind : std::uint8_t {
  synchronous,  // answered on the calling thread before dispatch returns
  task,         // run on a thread of its own
};

struct CommandRow {
  std::string_view name;
  // In reading order.
  std::span<const ArgKey> keys;
  // What a success answers, by record name ("null" for none).
  std::string_view result;
  RunKind run;
  // Holds a read slot of the operations gate from after its arguments were
  // read until its body has returned.
  bool gated;
  // Its body emits events or relaunches through the application handle.
  bool needs_handle;
};

namespace command_keys {
inline constexpr ArgKey kId[] = {{"id", ArgType::text}};
inline constexpr ArgKey kProfileId[] = {{"profileId", ArgType::text}};
inline constexpr ArgKey kSystemFileImport[] = {{"profileId", ArgType::text}, {"source", ArgType::text}};
inline constexpr ArgKey kEmulatorRegister[] = {{"profileId", ArgType::text},
                                               {"binary", ArgType::text},
                                               {"core", ArgType::optional_text},
                                               {"version", ArgType::text}};
inline constexpr ArgKey kPackagePrepare[] = {{"profileId", ArgType::text},
                                             {"sources", ArgType::package_sources}};
inline constexpr ArgKey kConcurrency[] = {{"value", ArgType::byte}};
inline constexpr ArgKey kMove[] = {{"id", ArgType::text}, {"index", ArgType::index}};
inline constexpr ArgKey kClear[] = {{"statuses", ArgType::statuses}};
inline constexpr ArgKey kRemove[] = {{"ids", ArgType::texts}};
inline constexpr ArgKey kFavorite[] = {{"id", ArgType::text}, {"favorite", ArgType::boolean}};
inline constexpr ArgKey kQuery[] = {{"query", ArgType::catalog_query}};
inline constexpr ArgKey kToken[] = {{"token", ArgType::text}};
}  // namespace command_keys

inline constexpr std::size_t kCommandCount = 37;

// In the order the commands are numbered everywhere else.
inline constexpr std::array<CommandRow, kCommandCount> kCommandTable = {{
    {"system_file_import", command_keys::kSystemFileImport, "string", RunKind::task, true, false},
    {"emulator_register", command_keys::kEmulatorRegister, "EmulatorRegistration", RunKind::task, true,
     false},
    {"emulator_package_cancel", {}, "null", RunKind::task, false, false},
    {"emulator_package_prepare", command_keys::kPackagePrepare, "EmulatorRegistration", RunKind::task, true,
     false},
    {"emulator_configure", command_keys::kProfileId, "Session", RunKind::task, true, true},
    {"emulator_profiles", {}, "ProfileState[]", RunKind::task, false, false},
    {"session_stop", command_keys::kId, "null", RunKind::task, true, false},
    {"game_launch", command_keys::kId, "Session", RunKind::task, true, true},
    {"game_uninstall", command_keys::kId, "null", RunKind::task, true, true},
    {"game_prepare", command_keys::kId, "PreparationStatus", RunKind::task, false, false},
    {"game_state", command_keys::kId, "GameState", RunKind::task, true, false},
    {"download_concurrency_set", command_keys::kConcurrency, "null", RunKind::task, true, false},
    {"download_prioritize", command_keys::kId, "null", RunKind::task, true, false},
    {"download_move", command_keys::kMove, "null", RunKind::task, true, false},
    {"download_clear", command_keys::kClear, "integer", RunKind::task, true, false},
    {"download_remove", command_keys::kRemove, "integer", RunKind::task, true, false},
    {"download_cancel", command_keys::kId, "null", RunKind::task, true, false},
    {"download_refresh", command_keys::kId, "DownloadJob", RunKind::task, true, false},
    {"download_resume", command_keys::kId, "null", RunKind::task, true, false},
    {"download_pause", command_keys::kId, "null", RunKind::task, true, false},
    {"download_enqueue", command_keys::kId, "DownloadJob", RunKind::task, true, false},
    {"download_list", {}, "DownloadSnapshot", RunKind::task, false, false},
    {"favorite_set", command_keys::kFavorite, "null", RunKind::task, true, false},
    {"catalog_consoles", {}, "ConsoleSummary[]", RunKind::task, false, false},
    {"catalog_game", command_keys::kId, "LibraryGame", RunKind::task, false, false},
    {"catalog_query", command_keys::kQuery, "GamePage", RunKind::task, false, false},
    {"catalog_sync", {}, "SyncResult", RunKind::task, true, false},
    {"catalog_state", {}, "CatalogState", RunKind::task, false, false},
    {"access_disconnect", {}, "AccessState", RunKind::task, true, false},
    {"access_connect", command_keys::kToken, "AccessState", RunKind::task, true, false},
    {"access_state", {}, "AccessState", RunKind::task, true, false},
    {"update_state", {}, "UpdateState", RunKind::synchronous, false, false},
    // Not gated: it claims the closing flag itself, and its drain takes the
    // write side of the gate. It answers nothing on success (it relaunches).
    {"update_install", {}, "none", RunKind::task, false, true},
    {"update_cancel", {}, "UpdateState", RunKind::task, false, false},
    {"update_download", {}, "UpdateState", RunKind::task, true, false},
    {"update_check", {}, "UpdateState", RunKind::task, true, false},
    {"app_close", {}, "null", RunKind::synchronous, false, true},
}};

// The row whose name equals `name` byte for byte (letter case counts), or
// null.
const CommandRow* find_command(std::string_view name);

// The four events the native side sends the page.
inline constexpr std::array<std::string_view, 4> kEventNames = {"download-progress", "session-changed",
                                                                "library-changed", "runtime-resync"};

// The table as the front end's contract tests read it:
//   {"format":"launcher-command-table/1",
//    "commands":[{"name","arguments":[{"key","type",…}],"result","run","gated","handle"}…],
//    "events":[…]}
// in table order. An argument carries "type" ("string", "boolean",
// "integer", "array" or "object"), "nullable" and "optional" (may be null or
// left out, and then reads as absent), "minimum" and "maximum" for integers,
// "items" for arrays ({"type":"string"}, with "enum" for the statuses, or
// {"type":"object","record":…}) and "record" for objects.
json::Value command_table_json();

}  // namespace launcher
