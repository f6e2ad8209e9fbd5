/*
 * Builds the LaunchCommand for a session: a game in its profile's emulator through build_launch,
 * or a standalone emulator opened without a game through build_configuration. Both reject the
 * session id before reading anything. They then resolve the profile and its EmulatorRegistration
 * through the manager and fail with a LauncherError at the first missing piece. build_launch hands
 * its checked pieces to play_command, which chooses the builder by profile kind. The four error
 * factories give the codes and user-facing messages that callers and tests compare against.
 */
#include "emulators/launch_commands.hpp"

#include <algorithm>
#include <optional>

#include "emulators/advanced_command.hpp"
#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/retroarch_session.hpp"
#include "emulators/system_checks.hpp"
#include "records/data_layout.hpp"
#include "records/installation.hpp"
#include "store/store.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// Fails with invalid_session whenever uuid::parse gives nothing; the tests show empty, non-UUID,
// upper-case and path-prefixed ids all refused this way.
Result<void> check_session_id(std::string_view session_id) {
  // It names the session's folder: only the canonical text is accepted, so
  // one session never has two folders.
  if (!uuid::parse(session_id)) return fail(invalid_session());
  // An empty success; callers TRY this before any read, so a bad id leaves the store and the files
  // untouched.
  return {};
}

// Exact comparison of the game file's extension, as lower_extension gives it, with each entry of
// profile.extensions; an empty list accepts no file.
bool accepts_extension(const EmulatorProfile& profile, const std::filesystem::path& game_file) {
  const std::string extension = lower_extension(game_file);
  return std::find(profile.extensions.begin(), profile.extensions.end(), extension) !=
         profile.extensions.end();
}

}  // namespace

LauncherError invalid_session() {
  return {"INVALID_SESSION", "Identificador de sessão inválido."};
}
// play_emulator_missing and configure_emulator_missing share the code EMULATOR_MISSING and differ
// only in their message.
LauncherError play_emulator_missing() {
  return {"EMULATOR_MISSING", "Prepare este emulador antes de jogar."};
}
LauncherError configure_emulator_missing() {
  return {"EMULATOR_MISSING", "Prepare este emulador antes de abrir a configuração."};
}
LauncherError integrated_profile() {
  return {"PROFILE_UNAVAILABLE", "Este perfil usa a preparação integrada do launcher."};
}

Result<LaunchCommand> build_launch(const EmulatorManager& manager, std::string_view game_id,
                                   std::string_view session_id, const InstallationVerifier& verify) {
  TRY(check_session_id(session_id));
  // Readiness is judged by prepare_game with the caller's verifier; a failure of the check itself
  // comes back as its own error.
  const PreparationStatus status = TRY(prepare_game(manager, game_id, verify));
  // Only the first issue is returned, and the rest are dropped.
  if (!status.issues.empty()) return fail(status.issues.front());
  // Read again rather than taken from the check: the files and rows may have
  // changed since, and the command must describe what is there now.
  const std::optional<Installation> installation =
      TRY(CatalogStore::existing(manager.database()).installation(game_id));
  // The row can vanish between the readiness check and this read; that gives game_not_installed
  // rather than a dangling path.
  if (!installation) return fail(game_not_installed());
  // The profile is the one readiness chose, not one named by the caller.
  const EmulatorProfile chosen = TRY(profile(status.profile_id));
  const std::optional<EmulatorRegistration> registration = TRY(manager.registration(chosen.id));
  if (!registration) return fail(play_emulator_missing());
  // The game's absolute path: manager root, the installation's relative folder, the content
  // folder, then the manifest's entrypoint.
  const std::filesystem::path game_file =
      manager.root() / installation->relative_path / kContentFolder / installation->manifest.entrypoint;
  // Checked last, so a missing emulator or installation is reported before an unsupported
  // entrypoint.
  if (!accepts_extension(chosen, game_file)) return fail(entrypoint_unsupported());
  return play_command(manager, chosen, *registration, game_id, session_id, game_file);
}

Result<LaunchCommand> play_command(const EmulatorManager& manager, const EmulatorProfile& profile,
                                   const EmulatorRegistration& registration, std::string_view game_id,
                                   std::string_view session_id, const std::filesystem::path& game_file) {
  // Only the RetroArch branch uses game_id and session_id; the other two ignore them.
  if (profile.kind == EmulatorKind::retro_arch)
    return retroarch_session_command(manager, profile, registration, game_id, session_id, game_file);
  if (profile.kind == EmulatorKind::ppsspp) {
    LaunchCommand command;
    command.profile_id = std::string(profile.id);
    command.program = registration.binary;
    // Escape ends PPSSPP, and with it the session, instead of opening its
    // menu.
    command.args = {"--escape-exit", game_file.native()};
    // PPSSPP runs from the manager's root with no environment, and its registration's data or
    // memstick folders are not passed.
    command.working_directory = manager.root();
    return command;
  }
  // Any other kind goes to advanced_command; the test shows that a registration without
  // data_directory gives launch_data_directory_pending there.
  return advanced_command(profile, registration, manager.host(), game_file);
}

Result<LaunchCommand> build_configuration(const EmulatorManager& manager, std::string_view profile_id,
                                          std::string_view session_id) {
  TRY(check_session_id(session_id));
  const EmulatorProfile chosen = TRY(profile(profile_id));
  // Basic profiles are refused before their registration is read, so a registered RetroArch or
  // PPSSPP profile still gets integrated_profile.
  if (is_basic_kind(chosen.kind)) return fail(integrated_profile());
  const std::optional<EmulatorRegistration> registration = TRY(manager.registration(profile_id));
  if (!registration) return fail(configure_emulator_missing());
  // Errors of the registration check, such as emulator_changed or data_directory_pending, are
  // returned unchanged.
  TRY(verify_registration(manager, *registration));
  // No game file: the emulator opens on its own settings.
  return advanced_command(chosen, *registration, manager.host(), std::nullopt);
}

}  // namespace launcher
