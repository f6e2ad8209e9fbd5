// The two fences around the page: the content security policy sent with
// every HTML answer, and the short list of window operations the page may
// ask the host for. Everything else the page needs goes through commands.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;

  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

// The page makes no network request of its own: its bridge is a script
// message handler, not a fetch, so connect-src admits nothing.
inline constexpr std::string_view kReleasePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; font-src 'self'; connect-src 'none'; object-src 'none'; "
    "frame-src 'none'; base-uri 'self'";
// A development build also shows images of the development servers on this
// machine.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https: http://127.0.0.1:*; font-src 'self'; connect-src 'none'; "
    "object-src 'none'; frame-src 'none'; base-uri 'self'";

// "name source source; name source": empty parts are skipped, white space
// runs count as one.
std::vector<CspDirective> parse_policy(std::string_view text);
std::string write_policy(const std::vector<CspDirective>& directives);

// The header of one HTML page: `policy` with the hash sources (the general
// list, then the page's own) added to script-src. A script-src without
// 'self' gets it first, so scripts of the page's own origin stay allowed; a
// missing script-src is added at the end the same way. No hash: unchanged.
std::string page_policy(std::string_view policy, std::span<const std::string_view> general_hashes,
                        std::span<const std::string_view> page_hashes);

// "'sha256-" + base64 of the digest + "'".
std::string sha256_hash_source(std::string_view bytes);

// What the page may ask of the window besides commands.
enum class WindowOperation {
  pick_file,
  listen,
  unlisten,
  is_fullscreen,
  set_fullscreen,
  set_theme,
  start_dragging,
};

struct OperationGrant {
  std::string_view key;
  WindowOperation operation;
  // The window labels the grant applies to.
  std::string_view window_pattern;
};

inline constexpr std::array<OperationGrant, 7> kOperationGrants = {{
    {"dialog.open", WindowOperation::pick_file, "main"},
    {"event.listen", WindowOperation::listen, "main"},
    {"event.unlisten", WindowOperation::unlisten, "main"},
    {"window.is_fullscreen", WindowOperation::is_fullscreen, "main"},
    {"window.set_fullscreen", WindowOperation::set_fullscreen, "main"},
    {"window.set_theme", WindowOperation::set_theme, "main"},
    {"window.start_dragging", WindowOperation::start_dragging, "main"},
}};

// The operation behind `key` when a grant admits it for `window` showing
// local content (the application's own scheme); nothing for every other key,
// window or origin, and the page's call is rejected with kOperationRefused.
std::optional<WindowOperation> permit_operation(std::string_view key, std::string_view window,
                                                bool local_content);

inline constexpr std::string_view kOperationRefused = "operation not allowed";

// A plugin's own command, invoked by the name "plugin:<plugin>|<command>".
struct PluginCommandName {
  std::string_view plugin;
  std::string_view command;

  friend bool operator==(const PluginCommandName&, const PluginCommandName&) = default;
};

// The two parts of a plugin command's name (both non-empty); nothing for any
// other name, the application's own commands included.
std::optional<PluginCommandName> parse_plugin_command(std::string_view name);

struct PluginCommandGrant {
  std::string_view plugin;
  std::string_view command;
  std::string_view window_pattern;
};

// No window may call a plugin's own commands: the updater's are built for a
// caller the application does not have, and the page drives the self-update
// through the application's update commands only.
inline constexpr std::array<PluginCommandGrant, 0> kPluginCommandGrants{};

// Whether a grant admits `name` for `window` showing local content; a call
// that is not admitted is rejected with kOperationRefused before it runs.
bool permit_plugin_command(const PluginCommandName& name, std::string_view window, bool local_content);

// Both policies and the grants, for the front end's browser tests.
json::Value policy_json();

}  // namespace launcher
