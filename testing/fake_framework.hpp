// The application framework as the updater sees it, with values a test sets:
// plugin settings, running version, executable path, package kind. Tasks for
// the main thread run at once on the caller's thread, or are refused once the
// test says the event loop is gone.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <typeindex>

#include "quendra/framework.hpp"

namespace launcher::testing {

class FakeFramework : public quendra::Framework {
 public:
  // By plugin name.
  std::map<std::string, json::Value, std::less<>> settings;
  semver::Version version{1, 0, 12, "", ""};
  // An error in place of the path when set.
  std::filesystem::path executable = "/Applications/Launcher.app/Contents/MacOS/launcher";
  std::optional<std::error_code> executable_error;
  quendra::PackageKind kind = quendra::PackageKind::unknown;
  bool event_loop_gone = false;

  std::optional<json::Value> plugin_settings(std::string_view plugin) const override {
    const auto found = settings.find(plugin);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  }
  semver::Version package_version() const override { return version; }
  tl::expected<std::filesystem::path, std::error_code> current_executable() const override {
    if (executable_error) return tl::make_unexpected(*executable_error);
    return executable;
  }
  quendra::PackageKind package_kind() const override { return kind; }
  tl::expected<void, quendra::FrameworkError> run_on_main_thread(std::function<void()> task) const override {
    if (event_loop_gone) return tl::make_unexpected(quendra::FrameworkError{"the event loop has ended"});
    task();
    return {};
  }
  bool manage(std::type_index type, std::shared_ptr<const void> value) override {
    std::lock_guard lock(mutex_);
    return managed_.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<const void> managed(std::type_index type) const override {
    std::lock_guard lock(mutex_);
    const auto found = managed_.find(type);
    return found == managed_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<const void>> managed_;
};

}  // namespace launcher::testing
