// Command bodies of the emulator settings: registering an emulator the user
// chose, preparing one from its reviewed packages and cancelling that, and
// importing a system file.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_registration.hpp"
#include "emulators/package_source.hpp"
#include "emulators/readiness.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// PACKAGE_BUSY, a preparation already running in this application
LauncherError preparation_busy();

// Run inside the operations gate, on the emulator manager, as blocking work.
Result<EmulatorRegistration> emulator_register(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                               std::string profile_id, std::string binary,
                                               std::optional<std::string> core, std::string version);

// When the router dispatches a preparation: the cancels dispatched before it,
// which the preparation hands back to emulator_package_prepare.
std::uint64_t emulator_package_prepare_dispatched(AppState& app);

// Run inside the operations gate. A cancel dispatched after this preparation
// (after `cancels_before`) ends it canceled, even one answered before it
// began: then it takes nothing and answers the cancellation. Refused at once
// while another preparation runs; otherwise the package control goes back
// to Run (an earlier cancel has done its work) unless the application began
// closing meanwhile, which leaves it at Cancel. Resolves once, at the end.
Result<EmulatorRegistration> emulator_package_prepare(
    AppState& app, const rt::OperationGate::ReadGuard& inside, std::uint64_t cancels_before,
    std::string profile_id, std::optional<std::vector<EmulatorPackageSource>> sources);

// When the router dispatches a cancel: counts it, so that every preparation
// dispatched before it ends canceled, and sets the package control to
// Cancel, whatever it held, so a running one stops at its next look and
// reports its own error. A preparation dispatched later sets Run again. No
// gate, no lock and no wait, so it also reaches a preparation while a
// shutdown drains. Never fails.
void emulator_package_cancel(AppState& app);

// Run inside the operations gate. Both arguments reach the emulator
// subsystem exactly as given, as blocking work.
Result<std::string> system_file_import(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                       std::string profile_id, std::string source);

// What the emulator settings show of one profile, built fresh for each call.
struct ProfileState {
  EmulatorProfile profile;
  std::optional<EmulatorRegistration> registration;
  PreparationStatus status;
  // The reviewed packages that prepare the profile on this computer; empty
  // when no unique choice exists (the reason is then one of the issues).
  std::vector<EmulatorPackage> packages;
  // The emulator can be opened on its own settings.
  bool can_configure = false;

  // {"profile", "registration", "status", "packages", "canConfigure"}
  json::Value to_json() const;
};

// Adds an issue the readiness check did not list: the status is no longer
// ready, and an issue with the same code and message is listed only once.
void push_issue(PreparationStatus& status, LauncherError issue);

// Every profile in table order, for the manager's host. A failed readiness
// check or registration read ends the list; a missing package choice or a
// configuration that cannot be built becomes an issue of its profile. A stop
// of `stop` ends the hashing of the registered emulators, and the list, with
// HASH_INTERRUPTED.
Result<std::vector<ProfileState>> profile_states(const EmulatorManager& emulators, std::stop_token stop = {});

// profile_states as blocking work. Not gated: nothing waits for it but the
// router, whose stop is `stop`.
Result<std::vector<ProfileState>> emulator_profiles(AppState& app, std::stop_token stop = {});

// The game's preparation status, as blocking work. Not gated: it still
// answers while a shutdown drains, and ends early on `stop`, as
// emulator_profiles does.
Result<PreparationStatus> game_prepare(AppState& app, std::string game_id, std::stop_token stop = {});

}  // namespace launcher
