/*
 * Gives the updater library the application's plugin settings, version, executable path and access
 * to the main thread, all fixed at construction. It also keeps a registry of shared values keyed
 * by type. That registry is the only state that changes, and a mutex guards it, so any thread may
 * register or look up a value.
 */
#include "update/update_framework.hpp"

namespace launcher {

UpdateFramework::UpdateFramework(json::Value plugins, semver::Version version,
                                 std::filesystem::path executable, MainThread main_thread)
    : plugins_(std::move(plugins)),
      version_(std::move(version)),
      executable_(std::move(executable)),
      main_thread_(std::move(main_thread)) {}

std::optional<json::Value> UpdateFramework::plugin_settings(std::string_view plugin) const {
  // A plugins value that is not an object, such as the string in the tests, means that no plugin
  // has settings.
  if (!plugins_.is_object()) return std::nullopt;
  const auto found = plugins_.find(std::string(plugin));
  if (found == plugins_.end()) return std::nullopt;
  return *found;
}

tl::expected<std::filesystem::path, std::error_code> UpdateFramework::current_executable() const {
  // An empty recorded path is reported as no_such_file_or_directory instead of being returned as a
  // path.
  if (executable_.empty())
    return tl::make_unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return executable_;
}

tl::expected<void, quendra::FrameworkError> UpdateFramework::run_on_main_thread(
    std::function<void()> task) const {
  // A missing callback and a callback that refuses the task both produce the same error.
  if (!main_thread_ || !main_thread_(std::move(task)))
    return tl::make_unexpected(quendra::FrameworkError{"the main thread's event loop takes no task"});
  return {};
}

bool UpdateFramework::manage(std::type_index type, std::shared_ptr<const void> value) {
  std::lock_guard lock(managed_mutex_);
  // emplace leaves an existing entry in place, so the first value registered for a type stays and
  // a second manage returns false.
  return managed_.emplace(type, std::move(value)).second;
}

std::shared_ptr<const void> UpdateFramework::managed(std::type_index type) const {
  std::lock_guard lock(managed_mutex_);
  const auto found = managed_.find(type);
  return found == managed_.end() ? nullptr : found->second;
}

std::filesystem::path running_executable() {
  std::error_code error;
  // Any read error gives an empty path, which current_executable then reports as
  // no_such_file_or_directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

}  // namespace launcher
