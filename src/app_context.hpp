// The application's built-in description: identity, version, the one window,
// icons, the package record and the update channel's settings. Nothing in it
// is read at run time; it is built once, before the window exists, on a
// thread of its own with a large stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/json.hpp"
#include "support/semver.hpp"

namespace launcher {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct LogicalPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

enum class TitleBarStyle { visible, transparent, overlay };

// Only what differs from the host's defaults is here.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  LogicalPoint window_buttons;
  Rgba background;
};

struct PackageRecord {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The update channel as the build configured it. Empty values are a build
// without a channel: the update manager then reports it as not configured.
struct UpdateChannelSettings {
  std::string endpoint;
  std::string public_key;
};

// The texts the context parses while it is built. The defaults are the
// application's; tests pass broken ones.
struct ContextSource {
  std::string_view version = LAUNCHER_APPLICATION_VERSION;
  std::string_view development_address = "http://127.0.0.1:1420/";
  UpdateChannelSettings update_channel;
};

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

struct AppContext {
  std::string product_name;
  semver::Version version;
  std::string identifier;
  // Relative to the folder of the application's configuration.
  std::string frontend_dist;
  // Loaded instead of the embedded assets by development builds only.
  std::string development_address;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string development_security_policy;
  std::vector<std::string> capabilities;
  std::array<std::string_view, 6> bundle_icons;
  // Plugin name to its settings; holds "updater".
  json::Value plugins;
  PackageRecord package;
  // kWindowIconBytes, rows top to bottom.
  std::vector<std::uint8_t> window_icon;

  const WindowConfig& main_window() const { return windows.front(); }
  // The version as the update manager reports it.
  std::string version_text() const { return semver::to_string(version); }
};

// Why the context could not be built, in English, for standard error.
struct ContextError {
  std::string text;
  friend bool operator==(const ContextError&, const ContextError&) = default;
};

// Builds the whole context; fails only when one of the parsed texts (the
// version, the development address, a window pattern of the grants) does
// not parse.
tl::expected<AppContext, ContextError> build_app_context(const ContextSource& source = {});

// The updater's settings object: endpoints, pubkey, requireSignedVersion,
// allowDowngrades. An empty endpoint gives an empty endpoint list.
json::Value updater_settings(const UpdateChannelSettings& channel);

// The name of the thread that builds the context, as Linux keeps it (the
// first 15 bytes of "generated velmo context creation").
inline constexpr std::string_view kContextThreadName = "generated velmo";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextBuildFailed =
    "the generated application context failed during creation";
inline constexpr int kContextFailedStatus = 101;

// The outcome of the context thread.
struct ContextOutcome {
  enum class Kind { built, thread_failed, build_failed };
  Kind kind = Kind::built;
  std::optional<AppContext> context;
  std::string error;
};

// Runs build_app_context(source) on a new thread named kContextThreadName
// with a kContextThreadStack stack and waits for it. `stack_bytes` exists for
// tests (a size the system refuses).
ContextOutcome build_context_on_thread(const ContextSource& source = {},
                                       std::size_t stack_bytes = kContextThreadStack);

// The context of the running application, or the process ends: with the
// thread failure on standard error and status 1, or with the failed build's
// line on standard error and status 101.
AppContext application_context_or_exit(const ContextSource& source);

}  // namespace launcher
