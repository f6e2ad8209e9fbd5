// The updater as a plugin of the application framework, named "updater":
// registration reads the plugin's settings into a Config and keeps it, with the
// plugin builder's choices, as the managed UpdaterState; updater_builder then
// makes an UpdaterBuilder from that state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quendra/client.hpp"
#include "quendra/config.hpp"
#include "quendra/error.hpp"
#include "quendra/framework.hpp"
#include "quendra/updater.hpp"

namespace quendra {

inline constexpr std::string_view kPluginName = "updater";

// What registration keeps for the life of the application.
struct UpdaterState {
  std::optional<std::string> target;
  Config config;
  HeaderMap headers;
  VersionComparator version_comparator;
};

class Plugin;

// The plugin builder: every setting empty until set.
class Builder {
 public:
  // RequestBuild when the name or the value is not valid.
  Result<void> header(std::string_view name, std::string_view value);
  Builder& headers(HeaderMap map);
  Builder& installer_arg(std::string argument);
  Builder& installer_args(std::vector<std::string> arguments);
  // Replaces the configured public key at registration.
  Builder& pubkey(std::string key);
  Builder& target(std::string name);
  // The comparator every UpdaterBuilder starts with.
  Builder& default_version_comparator(VersionComparator comparator);
  // Certificates the plugin's own commands trust beside the system store: a
  // test's own CA, never set in production.
  Builder& trust_extra_ca(std::string pem);

  Plugin build() const;

 private:
  friend class Plugin;
  HeaderMap headers_;
  std::vector<std::string> installer_args_;
  std::optional<std::string> pubkey_;
  std::optional<std::string> target_;
  VersionComparator default_version_comparator_;
  std::string extra_ca_pem_;
};

class Plugin {
 public:
  std::string_view name() const { return kPluginName; }

  // The framework's setup step, run once when the application registers the
  // plugin: reads the "updater" settings (failing with a message that names
  // the entry, then the reader's message; nothing is kept then), applies the
  // public-key override, appends the installer arguments to a `windows`
  // record, and manages the UpdaterState and the plugin's command table
  // (commands.hpp), so its commands exist from then on.
  tl::expected<void, FrameworkError> setup(Framework& app) const;

 private:
  friend class Builder;
  explicit Plugin(Builder settings) : settings_(std::move(settings)) {}
  Builder settings_;
};

// An UpdaterBuilder from the registered state: its Config, headers and
// target, and its default comparator, or with allowDowngrades one that takes
// any other version. Framework error when the plugin was never registered.
Result<UpdaterBuilder> updater_builder(const std::shared_ptr<const Framework>& app);

}  // namespace quendra
