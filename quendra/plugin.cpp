/*
 * Implements the plugin builder, the plugin's setup step and the creation of an UpdaterBuilder
 * from the registered state. The Builder setters only record choices, and build copies them into a
 * Plugin. setup merges those choices into the Config read from the settings and manages the result
 * as the UpdaterState, which updater_builder later reads back.
 */
#include "quendra/plugin.hpp"

#include "quendra/commands.hpp"

namespace quendra {

Result<void> Builder::header(std::string_view name, std::string_view value) {
  // The name and the value are checked before anything is stored, so a refused header leaves the
  // map unchanged.
  if (!is_valid_header_name(name)) return fail(Error::request_build("invalid HTTP header name"));
  if (!is_valid_header_value(value)) return fail(Error::request_build("failed to parse header value"));
  headers_.insert(name, std::string(value));
  return {};
}

Builder& Builder::headers(HeaderMap map) {
  // Replaces every header set so far, whereas installer_args appends to the list.
  headers_ = std::move(map);
  return *this;
}

Builder& Builder::installer_arg(std::string argument) {
  installer_args_.push_back(std::move(argument));
  return *this;
}

Builder& Builder::installer_args(std::vector<std::string> arguments) {
  installer_args_.insert(installer_args_.end(), std::make_move_iterator(arguments.begin()),
                         std::make_move_iterator(arguments.end()));
  return *this;
}

Builder& Builder::pubkey(std::string key) {
  pubkey_ = std::move(key);
  return *this;
}

Builder& Builder::target(std::string name) {
  target_ = std::move(name);
  return *this;
}

Builder& Builder::default_version_comparator(VersionComparator comparator) {
  default_version_comparator_ = std::move(comparator);
  return *this;
}

Builder& Builder::trust_extra_ca(std::string pem) {
  extra_ca_pem_ = std::move(pem);
  return *this;
}

Plugin Builder::build() const {
  return Plugin(*this);
}

tl::expected<void, FrameworkError> Plugin::setup(Framework& app) const {
  // Absent settings read as null, which fails the read with an invalid-type message naming struct
  // Config.
  const json::Value settings = app.plugin_settings(kPluginName).value_or(json::Value(nullptr));
  auto config = read_config(settings);
  if (!config)
    return tl::make_unexpected(
        FrameworkError{"Error deserializing 'plugins.updater' within the application "
                       "configuration: " +
                       config.error().message});
  // The override is applied only after reading, so the settings must still read on their own,
  // pubkey included.
  if (settings_.pubkey_) config->pubkey = *settings_.pubkey_;
  if (config->windows) {
    auto& arguments = config->windows->installer_args;
    // The builder's arguments follow the configured ones, for example "/S" then "/D=x". Without a
    // windows record they are dropped.
    arguments.insert(arguments.end(), settings_.installer_args_.begin(), settings_.installer_args_.end());
  }
  auto state = std::make_shared<const UpdaterState>(UpdaterState{
      settings_.target_, std::move(*config), settings_.headers_, settings_.default_version_comparator_});
  // A second setup on the same application fails here, before the command table is managed again.
  if (!manage<UpdaterState>(app, std::move(state)))
    return tl::make_unexpected(FrameworkError{"the updater plugin is already registered"});
  manage<commands::PluginCommands>(app,
                                   std::make_shared<const commands::PluginCommands>(settings_.extra_ca_pem_));
  return {};
}

Result<UpdaterBuilder> updater_builder(const std::shared_ptr<const Framework>& app) {
  const auto state = managed<UpdaterState>(*app);
  if (!state) return fail(Error::framework(FrameworkError{"the updater plugin is not registered"}));
  UpdaterBuilder builder(app, state->config);
  builder.headers(state->headers);
  if (state->target) builder.target(*state->target);
  // A comparator from the plugin builder wins. Without one, allowDowngrades installs a comparator
  // that takes any version other than the current one; otherwise no comparator is set.
  if (state->version_comparator) {
    builder.version_comparator(state->version_comparator);
  } else if (state->config.allow_downgrades) {
    builder.version_comparator([](const semver::Version& current, const RemoteRelease& release) {
      return release.version != current;
    });
  }
  return builder;
}

}  // namespace quendra
