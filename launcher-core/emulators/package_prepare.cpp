/*
 * Makes a profile's emulator ready in one call. It works out which packages the profile needs on
 * this host and gets each one, either by installing it or, when the caller supplies local files,
 * by importing those files. It then registers the result. The caller's control is checked before
 * the work, before each package and after the last, so a stop request ends the run between
 * packages. A supplied selection must name each needed package exactly once, and that is checked
 * before the host check.
 */
#include "emulators/package_prepare.hpp"

#include <utility>

#include "archive/archive.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_register.hpp"
#include "emulators/package_download.hpp"
#include "emulators/package_install.hpp"
#include "emulators/package_source.hpp"
#include "support/runtime.hpp"

namespace launcher {

LauncherError package_selection() {
  return LauncherError::make("PACKAGE_SELECTION",
                             "Selecione exatamente os pacotes indicados para este perfil.");
}

namespace {

// Exactly one source per needed package and nothing else.
bool matches_one_to_one(const std::vector<EmulatorPackageSource>& sources,
                        const std::vector<EmulatorPackage>& needed) {
  // Equal sizes plus exactly one match per needed id leave no room for a stray source. E.g. needed
  // {a, b} with sources {a, a} passes the size test, but a is counted twice, so the selection
  // fails.
  if (sources.size() != needed.size()) return false;
  for (const EmulatorPackage& package : needed) {
    std::size_t naming = 0;
    for (const EmulatorPackageSource& source : sources) naming += source.package_id == package.id ? 1 : 0;
    if (naming != 1) return false;
  }
  return true;
}

const EmulatorPackageSource& source_of(const std::vector<EmulatorPackageSource>& sources,
                                       const std::string& package_id) {
  for (const EmulatorPackageSource& source : sources)
    if (source.package_id == package_id) return source;
  // matches_one_to_one has already made sure there is one.
  return sources.front();
}

}  // namespace

Result<EmulatorRegistration> EmulatorManager::prepare_emulator_packages(
    std::string_view profile_id, const std::optional<std::vector<EmulatorPackageSource>>& sources,
    ControlReceiver control) const {
  TRY(check_control(control));
  const std::vector<EmulatorPackage> needed = TRY(profile_emulator_packages(profile_id, host(), options()));
  // A wrong selection fails before the host is checked or anything is fetched.
  if (sources && !matches_one_to_one(*sources, needed)) return fail(package_selection());
  TRY(check_profile_host(*this, profile_id));

  std::vector<InstalledEmulatorPackage> installed;
  for (const EmulatorPackage& package : needed) {
    TRY(check_control(control));
    if (!sources) {
      installed.push_back(TRY(install_emulator_package(package.id, control)));
      continue;
    }
    const std::filesystem::path file = source_of(*sources, package.id).source;
    installed.push_back(TRY(rt::run_blocking(
        [&] { return import_emulator_package(package.id, file, control); }, package_import_failed())));
  }
  TRY(check_control(control));

  // The first installed package gives the emulator's executable and the second, when present, its
  // core. The registered version comes from the profile, not from the packages.
  const std::filesystem::path executable = installed.front().executable;
  std::optional<std::filesystem::path> core;
  if (installed.size() > 1) core = installed[1].executable;
  const EmulatorProfile chosen = TRY(profile(profile_id));
  return register_emulator_controlled(*this, profile_id, executable, core, chosen.version, control);
}

}  // namespace launcher
