// Asking the update channel for a newer release and fetching its package.
//
// An UpdaterBuilder collects the settings (made by updater_builder from the
// registered plugin, or directly from a Config), `build` turns them into an
// Updater, `Updater::check` walks the endpoints for a release manifest and
// offers an Update, and `Update::download` fetches and verifies its package.
// Checks and downloads block the calling thread; an Interrupt abandons them at
// once, whatever they are waiting for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quendra/client.hpp"
#include "quendra/config.hpp"
#include "quendra/error.hpp"
#include "quendra/framework.hpp"
#include "quendra/install.hpp"
#include "quendra/release.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace quendra {

inline constexpr std::uint64_t kDefaultMaxManifestSize = 1'048'576;   // 1 MiB
inline constexpr std::uint64_t kDefaultMaxPackageSize = 268'435'456;  // 256 MiB

// Hands a task to the main thread; fails when it cannot.
using RunOnMainThread = std::function<tl::expected<void, FrameworkError>(std::function<void()>)>;

// Whether a release counts as an update for the running version.
using VersionComparator = std::function<bool(const semver::Version& current, const RemoteRelease& release)>;

// What the updater, and each update it offers, carry along.
struct UpdaterContext {
  Config config;
  RunOnMainThread run_on_main_thread;
  // None: the settings stay as the updater made them.
  ClientConfigurator client_configurator;
  std::uint64_t max_manifest_size = kDefaultMaxManifestSize;
  std::uint64_t max_package_size = kDefaultMaxPackageSize;
  // Stand-ins for the replacement's moves; empty in production.
  InstallSeams install{};
};

// The settings of every client the updater builds: its user agent, the
// Config's certificate switches, the time-out, the proxy choice, and then the
// context's configurator, so that its choices come last.
ClientSettings client_settings_for(const UpdaterContext& context,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   const std::optional<launcher::url::Url>& proxy, bool no_proxy);

// The folder an update replaces: the bundle folder for an executable inside
// ".../Contents/MacOS", else the executable's own folder, but only when that
// folder carries the install marker (kInstallMarkerName). ExtractPathUnknown
// otherwise.
Result<std::filesystem::path> extract_path_from_executable(const std::filesystem::path& executable);

// Progress of a download: each frame's length and the announced length.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishCallback = std::function<void()>;

// A release the channel offers, ready for download.
struct Update {
  std::optional<std::string> body{};
  std::string current_version{};
  std::string version{};
  std::optional<OffsetDateTime> date{};
  std::string target{};
  std::filesystem::path extract_path{};
  // The running executable's path below extract_path: a new tree must hold
  // it.
  std::filesystem::path executable{};
  launcher::url::Url download_url;
  std::string signature{};
  // The manifest as the JSON reader read it.
  json::Value raw_json{};

  UpdaterContext context{};
  HeaderMap headers{};
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<launcher::url::Url> proxy{};
  bool no_proxy = false;

  // Fetches the package into memory (at most max_package_size bytes),
  // reporting each frame, then the end of the transfer, and returns the bytes
  // once their signature and signed version check out.
  Result<std::vector<std::uint8_t>> download(const ChunkCallback& on_chunk, const FinishCallback& on_finish,
                                             const launcher::http::Interrupt& interrupt = {}) const;

  // Replaces the tree at extract_path with the package's (install.hpp).
  // Blocks; FileAccess for every failure. Before anything moves, the
  // installed folder must still carry the install marker and the new tree
  // must hold it and the executable; until then, and after any failure, the
  // installed folder is as it was and no temporary folder remains. Where
  // others rename things beside it meanwhile, a temporary folder renamed
  // away and whatever was put under its name are left as they are, and,
  // when that is found only after the move, the new tree is in place though
  // the installation fails.
  Result<void> install_inner(std::span<const std::uint8_t> package) const;
};

class Updater {
 public:
  // None when the channel offers nothing newer (or answered 204).
  Result<std::optional<Update>> check(const launcher::http::Interrupt& interrupt = {}) const;

  // The package address and signature for this build: under the explicit
  // target when one is set, else under "<os>-<arch>-<kind>" (when the kind is
  // given) and then "<os>-<arch>".
  Result<std::pair<launcher::url::Url, std::string>> get_urls(
      const RemoteRelease& release, std::optional<std::string_view> kind_name) const;

  const std::vector<launcher::url::Url>& endpoints() const { return endpoints_; }
  const std::filesystem::path& extract_path() const { return extract_path_; }
  const std::filesystem::path& executable() const { return executable_; }
  const UpdaterContext& context() const { return context_; }

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  Result<launcher::url::Url> endpoint_address(const launcher::url::Url& endpoint) const;
  bool is_update(const RemoteRelease& release) const;

  UpdaterContext context_;
  semver::Version current_version_;
  VersionComparator version_comparator_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<launcher::url::Url> proxy_;
  bool no_proxy_ = false;
  std::vector<launcher::url::Url> endpoints_;
  std::string arch_;
  std::optional<std::string> target_;
  HeaderMap headers_;
  std::filesystem::path extract_path_;
  std::filesystem::path executable_;
  PackageKind package_kind_ = PackageKind::unknown;
};

class UpdaterBuilder {
 public:
  // The running version, package kind and executable come from `app`.
  UpdaterBuilder(std::shared_ptr<const Framework> app, Config config);

  // Replaces the Config's public key, text unchanged.
  UpdaterBuilder& pubkey(std::string key);
  // RequestBuild when the name or the value is not valid; the builder is then
  // unchanged.
  Result<void> header(std::string_view name, std::string_view value);
  UpdaterBuilder& headers(HeaderMap map);
  UpdaterBuilder& clear_headers();
  UpdaterBuilder& proxy(launcher::url::Url address);
  UpdaterBuilder& no_proxy(bool on);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  UpdaterBuilder& target(std::string name);
  UpdaterBuilder& executable_path(std::filesystem::path path);
  UpdaterBuilder& endpoints(std::vector<launcher::url::Url> list);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  UpdaterBuilder& configure_client(ClientConfigurator configurator);
  UpdaterBuilder& max_manifest_size(std::uint64_t bytes);
  UpdaterBuilder& max_package_size(std::uint64_t bytes);

  const HeaderMap& headers() const { return headers_; }
  const UpdaterContext& context() const { return context_; }
  const VersionComparator& version_comparator() const { return version_comparator_; }
  const std::optional<std::string>& target() const { return target_; }

  // NoEndpoints, FileAccess (the executable's path), ExtractPathUnknown, in
  // that order of checking.
  Result<Updater> build() const;

 private:
  std::shared_ptr<const Framework> app_;
  HeaderMap headers_;
  UpdaterContext context_;
  std::optional<std::filesystem::path> executable_path_;
  std::optional<std::string> target_;
  std::optional<std::vector<launcher::url::Url>> endpoint_override_;
  std::optional<launcher::url::Url> proxy_;
  std::optional<std::chrono::milliseconds> timeout_;
  semver::Version current_version_;
  VersionComparator version_comparator_;
  bool no_proxy_ = false;
};

}  // namespace quendra
