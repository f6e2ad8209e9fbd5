// The running application as the updater library sees it: the plugin
// settings of the build, its version, the executable it was started from and
// a way onto the window host's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "quendra/framework.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

namespace launcher {

class UpdateFramework final : public quendra::Framework {
 public:
  // Hands a task to the main thread; false when no loop takes it.
  using MainThread = std::function<bool(std::function<void()>)>;

  // `plugins` maps a plugin name to its settings (anything but an object
  // counts as no settings at all). `executable` is the path recorded at
  // start-up, so a replaced install folder never changes what is reported;
  // empty when none is known. Without `main_thread` no task reaches one.
  UpdateFramework(json::Value plugins, semver::Version version, std::filesystem::path executable,
                  MainThread main_thread = {});

  std::optional<json::Value> plugin_settings(std::string_view plugin) const override;
  semver::Version package_version() const override { return version_; }
  tl::expected<std::filesystem::path, std::error_code> current_executable() const override;
  // An install folder is the only kind of package built for Linux.
  quendra::PackageKind package_kind() const override { return quendra::PackageKind::unknown; }
  tl::expected<void, quendra::FrameworkError> run_on_main_thread(std::function<void()> task) const override;
  bool manage(std::type_index type, std::shared_ptr<const void> value) override;
  std::shared_ptr<const void> managed(std::type_index type) const override;

 private:
  json::Value plugins_;
  semver::Version version_;
  std::filesystem::path executable_;
  MainThread main_thread_;
  mutable std::mutex managed_mutex_;
  std::map<std::type_index, std::shared_ptr<const void>> managed_;
};

// The path of the running executable as the kernel names it; empty when it
// cannot be read.
std::filesystem::path running_executable();

}  // namespace launcher
