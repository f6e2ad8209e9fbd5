/*
 * Builds an Updater from a Framework and a Config. The setters only record choices, and build
 * resolves them: the endpoints from the override or the Config, the executable from the override
 * or the framework, and from that executable the folder an update replaces. The constructor reads
 * the running version once and wraps the framework's main-thread dispatch in a closure that holds
 * the framework weakly. The rest is copied into the Updater as set.
 */
#include <sys/stat.h>

#include "quendra/target.hpp"
#include "quendra/updater.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;

// A regular file, not a link to one: a marker must be put there on purpose.
bool carries_install_marker(const stdfs::path& folder) {
  // lstat does not follow links, so a symlink named like the marker fails S_ISREG even when it
  // points at a regular file.
  struct stat info {};
  const stdfs::path marker = folder / kInstallMarkerName;
  return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// "/opt/App.app/Contents/MacOS/app" gives "/opt/App.app", with no marker check. "/opt/app/app"
// gives "/opt/app" only if "/opt/app" carries the marker. A bare name such as "app" has no parent
// path and fails.
Result<stdfs::path> extract_path_from_executable(const stdfs::path& executable) {
  if (!executable.has_parent_path()) return fail(Error::extract_path_unknown());
  const stdfs::path folder = executable.parent_path();
  // The text is found anywhere in the folder path, not only at its end.
  if (folder.native().find("Contents/MacOS") != std::string::npos) {
    // "Contents/MacOS/app" fails: "Contents" has no parent path to be the bundle.
    if (!folder.has_parent_path() || !folder.parent_path().has_parent_path())
      return fail(Error::extract_path_unknown());
    return folder.parent_path().parent_path();
  }
  if (!carries_install_marker(folder)) return fail(Error::extract_path_unknown());
  return folder;
}

UpdaterBuilder::UpdaterBuilder(std::shared_ptr<const Framework> app, Config config) : app_(std::move(app)) {
  // Read once here; build uses this value, not the framework's version at build time.
  current_version_ = app_->package_version();
  context_.config = std::move(config);
  // Only a weak hold: updates kept in the framework's own resource table
  // carry this, and a strong one would keep the framework alive forever.
  context_.run_on_main_thread = [weak = std::weak_ptr<const Framework>(app_)](
                                    std::function<void()> task) -> tl::expected<void, FrameworkError> {
    const auto app = weak.lock();
    // Once the framework is gone, tasks fail with this error instead of running.
    if (!app) return tl::make_unexpected(FrameworkError{"the application has ended"});
    return app->run_on_main_thread(std::move(task));
  };
}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  context_.config.pubkey = std::move(key);
  return *this;
}

// Both checks run before insert, so a refusal leaves headers_ as it was.
Result<void> UpdaterBuilder::header(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name)) return fail(Error::request_build("invalid HTTP header name"));
  if (!is_valid_header_value(value)) return fail(Error::request_build("failed to parse header value"));
  headers_.insert(name, std::string(value));
  return {};
}

// Replaces the whole map, including headers added earlier through header().
UpdaterBuilder& UpdaterBuilder::headers(HeaderMap map) {
  headers_ = std::move(map);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::clear_headers() {
  headers_.clear();
  return *this;
}

UpdaterBuilder& UpdaterBuilder::proxy(launcher::url::Url address) {
  proxy_ = std::move(address);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::no_proxy(bool on) {
  no_proxy_ = on;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string name) {
  target_ = std::move(name);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::executable_path(stdfs::path path) {
  executable_path_ = std::move(path);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<launcher::url::Url> list) {
  endpoint_override_ = std::move(list);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  version_comparator_ = std::move(comparator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::configure_client(ClientConfigurator configurator) {
  context_.client_configurator = std::move(configurator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::max_manifest_size(std::uint64_t bytes) {
  context_.max_manifest_size = bytes;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::max_package_size(std::uint64_t bytes) {
  context_.max_package_size = bytes;
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  // An override replaces the Config's list even when empty, which then fails with NoEndpoints
  // rather than falling back.
  std::vector<launcher::url::Url> endpoints =
      endpoint_override_ ? *endpoint_override_ : context_.config.endpoints;
  if (endpoints.empty()) return fail(Error::no_endpoints());

  stdfs::path executable;
  if (executable_path_) {
    executable = *executable_path_;
  } else {
    auto current = app_->current_executable();
    // The framework's error is wrapped as FileAccess.
    if (!current) return fail(Error::file_access(current.error()));
    executable = std::move(*current);
  }

  Updater updater;
  // Fails before anything is copied into the Updater.
  updater.extract_path_ = TRY(extract_path_from_executable(executable));
  // Textual only, with no link resolution: "/opt/app/bin/app" under "/opt/app" gives "bin/app".
  updater.executable_ = executable.lexically_relative(updater.extract_path_);
  updater.context_ = context_;
  updater.current_version_ = current_version_;
  updater.version_comparator_ = version_comparator_;
  updater.timeout_ = timeout_;
  updater.proxy_ = proxy_;
  updater.no_proxy_ = no_proxy_;
  updater.endpoints_ = std::move(endpoints);
  updater.arch_ = std::string(kArchitecture);
  updater.target_ = target_;
  updater.headers_ = headers_;
  // Unlike the version, the package kind is asked for at build time.
  updater.package_kind_ = app_->package_kind();
  return updater;
}

}  // namespace quendra
