// The state command tests start from, and reading the router's answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "downloads/download_manager.hpp"
#include "records/data_layout.hpp"
#include "src/access.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "store/store.hpp"
#include "support/error_json.hpp"
#include "support/json.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/session_bed.hpp"
#include "testing/supervisor_host.hpp"

namespace launcher::testing {

// The download manager of a state whose tests send it no request, or want
// DOWNLOAD_MANAGER_STOPPED: never started, over the library in `data_root`.
inline std::shared_ptr<DownloadManager> unstarted_downloads(const std::filesystem::path& data_root) {
  return DownloadManager::create(CatalogStore::open(data_root / kDatabaseFile).value(), data_root).value();
}

// Access to a catalogue address no test reaches, its secrets kept in memory.
inline AccessManager offline_access(
    std::shared_ptr<MemoryCredentialStore> vault = std::make_shared<MemoryCredentialStore>()) {
  return AccessManager("https://catalogo.example.test", true, std::move(vault));
}

// The parts of a test's application state that differ from the usual ones.
// Every member has its own initialiser, so a designated initialiser names only
// the parts a test changes.
struct AppSetup {
  // Unset: the library in the data folder.
  std::optional<CatalogStore> store{};
  // Unset: offline_access().
  std::optional<AccessManager> access{};
  // Unset: an idle manager over the data folder.
  std::optional<SessionManager> sessions{};
  std::unique_ptr<UpdateManager> update{};
  std::optional<EmulatorManager> emulators{};
};

// An application state over `data_root` whose download manager never starts.
inline AppState app_state(const std::filesystem::path& data_root, AppSetup setup = {}) {
  return AppState(
      setup.store ? std::move(*setup.store) : CatalogStore::open(data_root / kDatabaseFile).value(),
      setup.access ? std::move(*setup.access) : offline_access(), data_root, unstarted_downloads(data_root),
      setup.sessions ? std::move(*setup.sessions) : idle_session_manager(data_root), std::move(setup.update),
      std::move(setup.emulators));
}

// A session manager over `bed` whose games run the stand-in emulator, which
// says it is ready and then waits to be stopped.
inline Result<SessionManager> waiting_sessions(const SessionBed& bed) {
  SessionManagerOptions options;
  options.builder = stand_in_builder(fake_emulator(), {"--announce", "--wait"}, bed.temp().path());
  return bed.start(options, supervisor_host());
}

// The arguments of a command that names one thing by its id.
inline json::Value id_argument(const std::string& id) {
  return json::Value::object({{"id", id}});
}

// The value of an answer that must be one; null (and a test failure)
// otherwise.
inline json::Value value_of(const CommandReply& answer) {
  EXPECT_EQ(answer.kind, CommandReply::Kind::value) << answer.body;
  if (answer.kind != CommandReply::Kind::value) return nullptr;
  return json::parse_strict(answer.body).value();
}

// The error of an answer that must be one; an empty error otherwise.
inline LauncherError error_of(const CommandReply& answer) {
  EXPECT_EQ(answer.kind, CommandReply::Kind::error) << answer.body;
  if (answer.kind != CommandReply::Kind::error) return {};
  return error_from_json(json::parse_strict(answer.body).value()).value();
}

}  // namespace launcher::testing
