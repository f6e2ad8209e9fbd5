/*
 * Builds the running application's update manager and the command bodies that forward to it.
 * `application_update_manager` makes an UpdateFramework from the plugin settings, the version, the
 * running executable and an optional main-thread runner, then wraps it in an UpdateManager. State,
 * check, download and cancel call that manager directly. For installation, AppInstallHost adapts
 * AppState and AppHandle to the UpdateInstallHost callbacks that `install_update_with` makes:
 * claim the closing flag, drain work, run blocking work, mark closed and relaunch.
 */
#include "src/update_commands.hpp"

#include <functional>

#include "host/app_handle.hpp"
#include "src/app_state.hpp"
#include "src/shutdown.hpp"
#include "update/update_framework.hpp"
#include "update/update_install.hpp"

namespace launcher {
namespace {

// The running application around an update installation.
class AppInstallHost final : public UpdateInstallHost {
 public:
  AppInstallHost(AppState& app, AppHandle& handle) : app_(app), handle_(handle) {}

  Result<void> claim_closing() override {
    // A false claim means the flag is already taken; it is reported as `app_closing`.
    if (!app_.claim_closing()) return fail(app_closing());
    return {};
  }
  Result<void> drain_operations() override {
    // When the state carries its own drain function, that one is used instead of draining the
    // application's targets.
    if (app_.drain_operations) return app_.drain_operations();
    // A state that no setup completed drains its own managers the same way.
    return launcher::drain_operations(app_, *application_drain_targets(app_));
  }
  Result<void> run_blocking(std::function<Result<void>()> work) override {
    return AppState::local(std::move(work));
  }
  void mark_closed() override { app_.mark_closed(); }
  void relaunch() override { handle_.relaunch(); }

 private:
  AppState& app_;
  AppHandle& handle_;
};

}  // namespace

std::unique_ptr<UpdateManager> application_update_manager(json::Value plugins, semver::Version version,
                                                          AppHandle* handle, UpdateManagerOptions options) {
  UpdateFramework::MainThread main_thread;
  // Without a handle the main-thread runner stays empty; with one, a task counts as accepted only
  // when `run_on_main_thread` returned a value.
  if (handle != nullptr)
    main_thread = [handle](std::function<void()> task) {
      return handle->run_on_main_thread(std::move(task)).has_value();
    };
  auto framework = std::make_shared<UpdateFramework>(std::move(plugins), std::move(version),
                                                     running_executable(), std::move(main_thread));
  return std::make_unique<UpdateManager>(std::move(framework), std::move(options));
}

UpdateState update_state(AppState& app) {
  return app.update_manager->state();
}

Result<UpdateState> update_check(AppState& app, const OperationGuard&) {
  return app.update_manager->check();
}

Result<UpdateState> update_download(AppState& app, const OperationGuard&) {
  return app.update_manager->download();
}

UpdateState update_cancel(AppState& app) {
  return app.update_manager->cancel();
}

Result<void> update_install(AppState& app, AppHandle& handle) {
  AppInstallHost host(app, handle);
  return install_update_with(*app.update_manager, host);
}

}  // namespace launcher
