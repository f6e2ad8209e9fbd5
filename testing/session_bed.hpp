// A data directory for session manager tests and benchmarks: a library with
// installed games, the emulator manager over it, and command builds that run
// the stand-in emulator under the real supervisor host.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_manager.hpp"
#include "sessions/launch_builder.hpp"
#include "sessions/session.hpp"
#include "sessions/session_manager.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::testing {

// Builds `program` (the stand-in emulator, testing/fake_emulator.hpp) with
// `args`, running in `working_directory`, for whatever profile was asked.
LaunchBuilder stand_in_builder(std::filesystem::path program, std::vector<std::string> args,
                               std::filesystem::path working_directory);

// A manager over `data_root` and its library.sqlite (opened and migrated
// here), for the state of the application's commands where no session is
// meant to start: its supervisor program does not exist, so a launch fails
// with FILESYSTEM_ERROR before anything runs.
SessionManager idle_session_manager(const std::filesystem::path& data_root);

class SessionBed {
 public:
  // Installed: nes_game(0..3) for nes, ds3_game() for 3ds. In the catalog
  // only: absent_game() (nes).
  SessionBed();

  static std::string nes_game(int n);
  static std::string ds3_game();
  static std::string absent_game();

  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path database() const { return data_ / "library.sqlite"; }
  const CatalogStore& store() const { return bed_.store(); }
  const TempDir& temp() const { return temp_; }

  EmulatorManager emulators() const;
  // `supervisor` is the supervisor host (testing/supervisor_host.hpp) or a
  // script standing in for it.
  Result<SessionManager> start(SessionManagerOptions options, const std::filesystem::path& supervisor) const;

  // An executable shell script in the temporary folder.
  std::filesystem::path script(std::string_view name, std::string_view body) const;
  // `program` behind a script that first appends its process id (which
  // the program keeps) to the file `starts` in the temporary folder.
  std::filesystem::path counted(const std::filesystem::path& program) const;
  // The process ids the counting scripts recorded, in order.
  std::vector<pid_t> starts() const;

  // The stored row of a session, read through the game's history.
  std::optional<Session> row(const Session& session) const;

  // Installs the nes game `game_id` again, this time as a real installation
  // folder whose receipt verifies, holding `entrypoint` alone; returns that
  // file's path.
  std::filesystem::path lay_out_nes_game(const std::string& game_id, const std::string& entrypoint) const;

 private:
  TempDir temp_{"sessions"};
  std::filesystem::path data_;
  InstallBed bed_;
};

}  // namespace launcher::testing
