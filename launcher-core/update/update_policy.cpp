/*
 * Decides at start-up whether the self-update channel in the plugin settings is accepted, and
 * builds its Updater. apply_channel_policy checks in order: the written endpoint text, the parsed
 * configuration, the strictness flags, then each parsed endpoint. Only a channel that passes all
 * of them gets the plugin registered and a builder from configured_builder, which carries the key,
 * the size limits, offers_update and secure_client. check_error and download_error map library
 * errors onto the manager's codes for the later check and download. No state is kept between
 * calls, and secure_url serves both the written check and the parsed check.
 */
#include "update/update_policy.hpp"

#include "quendra/config.hpp"
#include "quendra/plugin.hpp"
#include "support/unicode.hpp"
#include "update/update_errors.hpp"

namespace launcher {
namespace {

// Endpoints as written, before the configuration reader turns them into
// addresses: every one must be text that parses and passes secure_url.
bool written_endpoints_pass(const json::Value& entry) {
  // A non-object entry passes here, so its shape is judged by read_config afterwards.
  if (!entry.is_object()) return true;
  const auto found = entry.find("endpoints");
  // A missing key, a non-array value or an empty array passes here; strict_enough rejects empty
  // endpoints later unless the key is empty too, which is NotConfigured.
  if (found == entry.end() || !found->is_array() || found->empty()) return true;
  for (const json::Value& element : *found) {
    // A single non-string element rejects the whole entry.
    if (!element.is_string()) return false;
    const auto address = url::parse(element.get_ref<const std::string&>());
    if (!address || !secure_url(*address)) return false;
  }
  return true;
}

// Every condition must hold. For example, allow_downgrades set to true rejects the channel even
// when the key and the endpoints are present.
bool strict_enough(const quendra::Config& config, std::string_view pubkey) {
  return !pubkey.empty() && !config.endpoints.empty() && config.require_signed_version &&
         !config.allow_downgrades && !config.dangerous_insecure_transport_protocol &&
         !config.dangerous_accept_invalid_certs && !config.dangerous_accept_invalid_hostnames;
}

}  // namespace

bool secure_url(const url::Url& address) {
  return address.scheme() == "https" && !address.host().empty() && address.username().empty() &&
         address.password().empty() && !address.fragment().has_value();
}

quendra::ClientSettings secure_client(quendra::ClientSettings settings, const UpdateManagerOptions& options) {
  // Forced whatever the incoming settings say; fields not set here pass through as they came.
  settings.https_only = true;
  settings.connect_timeout = options.timings.connect_timeout;
  settings.read_timeout = options.timings.read_timeout;
  settings.timeout = options.timings.request_timeout;
  settings.extra_ca_pem = options.extra_ca_pem;
  return settings;
}

bool offers_update(const semver::Version& current, const quendra::RemoteRelease& release) {
  // Only a strictly greater version counts. With current 1.2.0, a release of 1.2.0 or 1.1.9 gives
  // false.
  return semver::compare(release.version, current) > 0;
}

LauncherError check_error(const quendra::Error& error) {
  if (error.kind() == quendra::ErrorKind::OverLimit) return update_errors::response_too_large();
  return update_errors::check_failed();
}

LauncherError download_error(const quendra::Error& error) {
  // The default case covers every kind not listed, so any unnamed failure is
  // UPDATE_DOWNLOAD_FAILED.
  switch (error.kind()) {
    case quendra::ErrorKind::OverLimit:
      return update_errors::response_too_large();
    case quendra::ErrorKind::SignatureCheck:
    case quendra::ErrorKind::SignatureEncoding:
    case quendra::ErrorKind::SignatureNotText:
    case quendra::ErrorKind::SignedVersionDiffers:
    case quendra::ErrorKind::SignedVersionAbsent:
      return update_errors::verification_failed();
    default:
      return update_errors::download_failed();
  }
}

quendra::Result<quendra::UpdaterBuilder> configured_builder(const std::shared_ptr<quendra::Framework>& app,
                                                            std::string pubkey,
                                                            const UpdateManagerOptions& options) {
  quendra::UpdaterBuilder builder = TRY(quendra::updater_builder(app));
  builder.pubkey(std::move(pubkey))
      .clear_headers()
      .max_manifest_size(kUpdateManifestLimit)
      .max_package_size(kUpdatePackageLimit)
      .version_comparator(offers_update)
      .configure_client([options](quendra::ClientSettings settings) {
        return secure_client(std::move(settings), options);
      });
  return builder;
}

ChannelOutcome apply_channel_policy(const std::shared_ptr<quendra::Framework>& app,
                                    const UpdateManagerOptions& options) {
  const std::optional<json::Value> entry = app->plugin_settings(quendra::kPluginName);
  // No plugin entry at all is an unconfigured channel, not an error.
  if (!entry) return NotConfigured{};
  if (!written_endpoints_pass(*entry)) return update_errors::configuration();
  auto config = quendra::read_config(*entry);
  if (!config) return update_errors::configuration();
  // A key of only white space counts as empty from here on.
  const std::string pubkey(unicode::trim_white_space(config->pubkey));
  // Only both empty means unconfigured; a key without endpoints, or the reverse, fails
  // strict_enough.
  if (pubkey.empty() && config->endpoints.empty()) return NotConfigured{};
  if (!strict_enough(*config, pubkey)) return update_errors::configuration();
  // The parsed addresses are checked as well as the written text.
  for (const url::Url& endpoint : config->endpoints)
    if (!secure_url(endpoint)) return update_errors::configuration();

  // Only a channel that passed gets the plugin, and so its own commands.
  quendra::Builder plugin;
  plugin.trust_extra_ca(options.extra_ca_pem);
  // The plugin is set up before the builder is requested, because configured_builder takes the
  // registered plugin's builder.
  if (!plugin.build().setup(*app)) return update_errors::configuration();
  auto builder = configured_builder(app, pubkey, options);
  if (!builder) return update_errors::configuration();
  auto updater = builder->build();
  if (!updater) return update_errors::configuration();
  return std::move(*updater);
}

}  // namespace launcher
