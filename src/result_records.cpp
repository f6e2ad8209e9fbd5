/*
 * Builds one JSON object keyed by record name. Each value is a default-constructed record passed
 * through that record's own writer: its to_json member or a free *_to_json function. The keys are
 * fixed strings, so renaming a C++ type does not change its key here.
 */
#include "src/result_records.hpp"

#include "emulators/emulator_registration.hpp"
#include "records/model.hpp"
#include "sessions/session.hpp"
#include "src/access.hpp"
#include "src/download_list.hpp"
#include "src/emulator_commands.hpp"
#include "src/game_state.hpp"
#include "support/error_json.hpp"
#include "update/update_state.hpp"

namespace launcher {

json::Value result_record_samples() {
  json::Value out = json::Value::object();
  out["UpdateState"] = update_state_to_json(UpdateState{});
  out["UpdateRelease"] = update_release_to_json(UpdateRelease{});
  out["AccessState"] = AccessState{}.to_json();
  out["CatalogState"] = CatalogState{}.to_json();
  out["SyncResult"] = SyncResult{}.to_json();
  out["GamePage"] = GamePage{}.to_json();
  out["LibraryGame"] = LibraryGame{}.to_json();
  out["ConsoleSummary"] = ConsoleSummary{}.to_json();
  out["DownloadSnapshot"] = DownloadSnapshot{}.to_json();
  out["NamedDownload"] = NamedDownload{}.to_json();
  out["DownloadJob"] = DownloadJob{}.to_json();
  out["Session"] = session_to_json(Session{});
  out["GameState"] = GameState{}.to_json();
  out["PreparationStatus"] = PreparationStatus{}.to_json();
  // PreparationIssue has no record type of its own; a default LauncherError written by
  // error_to_json stands for it.
  out["PreparationIssue"] = error_to_json(LauncherError{});
  out["ProfileState"] = ProfileState{}.to_json();
  out["EmulatorProfile"] = EmulatorProfile{}.to_json();
  out["EmulatorRegistration"] = registration_to_json(EmulatorRegistration{});
  out["EmulatorPackage"] = EmulatorPackage{}.to_json();
  return out;
}

}  // namespace launcher
