// What the updater takes from the application framework, and nothing more:
// its plugin settings, a slot for its managed state, the running version, the
// executable's path, the kind of package the build was shipped as, and a way
// to run a task on the main thread. The desktop host implements it; tests
// implement it with fixed values.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <typeindex>

#include "quendra/error.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

namespace quendra {

// The kind of package the running build was shipped as.
enum class PackageKind { unknown, deb, rpm, appimage, msi, nsis };

// The name the update channel knows a kind by; an unknown kind (an install
// folder) is "app".
std::string_view package_kind_name(PackageKind kind);

class Framework {
 public:
  virtual ~Framework() = default;

  // The settings entry `plugin` of the built-in configuration, as JSON; none
  // when there is no such entry.
  virtual std::optional<json::Value> plugin_settings(std::string_view plugin) const = 0;
  // The running application's version, from its package information.
  virtual semver::Version package_version() const = 0;
  // The path of the running executable.
  virtual tl::expected<std::filesystem::path, std::error_code> current_executable() const = 0;
  virtual PackageKind package_kind() const = 0;
  // Hands `task` to the main thread's event loop; fails when it cannot (the
  // loop is gone). Safe to call from any thread.
  virtual tl::expected<void, FrameworkError> run_on_main_thread(std::function<void()> task) const = 0;

  // One managed value per type, set once: the first value set stays.
  // Returns false when a value of that type was already there.
  virtual bool manage(std::type_index type, std::shared_ptr<const void> value) = 0;
  // The managed value of that type, or null.
  virtual std::shared_ptr<const void> managed(std::type_index type) const = 0;
};

template <class T>
bool manage(Framework& app, std::shared_ptr<const T> value) {
  return app.manage(std::type_index(typeid(T)), std::move(value));
}

template <class T>
std::shared_ptr<const T> managed(const Framework& app) {
  return std::static_pointer_cast<const T>(app.managed(std::type_index(typeid(T))));
}

}  // namespace quendra
