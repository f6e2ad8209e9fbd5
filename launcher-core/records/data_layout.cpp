/*
 * Builds paths relative to the data directory by joining a folder constant from data_layout.hpp
 * and an id with a single slash, and installation_relative_path nests a second join on top of the
 * game's folder.
 */
#include "records/data_layout.hpp"

namespace launcher {
namespace {

// Inserts exactly one "/" and checks nothing, so an empty name gives "folder/" and a name that
// contains slashes adds deeper levels.
std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path.append("/").append(name);
  return path;
}

}  // namespace

std::string download_folder(std::string_view job_id) {
  return joined(kDownloadsFolder, job_id);
}

std::string partial_file_name(std::string_view name) {
  // Appends the suffix with no separator, so "a1" becomes "a1.part".
  return std::string(name) + std::string(kPartialSuffix);
}

std::string game_installations_folder(std::string_view game_id) {
  return joined(kInstallationsFolder, game_id);
}

std::string installation_relative_path(std::string_view game_id, std::string_view job_id) {
  // For "g1" and "j9" this gives "installations/g1/j9", which always sits inside
  // game_installations_folder("g1").
  return joined(game_installations_folder(game_id), job_id);
}

std::string trash_relative_path(std::string_view job_id) {
  return joined(kTrashFolder, job_id);
}

std::string session_logs_folder(std::string_view session_id) {
  return joined(kSessionLogsFolder, session_id);
}

std::string emulator_package_folder(std::string_view package_id) {
  return joined(kEmulatorPackagesFolder, package_id);
}

std::string emulator_package_attempts_folder(std::string_view package_id) {
  return joined(kEmulatorStagingFolder, package_id);
}

std::string emulator_system_folder(std::string_view profile_id) {
  return joined(kEmulatorSystemFolder, profile_id);
}

std::string emulator_session_folder(std::string_view session_id) {
  return joined(kEmulatorSessionsFolder, session_id);
}

std::string saves_folder(std::string_view name) {
  return joined(kSavesFolder, name);
}

}  // namespace launcher
