// The library database `library.sqlite`: catalog, favourites, the download
// queue, installations, play sessions and emulator registrations.
//
// CatalogStore holds nothing but the file's path. Every operation opens its
// own connection and closes it before returning, so one store may be used
// from any number of threads, and the desktop application and each session
// supervisor process share the file (WAL lets readers go on during a write;
// writers queue on BEGIN IMMEDIATE for up to the 5-second busy time-out).
//
// CatalogStore is defined over four files that share store_rows.hpp:
// store.cpp holds open, connect, the schema and its migrations, and the two
// errors declared here; store_catalog.cpp the "Catalog" members;
// download_store.cpp the "Download queue" members, beside the
// connection-level operations of download_store.hpp; store_installation.cpp
// the "Installations" member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "records/installation.hpp"
#include "records/model.hpp"
#include "store/download_store.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace launcher {

// The schema this build writes; a file with a larger version is never touched.
inline constexpr std::uint32_t kSchemaVersion = 7;

class CatalogStore {
 public:
  // Creates the file's folder, switches the file to WAL and migrates it to
  // kSchemaVersion in one transaction. FILESYSTEM_ERROR when the folder cannot
  // be made, DATABASE_VERSION for a newer file, DATABASE_ERROR otherwise; a
  // failure leaves the file's schema, rows and version as they were.
  static Result<CatalogStore> open(std::filesystem::path path);
  // The store of a file that open() has already prepared, in this process or
  // another (the emulator manager keeps only the path): nothing is touched
  // until a connection is asked for.
  static CatalogStore existing(std::filesystem::path path) { return CatalogStore(std::move(path)); }

  // A fresh connection: read-write, created when missing, foreign keys on,
  // 5-second busy time-out. Subsystems that own other tables run their own
  // statements on it.
  Result<sqlite::Connection> connect() const;

  // A connection for progress saves (save_progress): as connect(), with the
  // log not synced at each commit.
  Result<sqlite::Connection> connect_for_progress() const;

  const std::filesystem::path& path() const { return path_; }

  // ---- Catalog (store_catalog.cpp) ----

  Result<CatalogState> state() const;
  // INVALID_SNAPSHOT before the file is touched; then all or nothing.
  Result<CatalogState> apply_snapshot(const CatalogSnapshot& snapshot, std::string_view synced_at) const;
  // The same, releasing each game as soon as it is written, so the records
  // and the database's cache are never both whole in memory.
  Result<CatalogState> apply_snapshot(CatalogSnapshot&& snapshot, std::string_view synced_at) const;
  // INVALID_QUERY before the file is touched.
  Result<GamePage> query_games(const CatalogQuery& query) const;
  // Ordered by slug text.
  Result<std::vector<ConsoleSummary>> list_consoles() const;
  // GAME_NOT_FOUND; a game no longer in the catalog is still found.
  Result<LibraryGame> get_game(std::string_view game_id) const;
  // GAME_NOT_FOUND when the game is not in the catalog.
  Result<void> set_favorite(std::string_view game_id, bool favorite) const;

  // ---- Download queue (download_store.cpp) ----

  Result<DownloadJob> enqueue(const InstallManifest& manifest) const;
  Result<void> set_download_status(std::string_view job_id, DownloadStatus target,
                                   const std::optional<LauncherError>& error) const;
  // Requeues a paused or failed job in place when the manifest is equal;
  // otherwise cancels it and queues a new job at its place.
  Result<DownloadJob> replace_download(std::string_view job_id, const InstallManifest& manifest) const;
  // 0 is first; an index past the end puts the job last.
  Result<void> move_download(std::string_view job_id, std::size_t index) const;
  // All listed jobs go, or none. Returns how many ids were given.
  Result<std::size_t> remove_finished_downloads(const std::vector<std::string>& job_ids) const;
  Result<void> save_artifact_progress(std::string_view job_id, const ArtifactProgress& progress) const;
  // Ordered by artifact id.
  Result<std::vector<ArtifactProgress>> artifact_progress(std::string_view job_id) const;
  // Jobs a previous process left downloading, verifying or installing become paused.
  Result<void> recover_downloads() const;
  Result<std::uint8_t> download_concurrency() const;
  // INVALID_CONCURRENCY outside 1..5.
  Result<void> set_download_concurrency(std::uint8_t concurrency) const;
  Result<DownloadJob> download_job(std::string_view job_id) const;
  // Parsed and validated again.
  Result<InstallManifest> job_manifest(std::string_view job_id) const;
  // Finished jobs included, in queue order.
  Result<std::vector<DownloadJob>> download_jobs() const;
  Result<std::vector<DownloadEntry>> download_entries() const;
  // One read transaction on one connection, so the jobs and the setting are
  // of the same moment. A job whose game row is missing is GAME_NOT_FOUND
  // and nothing comes back.
  Result<DownloadListing> download_listing() const;

  // ---- Installations (store_installation.cpp) ----

  // The game's recorded installation, none when it has no row. The id is
  // compared as text. A stored JSON text that does not read back is
  // DATABASE_ERROR, like any other failure of the file.
  Result<std::optional<Installation>> installation(std::string_view game_id) const;

 private:
  explicit CatalogStore(std::filesystem::path path) : path_(std::move(path)) {}
  // Both apply_snapshot; `owned_games`, when given, is the snapshot's games,
  // released as they are written.
  Result<CatalogState> apply(const CatalogSnapshot& snapshot, std::string_view synced_at,
                             std::vector<CatalogGame>* owned_games) const;

  std::filesystem::path path_;
};

LauncherError database_version();  // DATABASE_VERSION
LauncherError game_not_found();    // GAME_NOT_FOUND

}  // namespace launcher
