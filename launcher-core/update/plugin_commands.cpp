/*
 * Turns a command of the updater plugin into deferred work. It looks up the commands the plugin
 * registered on the manager's framework, and if the command is one of them, it returns a closure
 * that invokes it later. The closure owns its own copies of the framework, command, arguments and
 * channel, so it can run on another thread after the caller's values are gone.
 */
#include "update/plugin_commands.hpp"

#include <string>

#include "quendra/commands.hpp"
#include "quendra/plugin.hpp"

namespace launcher {

// The name the application routes by must equal the plugin's own name; this is checked at compile
// time.
static_assert(kUpdaterPlugin == quendra::kPluginName);

std::optional<PluginWork> updater_plugin_command(const UpdateManager& manager, std::string_view command,
                                                 json::Value args, PluginChannel on_event) {
  std::shared_ptr<const quendra::Framework> framework = manager.framework();
  auto commands = quendra::commands::registered_commands(*framework);
  // A null registry means the plugin was never registered; in that case, as with an unknown
  // command, the caller gets nullopt instead of work.
  if (commands == nullptr || !quendra::commands::PluginCommands::handles(command)) return std::nullopt;
  return PluginWork([framework = std::move(framework), commands = std::move(commands),
                     command = std::string(command), args = std::move(args),
                     on_event = std::move(on_event)](std::stop_token stop) -> PluginOutcome {
    // The stop token is wrapped in an http::Interrupt, so a stop request reaches the transfer the
    // command is running.
    auto outcome = commands->invoke(framework, command, args, on_event, http::Interrupt(std::move(stop)));
    // A plugin failure becomes the JSON form of its error, which matches PluginOutcome's error
    // type.
    if (!outcome) return tl::make_unexpected(outcome.error().to_json());
    return std::move(*outcome);
  });
}

}  // namespace launcher
