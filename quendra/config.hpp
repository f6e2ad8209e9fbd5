// The updater's configuration: the `updater` entry of the plugin settings, read
// into a record. Keys come in camelCase or kebab-case; unknown keys are
// skipped; a record may also be written as an array of its values in
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quendra/error.hpp"
#include "quendra/json_read.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace quendra {

enum class WindowsUpdateInstallMode : std::uint8_t { basicUi = 0, quiet = 1, passive = 2 };

// Installer settings for the Windows installer kinds: read, kept and carried
// on; nothing on this system uses them.
struct WindowsConfig {
  std::vector<std::string> installer_args{};                                  // installerArgs
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::passive;  // installMode

  friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct Config {
  // Endpoints of any scheme are accepted.
  bool dangerous_insecure_transport_protocol = false;  // dangerousInsecureTransportProtocol
  // Every client of the updater accepts certificates that fail validation.
  bool dangerous_accept_invalid_certs = false;  // dangerousAcceptInvalidCerts
  // Every client of the updater accepts certificates for another host name.
  bool dangerous_accept_invalid_hostnames = false;  // dangerousAcceptInvalidHostnames
  // Release-manifest addresses, tried in order; may hold placeholders.
  std::vector<launcher::url::Url> endpoints{};
  // The minisign public key of the channel: base64 of the whole key file.
  std::string pubkey{};
  // A package signature whose trusted comment names no version is refused.
  bool require_signed_version = false;  // requireSignedVersion
  // Any release whose version differs from the running one is an update.
  bool allow_downgrades = false;  // allowDowngrades
  std::optional<WindowsConfig> windows{};

  friend bool operator==(const Config&, const Config&) = default;
};

// The record, or the reader's error. The endpoints are checked with
// validate_endpoints; its failure becomes the reader's error, with the text of
// InsecureScheme as the message.
JsonResult<Config> read_config(const json::Value& value);
JsonResult<WindowsConfig> read_windows_config(const json::Value& value);
JsonResult<WindowsUpdateInstallMode> read_install_mode(const json::Value& value);

// Unless insecure transport is allowed, every endpoint's scheme is https.
Result<void> validate_endpoints(const std::vector<launcher::url::Url>& endpoints,
                                bool dangerous_insecure_transport_protocol);

}  // namespace quendra
