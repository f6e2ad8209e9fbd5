/*
 * Pins the exact relative names that the layout helpers and constants produce, one table row each,
 * so a renamed folder or file fails a row here instead of leaving behind data the launcher can no
 * longer find.
 */
#include "records/data_layout.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace launcher {
namespace {

// Folders written by earlier versions and paths stored in the database are
// found again only if every name is still spelled exactly this way.
TEST(DataLayout, NamesTheFoldersEarlierRunsLeft) {
  // Constants are wrapped in std::string so that every row has the same type as the helper
  // results, and `expected` stays a view of its literal.
  struct Case {
    std::string built;
    std::string_view expected;
  };
  const std::string id = "0b4c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  for (const auto& [built, expected] : std::initializer_list<Case>{
           {download_folder(id), "downloads/0b4c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3"},
           {partial_file_name("a1"), "a1.part"},
           {game_installations_folder("g"), "installations/g"},
           {installation_relative_path("g", "j"), "installations/g/j"},
           {trash_relative_path("j"), "trash/j"},
           {session_logs_folder("s"), "logs/sessions/s"},
           {emulator_package_folder("p"), "emulators/packages/p"},
           {emulator_package_attempts_folder("p"), "emulators/staging/p"},
           {emulator_system_folder("fds"), "emulators/system/fds"},
           {emulator_session_folder("s"), "emulators/sessions/s"},
           {saves_folder("psp"), "saves/psp"},
           {std::string(kPspSavesFolder), "saves/psp"},
           {std::string(kStagingFolder), "staging"},
           {std::string(kLocksFolder), "locks"},
           {std::string(kSessionsLockFile), "sessions.lock"},
           {std::string(kDatabaseFile), "library.sqlite"},
       }) {
    // Labels each failure with the expected text, because a bare EXPECT_EQ inside the loop would
    // not show which row broke.
    SCOPED_TRACE(expected);
    EXPECT_EQ(built, expected);
  }
}

}  // namespace
}  // namespace launcher
