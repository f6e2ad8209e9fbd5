#include "src/emulator_commands.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include "emulators/emulator_register.hpp"
#include "emulators/emulator_system.hpp"
#include "emulators/launch_commands.hpp"
#include "install/installed_game.hpp"
#include "src/app_state.hpp"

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

namespace {

bool canceled_since(const AppState& app, std::uint64_t cancels_before) {
  return app.package_cancels.load(std::memory_order_seq_cst) != cancels_before;
}

}  // namespace

std::uint64_t emulator_package_prepare_dispatched(AppState& app) {
  return app.package_cancels.load(std::memory_order_seq_cst);
}

Result<EmulatorRegistration> emulator_package_prepare(
    AppState& app, const OperationGuard&, std::uint64_t cancels_before, std::string profile_id,
    std::optional<std::vector<EmulatorPackageSource>> sources) {
  // Canceled before it began: it takes neither the lock nor the control (a
  // preparation dispatched after the cancel may hold both), so it is never
  // told "busy" by the one its cancel is stopping. Its own first look at a
  // control that says Cancel answers for it.
  if (canceled_since(app, cancels_before)) {
    auto canceled = rt::watch(DownloadControl::cancel);
    return app.emulator_manager.prepare_emulator_packages(profile_id, sources, std::move(canceled.receiver));
  }
  const auto held = app.package_lock.try_lock();
  if (!held) return fail(preparation_busy());
  app.package_control.send(DownloadControl::run);
  // A shutdown that began after the gate let this command in has already
  // asked for Cancel, and the Run above must not undo that request.
  if (app.closing.load(std::memory_order_acquire) != kAppOpen) {
    app.package_control.send(DownloadControl::cancel);
    return fail(app_closing());
  }
  // Nor must it undo a cancel dispatched since the look above. A cancel
  // counts itself before it sends, and the Run was sent before the count is
  // read again: a cancel that this read misses sends its Cancel after the
  // Run, and one that it sees may have sent before it.
  if (canceled_since(app, cancels_before)) app.package_control.send(DownloadControl::cancel);
  return app.emulator_manager.prepare_emulator_packages(profile_id, sources, app.package_control.subscribe());
}

void emulator_package_cancel(AppState& app) {
  app.package_cancels.fetch_add(1, std::memory_order_seq_cst);
  app.package_control.send(DownloadControl::cancel);
}

Result<std::string> system_file_import(AppState& app, const OperationGuard&, std::string profile_id,
                                       std::string source) {
  return AppState::local(
      [emulators = app.emulator_manager, profile_id = std::move(profile_id), source = std::move(source)] {
        return import_system_file(emulators, profile_id, std::filesystem::path(source));
      });
}

Result<PreparationStatus> game_prepare(AppState& app, std::string game_id, std::stop_token stop) {
  return AppState::local(
      [emulators = app.emulator_manager, game_id = std::move(game_id), stop = std::move(stop)] {
        return prepare_game(emulators, game_id, installation_verifier(), stop);
      });
}

json::Value ProfileState::to_json() const {
  json::Value out = json::Value::object();
  out["profile"] = profile.to_json();
  out["registration"] = registration ? registration_to_json(*registration) : json::Value(nullptr);
  out["status"] = status.to_json();
  out["packages"] = json::Value::array();
  for (const EmulatorPackage& package : packages) out["packages"].push_back(package.to_json());
  out["canConfigure"] = can_configure;
  return out;
}

void push_issue(PreparationStatus& status, LauncherError issue) {
  status.ready = false;
  for (const LauncherError& listed : status.issues)
    if (listed.code == issue.code && listed.message == issue.message) return;
  status.issues.push_back(std::move(issue));
}

Result<std::vector<ProfileState>> profile_states(const EmulatorManager& emulators, std::stop_token stop) {
  // Only checked, never run: the configuration command is built and dropped.
  constexpr std::string_view kProbeSession = "00000000-0000-4000-8000-000000000000";
  std::vector<ProfileState> states;
  for (const EmulatorProfile& profile : all_emulator_profiles()) {
    ProfileState state{profile, std::nullopt, TRY(prepare_profile(emulators, profile.id, stop)), {}, false};
    if (auto packages = profile_emulator_packages(profile.id, emulators.host(), emulators.options())) {
      state.packages = std::move(*packages);
    } else {
      push_issue(state.status, std::move(packages).error());
    }
    state.registration = TRY(emulators.registration(profile.id));
    // RetroArch and PPSSPP run through the launcher's own flow and have no
    // configuration session.
    if (!is_basic_kind(profile.kind) && state.registration) {
      auto command = build_configuration(emulators, profile.id, kProbeSession);
      if (command) {
        state.can_configure = true;
      } else {
        push_issue(state.status, std::move(command).error());
      }
    }
    states.push_back(std::move(state));
  }
  return states;
}

Result<std::vector<ProfileState>> emulator_profiles(AppState& app, std::stop_token stop) {
  return AppState::local(
      [emulators = app.emulator_manager, stop = std::move(stop)] { return profile_states(emulators, stop); });
}

}  // namespace launcher
