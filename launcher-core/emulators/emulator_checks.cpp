/*
 * Decides whether a registered emulator may still be used on this host. Architecture checks read a
 * file's targets through inspect_binary and pass them to check_targets, which may ask the arch
 * tool whether Intel code can run. Identity checks compare SHA-256 digests against the reviewed
 * package list, or against the path of the installed package. verify_registration chains these
 * checks in a fixed order and returns the first failing step's error, so that order decides which
 * error a registration with several faults reports.
 */
#include "emulators/emulator_checks.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_data.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_saves.hpp"
#include "emulators/package_install.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// Linear search; a target listed twice changes nothing.
bool lists_target(const std::vector<HostTarget>& targets, HostTarget target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// Installed packages live under the root, then the package folder for the id, then the archive
// sha256. A different archive digest therefore gives a different folder.
stdfs::path package_folder(const EmulatorManager& manager, const EmulatorPackage& package) {
  return manager.root() / emulator_package_folder(package.id) / package.sha256;
}

}  // namespace

LauncherError native_required() {
  return {"EMULATOR_ARCHITECTURE",
          "Este perfil exige um executável e core nativos. Selecione o pacote ARM64 ou universal neste Mac."};
}
LauncherError binary_architecture() {
  return {"EMULATOR_ARCHITECTURE", "A arquitetura do binário não corresponde a este computador."};
}
LauncherError rosetta_required() {
  return {"ROSETTA_REQUIRED",
          "Este emulador é Intel e precisa do Rosetta neste Mac. Instale o Rosetta pelo macOS e confira a "
          "preparação novamente."};
}
LauncherError core_missing() {
  return {"CORE_MISSING", "Selecione o core exigido por este console."};
}
LauncherError core_not_reviewed() {
  return {"CORE_IDENTITY",
          "Este arquivo não é o core revisado para o console. Use Baixar e preparar ou importe os pacotes "
          "indicados."};
}
LauncherError core_never_matched() {
  return {"CORE_IDENTITY", "Prepare este perfil novamente para verificar a identidade do core."};
}
LauncherError core_changed() {
  return {"CORE_CHANGED", "O core mudou. Prepare novamente este perfil."};
}
LauncherError emulator_changed() {
  return {"EMULATOR_CHANGED", "O emulador mudou. Selecione-o novamente para conferir sua versão."};
}
LauncherError registration_outdated() {
  return {"EMULATOR_VERSION", "Prepare novamente este perfil após a atualização."};
}
LauncherError reviewed_package_required() {
  return {"PACKAGE_REQUIRED", "Prepare o pacote oficial revisado deste emulador pelo launcher."};
}
LauncherError ppsspp_saves_changed() {
  return {"SAVE_DIRECTORY_CHANGED",
          "A pasta de saves do PPSSPP mudou. Prepare este perfil novamente antes de jogar."};
}
LauncherError data_directory_pending() {
  return {"SAVE_DIRECTORY_PENDING", "Prepare a pasta de dados deste emulador antes de jogar."};
}

// Runs the configured arch tool with `-x86_64 /usr/bin/true`, which succeeds only when x86_64 code
// can start here. A missing result, a non-zero exit and a timeout all count as unavailable.
// Nothing is cached, so each call runs the tool again.
bool rosetta_available(const EmulatorOptions& options) {
  CommandRequest request;
  request.program = options.tools.arch;
  request.args = {"-x86_64", "/usr/bin/true"};
  // Only the exit status and the timeout are read, so no output is kept.
  request.output_cap = 0;
  const auto output = options.run_command(request);
  return output && output->exit_status == 0 && !output->timed_out;
}

// Example: on host mac_arm64, targets {mac_x64} with translation allowed make one
// rosetta_available call. Targets {mac_arm64, mac_x64} pass with no call. On an unsupported host,
// every list ends as binary_architecture.
Result<void> check_targets(const std::vector<HostTarget>& targets, bool translation_allowed,
                           const EmulatorManager& manager) {
  const HostTarget host = manager.host();
  // Intel-only means the x64 Mac target is listed and the arm64 one is not, so a universal list is
  // never Intel-only.
  const bool intel_only =
      !lists_target(targets, HostTarget::mac_arm64) && lists_target(targets, HostTarget::mac_x64);
  // Refusal without translation comes before Rosetta is considered, so the tool is not run in this
  // case.
  if (host == HostTarget::mac_arm64 && intel_only && !translation_allowed) return fail(native_required());
  if (host != HostTarget::unsupported && lists_target(targets, host)) return {};
  if (host == HostTarget::mac_arm64 && intel_only) {
    if (rosetta_available(manager.options())) return {};
    return fail(rosetta_required());
  }
  return fail(binary_architecture());
}

