/*
 * Looks commands up in kCommandTable and exports the whole table, with the event names, as JSON
 * for the front end's contract tests. argument_json maps each ArgType to a JSON type with its
 * bounds or item description. row_json wraps a row's arguments with its result, run kind and
 * flags. command_table_json assembles the rows in table order, followed by the events.
 */
#include "host/command_table.hpp"

#include <limits>
#include <string>

#include "records/install_model.hpp"
#include "support/enum_text.hpp"

namespace launcher {
namespace {

json::Value text_of(std::string_view text) {
  return json::Value(std::string(text));
}

// Names come in EnumText<DownloadStatus> order, which the export test pins as queued through
// error.
json::Value statuses_enum() {
  json::Value names = json::Value::array();
  for (std::string_view name : EnumText<DownloadStatus>::names) names.push_back(text_of(name));
  return names;
}

json::Value record_item(std::string_view record) {
  json::Value item = json::Value::object();
  item["type"] = "object";
  item["record"] = text_of(record);
  return item;
}

json::Value argument_json(const ArgKey& arg) {
  json::Value out = json::Value::object();
  out["key"] = text_of(arg.key);
  // Only optional_text and package_sources may be left out or sent as null. Both exported flags
  // come from this one value, so "nullable" and "optional" always agree.
  const bool absent_allowed = arg.type == ArgType::optional_text || arg.type == ArgType::package_sources;
  switch (arg.type) {
    case ArgType::text:
    case ArgType::optional_text:
      out["type"] = "string";
      break;
    case ArgType::boolean:
      out["type"] = "boolean";
      break;
    case ArgType::byte:
      out["type"] = "integer";
      out["minimum"] = 0;
      // The bounds match the reader's ranges: 255 for byte and 2^64-1 for index.
      out["maximum"] = std::numeric_limits<std::uint8_t>::max();
      break;
    case ArgType::index:
      out["type"] = "integer";
      out["minimum"] = 0;
      out["maximum"] = std::numeric_limits<std::uint64_t>::max();
      break;
    case ArgType::texts:
      out["type"] = "array";
      out["items"] = json::Value::object();
      out["items"]["type"] = "string";
      break;
    case ArgType::statuses:
      out["type"] = "array";
      out["items"] = json::Value::object();
      out["items"]["type"] = "string";
      out["items"]["enum"] = statuses_enum();
      break;
    // A catalog query is described only by its record name, with no "items" or bounds.
    case ArgType::catalog_query:
      out["type"] = "object";
      out["record"] = "CatalogQuery";
      break;
    case ArgType::package_sources:
      out["type"] = "array";
      out["items"] = record_item("EmulatorPackageSource");
      break;
  }
  // Set after the switch so that every argument type carries both flags.
  out["nullable"] = absent_allowed;
  out["optional"] = absent_allowed;
  return out;
}

json::Value row_json(const CommandRow& row) {
  json::Value out = json::Value::object();
  out["name"] = text_of(row.name);
  json::Value arguments = json::Value::array();
  for (const ArgKey& arg : row.keys) arguments.push_back(argument_json(arg));
  out["arguments"] = std::move(arguments);
  out["result"] = text_of(row.result);
  // Only the two run kinds exist, written as "sync" or "task".
  out["run"] = row.run == RunKind::synchronous ? "sync" : "task";
  out["gated"] = row.gated;
  out["handle"] = row.needs_handle;
  return out;
}

}  // namespace

// Linear scan with exact byte comparison, so letter case and trailing spaces count. The first
// matching row is returned, and unknown names give nullptr.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommandTable)
    if (row.name == name) return &row;
  return nullptr;
}

json::Value command_table_json() {
  json::Value out = json::Value::object();
  // The version tag lets contract readers recognise the layout described in the header.
  out["format"] = "launcher-command-table/1";
  json::Value commands = json::Value::array();
  for (const CommandRow& row : kCommandTable) commands.push_back(row_json(row));
  out["commands"] = std::move(commands);
  json::Value events = json::Value::array();
  for (std::string_view name : kEventNames) events.push_back(text_of(name));
  out["events"] = std::move(events);
  return out;
}

}  // namespace launcher
