/*
 * Converts a LaunchCommand to and from its JSON record. Arguments and environment values use the
 * OsString byte-array form, and paths use path_to_json. Reading goes through an ObjectReader, so
 * keys may come in any order, and each failed read returns early through TRY.
 */
#include "records/launch_command.hpp"

namespace launcher {

json::Value launch_command_to_json(const LaunchCommand& command) {
  json::Value args = json::Value::array();
  for (const OsString& arg : command.args) args.push_back(os_string_to_json(arg));
  json::Value environment = json::Value::object();
  // std::map iterates its names in ascending byte order, so the object is filled in that order.
  for (const auto& [name, value] : command.environment) environment[name] = os_string_to_json(value);

  json::Value value = json::Value::object();
  value["profile_id"] = command.profile_id;
  value["program"] = path_to_json(command.program);
  value["args"] = std::move(args);
  value["working_directory"] = path_to_json(command.working_directory);
  value["environment"] = std::move(environment);
  return value;
}

Result<LaunchCommand> launch_command_from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  LaunchCommand command;
  command.profile_id = TRY(reader.string("profile_id"));
  command.program = TRY(path_from_json(*TRY(reader.required("program"))));

  const json::Value* args = TRY(reader.required("args"));
  // A non-array here, or any element not in the byte-array form, fails the whole record.
  if (!args->is_array()) return fail(errors::invalid_data());
  for (const json::Value& arg : *args) command.args.push_back(TRY(os_string_from_json(arg)));

  command.working_directory = TRY(path_from_json(*TRY(reader.required("working_directory"))));

  const json::Value* environment = TRY(reader.required("environment"));
  // Environment values are only taken from an object keyed by name.
  if (!environment->is_object()) return fail(errors::invalid_data());
  // The strict reader has already refused a name given twice.
  for (const auto& [name, item] : environment->items())
    command.environment.emplace(name, TRY(os_string_from_json(item)));
  return command;
}

}  // namespace launcher