Result<void> check_architecture(const EmulatorManager& manager, const stdfs::path& file,
                                bool translation_allowed) {
  // The file is opened relative to the manager's root. Open and parse failures are returned as
  // they are.
  const fs::UniqueFd opened = TRY(open_for_reading(manager.root(), file));
  return check_targets(TRY(inspect_binary(opened)), translation_allowed, manager);
}

Result<std::string> emulator_file_sha256(const EmulatorManager& manager, const stdfs::path& file,
                                         std::stop_token stop) {
  return file_sha256(TRY(open_for_reading(manager.root(), file)), std::move(stop));
}

Result<void> check_profile_host(const EmulatorManager& manager, std::string_view profile_id) {
  // Every package the profile lists for this host is checked with translation allowed. The first
  // failure ends the loop, and errors from the profile lookup pass through unchanged.
  for (const EmulatorPackage& package :
       TRY(profile_emulator_packages(profile_id, manager.host(), manager.options())))
    TRY(check_targets(package.targets, true, manager));
  return {};
}

Result<void> validate_core_identity(std::string_view core_name, HostTarget host, std::string_view digest,
                                    const EmulatorOptions& options) {
  // A digest counts only when the name, a host target and binary_sha256 all match the same entry.
  // The right digest under another core name, or for another host, is rejected.
  for (const EmulatorPackage& package : TRY(approved_emulator_packages(options)))
    if (package.name == core_name && lists_target(package.targets, host) && package.binary_sha256 == digest)
      return {};
  return fail(core_not_reviewed());
}

Result<void> verify_advanced_identity(const EmulatorManager& manager, std::string_view profile_id,
                                      const stdfs::path& executable, std::string_view digest, bool deep) {
  const auto packages = TRY(profile_emulator_packages(profile_id, manager.host(), manager.options()));
  // Only the first package the profile lists for this host is compared.
  const EmulatorPackage& package = packages.front();
  const stdfs::path expected = package_folder(manager, package) / kContentFolder / package.entrypoint;
  // The exact entry-point path under the package's content folder and the digest must both match.
  // A byte-identical copy elsewhere still fails, because paths are compared as given.
  if (executable != expected || package.binary_sha256 != digest) return fail(reviewed_package_required());
  if (deep) TRY(verify_package(package, package_folder(manager, package)));
  return {};
}

Result<void> verify_registration(const EmulatorManager& manager, const EmulatorRegistration& registration,
                                 std::stop_token stop) {
  const EmulatorProfile chosen = TRY(profile(registration.profile_id));
  // A profile that names a core needs the earlier identity match to be recorded. This is checked
  // before any file is read.
  if (chosen.core_name && !registration.core_identity_verified) return fail(core_never_matched());
  // Exact string equality with the profile's version: any other version, older or newer, fails.
  if (registration.version != chosen.version) return fail(registration_outdated());
  // Only standalone kinds may run under Rosetta. The core is checked below with translation
  // refused.
  const bool standalone = is_standalone_kind(chosen.kind);
  TRY(check_architecture(manager, registration.binary, standalone));
  // The hash comes after the architecture check, so an Intel executable reports its architecture,
  // not a digest change.
  if (TRY(emulator_file_sha256(manager, registration.binary, stop)) != registration.binary_sha256)
    return fail(emulator_changed());
  if (standalone) {
    TRY(verify_advanced_identity(manager, registration.profile_id, registration.binary,
                                 registration.binary_sha256, false));
    if (!registration.data_directory) return fail(data_directory_pending());
    TRY(verify_emulator_data(manager.root(), chosen.kind, registration.binary, manager.host(),
                             *registration.data_directory, manager.options()));
  }
  // Core presence must match the profile. If the profile names no core, neither a core nor a core
  // digest may be stored; if it names one, both must be.
  if (!registration.core) {
    if (chosen.core_name || registration.core_sha256) return fail(core_missing());
  } else {
    if (!chosen.core_name || !registration.core_sha256) return fail(core_missing());
    TRY(check_architecture(manager, *registration.core, false));
    if (TRY(emulator_file_sha256(manager, *registration.core, stop)) != *registration.core_sha256)
      return fail(core_changed());
  }
  // For PPSSPP the save folder is detected again from the executable and validated under the root.
  // It must equal the stored memstick folder, and a missing stored folder also fails.
  if (chosen.kind == EmulatorKind::ppsspp) {
    const stdfs::path detected =
        TRY(detect_ppsspp_saves(registration.binary, manager.host(), manager.options()));
    const stdfs::path folder = TRY(validate_save_directory(manager.root(), detected));
    if (!registration.memstick_directory || *registration.memstick_directory != folder)
      return fail(ppsspp_saves_changed());
  }
  return {};
}

}  // namespace launcher
