/*
 * Registers an executable chosen by the user against a profile, plus a core for the retro_arch
 * kind, and saves the result. register_emulator_controlled checks for cancellation, fetches the
 * profile, requires the given version to equal the profile's, and locks the data folder for
 * standalone kinds. It then canonicalises and hashes the paths and runs the identity,
 * architecture, package and --version checks before preparing the folders for that kind. Every
 * step returns early through TRY, so nothing is saved unless all of them pass, and cancellation is
 * checked again just before save_registration.
 */
#include "emulators/emulator_register.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/archive.hpp"
#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_data.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/emulator_resources.hpp"
#include "emulators/emulator_saves.hpp"
#include "records/managed_paths.hpp"
#include "support/runtime.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// The same six characters that isspace accepts in the C locale, with no dependence on the locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on runs of whitespace and drops empty pieces; the views point into line, so "  Version:
// 1.22.2 " gives ["Version:", "1.22.2"].
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// Any failure of canonicalize becomes errors::filesystem().
Result<stdfs::path> canonical_or_error(const stdfs::path& path) {
  auto resolved = canonicalize(path);
  if (!resolved) return fail(errors::filesystem());
  return std::move(*resolved);
}

// Accepts the binary only if some approved package named PPSSPP has this exact version, lists the
// current host among its targets and has the same binary SHA-256. A failure to load the package
// list is passed on unchanged.
Result<void> check_ppsspp_package(const EmulatorManager& manager, std::string_view version,
                                  std::string_view digest) {
  for (const EmulatorPackage& package : TRY(approved_emulator_packages(manager.options())))
    if (package.name == "PPSSPP" && package.version == version &&
        std::find(package.targets.begin(), package.targets.end(), manager.host()) != package.targets.end() &&
        package.binary_sha256 == digest)
      return {};
  return fail(ppsspp_package_required());
}

// At most one is set: memstick for ppsspp and data for standalone kinds; retro_arch sets neither.
struct Folders {
  std::optional<stdfs::path> memstick;
  std::optional<stdfs::path> data;
};

// Step 14: each preparation as blocking work of its own.
Result<Folders> prepare_folders(const EmulatorManager& manager, const EmulatorProfile& chosen,
                                const stdfs::path& executable, const ControlReceiver& control) {
  Folders folders;
  const stdfs::path root = manager.root();
  const HostTarget host = manager.host();
  const EmulatorOptions& options = manager.options();
  // retro_arch resources are prepared only for their effects; the result is not kept.
  if (chosen.kind == EmulatorKind::retro_arch) {
    TRY(rt::run_blocking(
        [&] { return retroarch_resources(root, executable, &control); },
        LauncherError{"EMULATOR_RESOURCES", "A preparação dos recursos do RetroArch foi interrompida."}));
  } else if (chosen.kind == EmulatorKind::ppsspp) {
    // First finds the save folder the ppsspp binary uses, then prepares it under root; a failure
    // in either step ends the lambda.
    folders.memstick = TRY(rt::run_blocking(
        [&]() -> Result<stdfs::path> {
          const stdfs::path detected = TRY(detect_ppsspp_saves(executable, host, options));
          return prepare_save_directory(root, detected);
        },
        LauncherError{"SAVE_DIRECTORY_PENDING", "A verificação da pasta de saves foi interrompida."}));
  } else {
    folders.data = TRY(rt::run_blocking(
        [&] { return prepare_emulator_data(root, chosen.kind, executable, host, options); },
        LauncherError{"SAVE_DIRECTORY_PENDING", "A preparação da pasta de dados foi interrompida."}));
  }
  return folders;
}

}  // namespace

// The two EMULATOR_VERSION errors differ in which version disagreed: the one the caller selected,
// or the one the executable printed.
LauncherError version_not_profile() {
  return {"EMULATOR_VERSION", "A versão selecionada não corresponde ao perfil revisado."};
}
LauncherError version_reported() {
  return {"EMULATOR_VERSION", "O executável informou uma versão diferente do perfil revisado."};
}
LauncherError probe_timeout() {
  return {"EMULATOR_TIMEOUT", "O emulador não respondeu à consulta de versão."};
}
LauncherError core_unexpected() {
  return {"CORE_UNEXPECTED", "Este emulador não utiliza um core separado."};
}
LauncherError ppsspp_package_required() {
  return {"PACKAGE_REQUIRED", "Selecione o executável do pacote oficial revisado do PPSSPP."};
}

// Runs the executable with --version under an output cap and a deadline. Output over the cap, a
// non-zero exit and stdout that is not UTF-8 all count as an invalid binary, and a timeout gets
// its own error. over_cap is tested before timed_out, so output that hits both is reported as an
// invalid binary.
Result<std::string> probe_version(const EmulatorOptions& options, const stdfs::path& executable,
                                  std::size_t limit, std::chrono::milliseconds deadline) {
  CommandRequest request;
  request.program = executable;
  request.args = {"--version"};
  request.output_cap = limit;
  request.deadline = deadline;
  CommandOutput output = TRY(options.run_command(request));
  if (output.over_cap) return fail(invalid_binary());
  if (output.timed_out) return fail(probe_timeout());
  if (output.exit_status != 0) return fail(invalid_binary());
  if (!unicode::is_valid_utf8(output.stdout_bytes)) return fail(invalid_binary());
  return std::move(output.stdout_bytes);
}

