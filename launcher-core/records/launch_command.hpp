// The complete description of one emulator run: built by the emulator
// subsystem, carried to the session supervisor, started there.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/os_string.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct LaunchCommand {
  std::string profile_id;
  std::filesystem::path program;
  // In order; the program's own name is not among them.
  std::vector<OsString> args;
  std::filesystem::path working_directory;
  // Added to, or replacing, what the emulator inherits. A std::map keeps the
  // names in ascending byte order, which is the order they are written in.
  std::map<std::string, OsString> environment;

  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// snake_case keys in field order; arguments and values in their byte-array form.
json::Value launch_command_to_json(const LaunchCommand& command);
// An open record: keys in any order, unknown keys skipped, all five required.
Result<LaunchCommand> launch_command_from_json(const json::Value& value);

}  // namespace launcher
