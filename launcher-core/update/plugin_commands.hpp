// The updater plugin's own commands as the application reaches them: they
// exist only once the update channel passed its policy (the plugin was
// registered then), and they answer in the plugin's own terms, a JSON result
// or the JSON value of its English error.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <tl/expected.hpp>

#include "support/json.hpp"
#include "update/update_manager.hpp"

namespace launcher {

// The plugin's name in "plugin:<name>|<command>".
inline constexpr std::string_view kUpdaterPlugin = "updater";

// Where a download's events go; false when one could not be delivered.
using PluginChannel = std::function<bool(const json::Value& message)>;

using PluginOutcome = tl::expected<json::Value, json::Value>;

// The plugin's `command` bound to its arguments, to be run (blocking) on any
// thread; a stop of the token abandons its transfer. None when the plugin
// was not registered or has no such command.
using PluginWork = std::function<PluginOutcome(std::stop_token)>;
std::optional<PluginWork> updater_plugin_command(const UpdateManager& manager, std::string_view command,
                                                 json::Value args, PluginChannel on_event);

}  // namespace launcher
