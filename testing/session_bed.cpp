/*
 * Sets up a temporary data directory whose catalog holds six games: four nes games and one 3ds
 * game are installed, and one more nes game is in the catalog only. SessionManagers are started
 * over that directory with a fresh EmulatorManager each time. Shell scripts are written to the
 * temporary folder; counted() wraps a program so that each start appends its process id to
 * `starts`, which starts() reads back. The two free functions give a launch builder, or a manager
 * that never launches, without a SessionBed.
 */
#include "testing/session_bed.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "install/layout.hpp"
#include "records/installation.hpp"
#include "sessions/session_history.hpp"
#include "testing/store_fixtures.hpp"

namespace launcher::testing {

LaunchBuilder stand_in_builder(std::filesystem::path program, std::vector<std::string> args,
                               std::filesystem::path working_directory) {
  // Only profile_id is taken from the request; the emulator manager and the other two strings are
  // ignored. The captured program, arguments and folder are copied into every command built.
  return [args = std::move(args), working_directory = std::move(working_directory),
          program = std::move(program)](const EmulatorManager&, const std::optional<std::string>&,
                                        const std::string& profile_id,
                                        const std::string&) -> Result<LaunchCommand> {
    LaunchCommand command;
    command.profile_id = profile_id;
    command.program = program;
    command.args.assign(args.begin(), args.end());
    command.working_directory = working_directory;
    return command;
  };
}

// Each step throws runtime_error with the error's display text. Nothing creates
// data_root/"no-supervisor", which is what makes a launch fail.
SessionManager idle_session_manager(const std::filesystem::path& data_root) {
  auto store = CatalogStore::open(data_root / "library.sqlite");
  if (!store) throw std::runtime_error(store.error().display());
  auto emulators = EmulatorManager::create(store->path(), data_root, build_host_target());
  if (!emulators) throw std::runtime_error(emulators.error().display());
  auto manager = SessionManager::start_with_supervisor(std::move(*emulators), data_root / "no-supervisor");
  if (!manager) throw std::runtime_error(manager.error().display());
  return std::move(*manager);
}

// temp_ is declared first, so it exists before data_ is derived from it and before bed_ is built
// over data_.
SessionBed::SessionBed() : data_(temp_ / "data"), bed_(data_) {
  std::vector<CatalogGame> games;
  for (int n = 0; n < 4; ++n)
    games.push_back(make_game(nes_game(n), "Oito Bits " + std::to_string(n), "nes"));
  games.push_back(make_game(ds3_game(), "Dupla Tela", "3ds"));
  games.push_back(make_game(absent_game(), "Ausente", "nes"));
  // The catalog is filled first, and installations are then recorded only for games it holds.
  const auto applied = bed_.store().apply_snapshot(make_snapshot(games), "2024-05-02T00:00:00+00:00");
  if (!applied) throw std::runtime_error(applied.error().display());
  // Every installation shares the revision "rev", the relative path installations/<game>/job, an
  // empty fourth field and one timestamp.
  auto install = [&](const std::string& game, const std::string& slug) {
    bed_.record(Installation{game,
                             "rev",
                             make_manifest(game, slug),
                             "installations/" + game + "/job",
                             {},
                             "2024-05-02T00:00:00+00:00"});
  };
  for (int n = 0; n < 4; ++n) install(nes_game(n), "nes");
  install(ds3_game(), "3ds");
}

// Ids 401–404 belong to n = 0..3, 411 to the 3ds game and 412 to the absent one; any other n names
// no catalog game.
std::string SessionBed::nes_game(int n) {
  return game_id(401 + static_cast<std::uint64_t>(n));
}
std::string SessionBed::ds3_game() {
  return game_id(411);
}
std::string SessionBed::absent_game() {
  return game_id(412);
}

// Builds a new manager over the library on every call and throws if that fails.
EmulatorManager SessionBed::emulators() const {
  auto manager = EmulatorManager::create(database(), data_, build_host_target());
  if (!manager) throw std::runtime_error(manager.error().display());
  return std::move(*manager);
}

Result<SessionManager> SessionBed::start(SessionManagerOptions options,
                                         const std::filesystem::path& supervisor) const {
  return SessionManager::start_with_supervisor(emulators(), supervisor, std::move(options));
}

std::filesystem::path SessionBed::script(std::string_view name, std::string_view body) const {
  const std::filesystem::path path = temp_ / name;
  {
    // The stream is closed at the end of this scope, so the file is complete before chmod makes it
    // executable. Any earlier file with the same name is overwritten.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

std::filesystem::path SessionBed::counted(const std::filesystem::path& program) const {
  // exec keeps the shell's process id, so the id written to `starts` is the program's own.
  return script("counted-" + program.filename().string(),
                "echo $$ >> '" + (temp_ / "starts").string() + "'\nexec '" + program.string() + "' \"$@\"\n");
}

// Reads whitespace-separated ids until the end or the first token that is not a number; with no
// `starts` file the list is empty.
std::vector<pid_t> SessionBed::starts() const {
  std::ifstream in(temp_ / "starts");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Gives nullopt when the session has no game id, when reading the history fails or when no stored
// row has the same id.
std::optional<Session> SessionBed::row(const Session& session) const {
  if (!session.game_id) return std::nullopt;
  auto sessions = history(store(), *session.game_id);
  if (!sessions) return std::nullopt;
  for (auto& stored : *sessions)
    if (stored.id == session.id) return stored;
  return std::nullopt;
}

std::filesystem::path SessionBed::lay_out_nes_game(const std::string& game_id,
                                                   const std::string& entrypoint) const {
  // The manifest holds a single zip artifact, and its console slug is set to nes before it is
  // queued, so that the new job id names the installation folder.
  InstallManifest manifest = bed_.manifest(game_id, {{"game.zip", ArtifactFormat::zip, "zip"}}, entrypoint);
  manifest.console_slug = "nes";
  const std::string job = bed_.queue(manifest);
  const Installation installation =
      bed_.lay_out(installation_relative_path(game_id, job), job, manifest, {{entrypoint, "rom"}})
          .installation;
  bed_.record(installation);
  // The entrypoint file lives under the installation's "content" folder inside the data directory.
  return data_ / installation.relative_path / "content" / entrypoint;
}

}  // namespace launcher::testing
