#include "src/emulator_commands.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include "emulators/emulator_register.hpp"
#include "src/app_state.hpp"
#include "src/pending/pending_features.hpp"

namespace launcher {

LauncherError preparation_busy() {
  return LauncherError::make("PACKAGE_BUSY", "Aguarde a preparação do emulador em andamento.");
}

Result<EmulatorRegistration> emulator_register(AppState& app, const OperationGuard&, std::string profile_id,
                                               std::string binary, std::optional<std::string> core,
                                               std::string version) {
  return AppState::local([manager = app.emulator_manager, profile_id = std::move(profile_id),
                          binary = std::move(binary), core = std::move(core), version = std::move(version)] {
    std::optional<std::filesystem::path> core_path;
    if (core) core_path = *core;
    return register_emulator(manager, profile_id, binary, core_path, version);
  });
}

Result<EmulatorRegistration> emulator_package_prepare(
    AppState& app, const OperationGuard&, std::string profile_id,
    std::optional<std::vector<EmulatorPackageSource>> sources) {
  const auto held = app.package_lock.try_lock();
  if (!held) return fail(preparation_busy());
  app.package_control.send(DownloadControl::run);
  // A shutdown that began after the gate let this command in has already
  // asked for Cancel, and the Run above must not undo that request.
  if (app.closing.load(std::memory_order_acquire) != kAppOpen) {
    app.package_control.send(DownloadControl::cancel);
    return fail(app_closing());
  }
  return app.emulator_manager.prepare_emulator_packages(profile_id, sources, app.package_control.subscribe());
}

void emulator_package_cancel(AppState& app) {
  app.package_control.send(DownloadControl::cancel);
}

Result<std::string> system_file_import(AppState&, const OperationGuard&, std::string profile_id,
                                       std::string source) {
  return AppState::local([profile_id = std::move(profile_id), source = std::move(source)] {
    return pending::import_system_file(profile_id, source);
  });
}

}  // namespace launcher
