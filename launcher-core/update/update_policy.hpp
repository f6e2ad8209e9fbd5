// The update manager's rules over the updater library: which channel it
// accepts, the transport every update client must use, which release counts
// as newer, and how the library's errors become the manager's codes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "quendra/error.hpp"
#include "quendra/framework.hpp"
#include "quendra/updater.hpp"
#include "support/error.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace launcher {

// The time limits of the self-update. Tests shorten them.
struct UpdateTimings {
  std::chrono::milliseconds connect_timeout{5'000};
  // The longest wait for the next bytes of an answer.
  std::chrono::milliseconds read_timeout{15'000};
  // The whole of one request.
  std::chrono::milliseconds request_timeout{180'000};
  // A whole check, whatever the client's own limits allow.
  std::chrono::milliseconds check_deadline{30'000};
};

struct UpdateManagerOptions {
  UpdateTimings timings{};
  // PEM certificates the update clients trust beside the system store: a
  // test's own CA, never anything from the environment.
  std::string extra_ca_pem{};
};

inline constexpr std::uint64_t kUpdateManifestLimit = 1'048'576;   // 1 MiB
inline constexpr std::uint64_t kUpdatePackageLimit = 268'435'456;  // 256 MiB

// https, a host, no user name, no password, no fragment; a query is allowed.
bool secure_url(const url::Url& address);

// HTTPS only, redirects never followed (the update client never follows
// one), the time-outs of `options`, and its extra CA.
quendra::ClientSettings secure_client(quendra::ClientSettings settings, const UpdateManagerOptions& options);

// Strictly newer than the running version: major, minor, patch, pre-release,
// and then build metadata, which takes part (two versions differing only
// there are not equal). So a downgrade is never offered.
bool offers_update(const semver::Version& current, const quendra::RemoteRelease& release);

// A failed check: a manifest over its limit is UPDATE_RESPONSE_TOO_LARGE,
// everything else UPDATE_CHECK_FAILED.
LauncherError check_error(const quendra::Error& error);
// A failed download: over the limit UPDATE_RESPONSE_TOO_LARGE, a signature or
// signed version that does not check out UPDATE_VERIFICATION_FAILED,
// everything else UPDATE_DOWNLOAD_FAILED.
LauncherError download_error(const quendra::Error& error);

// The channel as start-up finds it: none built in, a configuration error
// (always UPDATE_CONFIGURATION, no detail kept), or the configured Updater.
struct NotConfigured {};
using ChannelOutcome = std::variant<NotConfigured, LauncherError, quendra::Updater>;

// Reads the "updater" plugin settings of `app`, applies the channel policy,
// registers the updater plugin (only for a channel that passes) and builds
// the Updater with configured_builder. Never fails: a broken channel is the
// outcome's error.
ChannelOutcome apply_channel_policy(const std::shared_ptr<quendra::Framework>& app,
                                    const UpdateManagerOptions& options);

// The registered plugin's UpdaterBuilder with the manager's settings: the
// channel's key (`pubkey`, trimmed), no configured headers, the manifest and
// package limits, offers_update as the comparator and secure_client as the
// client configurator.
quendra::Result<quendra::UpdaterBuilder> configured_builder(const std::shared_ptr<quendra::Framework>& app,
                                                            std::string pubkey,
                                                            const UpdateManagerOptions& options);

}  // namespace launcher
