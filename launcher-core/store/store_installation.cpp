/*
 * Reads one game's installation row and rebuilds the Installation record from it, parsing the
 * manifest and the file list from their stored JSON through store_rows::json_column. Any step that
 * fails ends the call with that step's error.
 */
#include <optional>
#include <string>

#include "records/installation.hpp"
#include "store/store.hpp"
#include "store/store_rows.hpp"

namespace launcher {

Result<std::optional<Installation>> CatalogStore::installation(std::string_view game_id) const {
  auto connection = TRY(connect());
  auto statement = TRY(connection.prepare(
      "SELECT game_id,revision,manifest_json,relative_path,files_json,installed_at FROM installations "
      "WHERE game_id=?1"));
  TRY(statement.bind(1, game_id));
  // A missing row is not an error: the call succeeds with an empty optional, which the tests read
  // as the game not being installed.
  if (!TRY(statement.step())) return std::optional<Installation>{};
  Installation installation;
  installation.game_id = TRY(statement.text(0));
  installation.revision = TRY(statement.text(1));
  installation.manifest = TRY(store_rows::json_column(statement, 2, InstallManifest::from_json));
  installation.relative_path = TRY(statement.text(3));
  installation.files = TRY(store_rows::json_column(statement, 4, installed_files_from_json));
  installation.installed_at = TRY(statement.text(5));
  return std::optional<Installation>(std::move(installation));
}

}  // namespace launcher
