#include "src/pending/pending_features.hpp"

#include "host/app_handle.hpp"
#include "src/app_state.hpp"
#include "src/shutdown.hpp"

namespace launcher {

LauncherError feature_not_available() {
  return LauncherError::make("FEATURE_NOT_AVAILABLE",
                             "Este recurso ainda não está disponível nesta versão do Launcher.");
}

std::string application_version() {
  return LAUNCHER_VERSION;
}

namespace pending {
namespace {

tl::unexpected<LauncherError> not_available() {
  return fail(feature_not_available());
}

}  // namespace

Result<json::Value> command_not_available(CommandCall&) {
  return not_available();
}

namespace {

class ApplicationDrainTargets final : public DrainTargets {
 public:
  explicit ApplicationDrainTargets(AppState& app) : app_(app) {}

  Result<void> stop_downloads() override { return app_.download_manager->shutdown(); }
  std::vector<std::string> active_session_ids() override {
    std::vector<std::string> ids;
    for (const auto& session : app_.session_manager.active_sessions()) ids.push_back(session.id);
    return ids;
  }
  Result<void> stop_session(std::string_view session_id) override {
    return app_.session_manager.stop_session(session_id);
  }

 private:
  AppState& app_;
};

}  // namespace

std::unique_ptr<DrainTargets> drain_targets(AppState& app) {
  return std::make_unique<ApplicationDrainTargets>(app);
}

void request_shutdown(AppState& app, AppHandle& handle) {
  if (app.closing.load(std::memory_order_acquire) == kAppClosed) handle.exit(0);
}

Result<void> drain_operations(AppState& app) {
  app.package_control.send(DownloadControl::cancel);
  app.update_manager->cancel();
  // Nothing but a stop of the wait can end it, and nothing here asks for one.
  if (!app.operations.write()) return fail(feature_not_available());
  return {};
}

}  // namespace pending
}  // namespace launcher
