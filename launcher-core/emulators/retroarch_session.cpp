/*
 * Builds the per-session RetroArch setup that retroarch_session_command hands back as a launch
 * command. It first creates the game's save and state folders, the profile's system folder and the
 * session folder. It then writes the session's retroarch.cfg, and for two profiles a core options
 * file that the config points to. ConfigText renders each line, core_options picks the per-profile
 * overrides, and kResourceFolders maps config keys to subfolders of the prepared RetroArch
 * resources. Every file is written before the registration's core is checked, so a missing core
 * still leaves the session files on disk.
 */
#include "emulators/retroarch_session.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulators/config_path.hpp"
#include "emulators/emulator_resources.hpp"
#include "emulators/package_install.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

using Setting = std::pair<std::string_view, std::string_view>;

// RetroArch's own format: key, " = ", the value in double quotes, a line feed.
class ConfigText {
 public:
  // Appends the value as given, with no escaping; paths reach it through config_path, which the
  // tests show refuses a double quote and writes backslashes as slashes.
  void add(std::string_view key, std::string_view value) {
    text_.append(key).append(" = \"").append(value).append("\"\n");
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One core options file: its path inside the session folder and the lines it holds, written with
// the same ConfigText format as retroarch.cfg.
struct CoreOptions {
  std::string_view file;  // relative to the session folder
  std::vector<Setting> settings;
};

// The two cores whose defaults the launcher overrides: Mupen64Plus-Next on
// Apple silicon runs on the software RDP and RSP plugins, and Beetle VB is
// kept out of its stereoscopic mode.
std::optional<CoreOptions> core_options(std::string_view profile_id, HostTarget host) {
  // Only the mac_arm64 host gets the N64 overrides; on mac_x64 and windows_x64 the n64 profile
  // gets no options file, and so no video_driver line either.
  if (profile_id == "n64" && host == HostTarget::mac_arm64)
    return CoreOptions{"Mupen64Plus-Next/Mupen64Plus-Next.opt",
                       {{"mupen64plus-rdp-plugin", "angrylion"}, {"mupen64plus-rsp-plugin", "cxd4"}}};
  if (profile_id == "virtualboy") return CoreOptions{"Beetle VB/Beetle VB.opt", {{"vb_vr", "disabled"}}};
  return std::nullopt;
}

// Each key is set to the prepared resources folder joined with the paired subfolder, e.g.
// content_database_path becomes <resources>/database/rdb.
constexpr Setting kResourceFolders[] = {
    {"assets_directory", "assets"},  {"joypad_autoconfig_dir", "autoconfig"},
    {"libretro_info_path", "info"},  {"overlay_directory", "overlays"},
    {"video_shader_dir", "shaders"}, {"content_database_path", "database/rdb"},
};

}  // namespace

LauncherError launch_core_missing() {
  return {"CORE_MISSING", "Selecione o core deste console."};
}

Result<LaunchCommand> retroarch_session_command(const EmulatorManager& manager,
                                                const EmulatorProfile& profile,
                                                const EmulatorRegistration& registration,
                                                std::string_view game_id, std::string_view session_id,
                                                const stdfs::path& game_file) {
  const stdfs::path& root = manager.root();
  const std::string saves_relative = saves_folder(game_id);
  // The states folder is nested inside the saves folder, so both are made here before the config
  // refers to them; a linked saves folder is refused with UNSAFE_MANAGED_PATH before anything is
  // written.
  const ManagedDirectory saves = TRY(managed_directory(root, saves_relative));
  const ManagedDirectory states =
      TRY(managed_directory(root, saves_relative + "/" + std::string(kStatesFolder)));
  const ManagedDirectory system = TRY(managed_directory(root, emulator_system_folder(profile.id)));
  const ManagedDirectory session = TRY(managed_directory(root, emulator_session_folder(session_id)));

  ConfigText config;
  config.add("savefile_directory", TRY(config_path(saves.path)));
  config.add("savestate_directory", TRY(config_path(states.path)));
  config.add("system_directory", TRY(config_path(system.path)));
  // The file belongs to this one session: RetroArch must not save into it,
  // unpack assets of its own, or stop on menus the launcher already answers.
  for (std::string_view key : {"bundle_assets_extract_enable", "config_save_on_exit", "menu_show_load_core",
                               "menu_show_start_screen", "pause_nonactive"})
    config.add(key, "false");

  // When no resources folder comes back, as for a plain binary outside an application bundle, none
  // of the six resource keys is written.
  if (const auto resources = TRY(retroarch_resources(root, registration.binary, nullptr)))
    for (const auto& [key, folder] : kResourceFolders) config.add(key, TRY(config_path(*resources / folder)));

  if (const auto options = core_options(profile.id, manager.host())) {
    ConfigText lines;
    for (const auto& [key, value] : options->settings) lines.add(key, value);
    // The options file goes in before retroarch.cfg; because write_new_file refuses existing
    // files, a reused session id fails here, or at the config for profiles without options.
    TRY(write_new_file(session, options->file, lines.text()));
    if (profile.id == "n64") config.add("video_driver", "vulkan");
    config.add("global_core_options", "false");
    // Both keys point inside the session folder, so RetroArch reads the per-session options file
    // instead of its global one.
    config.add("rgui_config_directory", TRY(config_path(session.path)));
    config.add("core_options_path", TRY(config_path(session.path / options->file)));
  }

  TRY(write_new_file(session, kRetroArchConfigFile, config.text()));
  // Checked only after both files exist, so a registration without a core still leaves a complete
  // session folder behind, as the core-missing test expects.
  if (!registration.core) return fail(launch_core_missing());

  LaunchCommand command;
  command.profile_id = std::string(profile.id);
  command.program = registration.binary;
  // RetroArch receives the core with -L, the game file, then --config with the session's
  // retroarch.cfg, all as native paths, so backslashes stay as they are here.
  command.args = {"-L", registration.core->native(), game_file.native(), "--config",
                  (session.path / kRetroArchConfigFile).native()};
  command.working_directory = root;
  return command;
}

}  // namespace launcher