// Scans the output line by line, trims one trailing \r, and accepts the first line whose first
// word is exactly "Version:" and whose second word equals version. Later words are ignored, so
// "Version: 1.22.2 (git)" matches 1.22.2.
bool retroarch_reports(std::string_view output, std::string_view version) {
  std::size_t start = 0;
  // The <= also examines the empty piece after a final newline; start then becomes size + 1, which
  // ends the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parts = words(line);
    if (parts.size() >= 2 && parts[0] == "Version:" && parts[1] == version) return true;
    start = end + 1;
  }
  return false;
}

// Trims whitespace at both ends and then strips every leading v, so " v1.20.4\n" and "vv1.20.4"
// both equal 1.20.4, while any extra text after the number fails.
bool ppsspp_reports(std::string_view output, std::string_view version) {
  while (!output.empty() && is_space(output.front())) output.remove_prefix(1);
  while (!output.empty() && is_space(output.back())) output.remove_suffix(1);
  while (!output.empty() && output.front() == 'v') output.remove_prefix(1);
  return output == version;
}

Result<EmulatorRegistration> register_emulator_controlled(
    const EmulatorManager& manager, std::string_view profile_id, const stdfs::path& executable,
    const std::optional<stdfs::path>& core, std::string_view version, const ControlReceiver& control) {
  TRY(check_control(control));
  const EmulatorProfile chosen = TRY(profile(profile_id));
  // The selected version must match the reviewed one before any file is opened or locked.
  if (version != chosen.version) return fail(version_not_profile());
  const bool standalone = is_standalone_kind(chosen.kind);
  std::optional<FileLock> data_lock;
  // Only standalone kinds take the lock, and data_lock lives until this function returns, so it
  // covers the folder preparation and the save.
  if (standalone)
    data_lock = TRY(lock_emulator_data(manager.root(), chosen.kind, manager.host(), manager.options()));

  const stdfs::path binary = TRY(canonical_or_error(executable));
  const std::string binary_digest = TRY(emulator_file_sha256(manager, binary));
  // Standalone binaries must also pass verify_advanced_identity, using the digest just computed.
  if (standalone) TRY(verify_advanced_identity(manager, profile_id, binary, binary_digest, true));
  TRY(check_architecture(manager, binary, standalone));
  std::optional<stdfs::path> core_path;
  if (core) core_path = TRY(canonical_or_error(*core));
  // A core given for a kind other than retro_arch is rejected, but only after it has been
  // canonicalised, so a core path that cannot be resolved reports the filesystem error first.
  if (chosen.kind != EmulatorKind::retro_arch && core_path) return fail(core_unexpected());
  if (chosen.kind == EmulatorKind::retro_arch) {
    if (!core_path) return fail(core_missing());
    TRY(check_architecture(manager, *core_path, false));
  }
  if (chosen.kind == EmulatorKind::ppsspp) TRY(check_ppsspp_package(manager, version, binary_digest));

  // The version probe runs for retro_arch, and for ppsspp on every host except windows_x64;
  // standalone kinds are never probed.
  const bool probe = chosen.kind == EmulatorKind::retro_arch ||
                     (chosen.kind == EmulatorKind::ppsspp && manager.host() != HostTarget::windows_x64);
  if (probe) {
    // Uses the default output cap and deadline of probe_version.
    const std::string output = TRY(probe_version(manager.options(), binary));
    const bool reported = chosen.kind == EmulatorKind::retro_arch ? retroarch_reports(output, version)
                                                                  : ppsspp_reports(output, version);
    if (!reported) return fail(version_reported());
  }

  std::optional<std::string> core_digest;
  if (core_path) core_digest = TRY(emulator_file_sha256(manager, *core_path));
  // Runs only when the profile names a core and a core digest exists; for retro_arch both are
  // always true by this point.
  if (chosen.core_name && core_digest)
    TRY(validate_core_identity(*chosen.core_name, manager.host(), *core_digest, manager.options()));

  const Folders folders = TRY(prepare_folders(manager, chosen, binary, control));
  EmulatorRegistration registration;
  registration.profile_id = std::string(profile_id);
  registration.binary = binary;
  registration.core = core_path;
  registration.version = std::string(version);
  registration.binary_sha256 = binary_digest;
  registration.core_sha256 = core_digest;
  // True exactly for retro_arch, which had to pass validate_core_identity to reach here.
  registration.core_identity_verified = chosen.core_name.has_value();
  registration.memstick_directory = folders.memstick;
  registration.data_directory = folders.data;

  // A second cancellation check, so a cancel that arrives during folder preparation stops the
  // save.
  TRY(check_control(control));
  TRY(manager.save_registration(registration));
  return registration;
}

Result<EmulatorRegistration> register_emulator(const EmulatorManager& manager, std::string_view profile_id,
                                               const stdfs::path& executable,
                                               const std::optional<stdfs::path>& core,
                                               std::string_view version) {
  // Starts a new control in the run state and passes its receiver through, so the controlled path
  // runs unchanged.
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  return register_emulator_controlled(manager, profile_id, executable, core, version, control.receiver);
}

}  // namespace launcher
