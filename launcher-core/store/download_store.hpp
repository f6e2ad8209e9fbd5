// The download queue's side of the library database: jobs and their artifact
// rows, the status rules every change passes, the user's queue order and the
// resume data of each artifact. The operations themselves are members of
// CatalogStore (store.hpp); what lives here works on a connection the caller
// already holds, so other subsystems can read jobs inside their own
// transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace launcher {

// One row of the download list.
struct DownloadEntry {
  DownloadJob job;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const DownloadEntry&, const DownloadEntry&) = default;
};

// A row of the download list with its game as the library last stored it: a
// game the catalog dropped keeps its last name.
struct ListedDownload {
  DownloadEntry entry;
  std::string name;
  std::string console_slug;
  std::optional<std::string> cover_url;
};

// Every job in queue order with the concurrency setting, as of one moment.
struct DownloadListing {
  std::vector<ListedDownload> jobs;
  std::uint8_t concurrency = 0;
};

// Whether a job may go from `from` to `to`; staying in the same status never is.
bool download_transition_allowed(DownloadStatus from, DownloadStatus to);

// Reads one job. DOWNLOAD_NOT_FOUND when there is none.
Result<DownloadJob> get_job(sqlite::Connection& connection, std::string_view job_id);

// Writes one artifact's progress in its own immediate transaction, refused
// unless the job is downloading or verifying and its sums stay in range. A
// transfer calls it on the connection it holds for its saves
// (CatalogStore::connect_for_progress).
Result<void> save_progress(sqlite::Connection& connection, std::string_view job_id,
                           const ArtifactProgress& progress);

// Stores a manifest as a queued job, or returns the unfinished job the game
// already has when its manifest is equal. The caller holds an immediate
// transaction on `connection` and commits or rolls back.
Result<DownloadJob> enqueue_transaction(sqlite::Connection& connection, const InstallManifest& manifest);

LauncherError download_not_found();            // DOWNLOAD_NOT_FOUND
LauncherError game_unavailable();              // GAME_UNAVAILABLE
LauncherError manifest_game_mismatch();        // MANIFEST_GAME_MISMATCH
LauncherError download_already_queued();       // DOWNLOAD_ALREADY_QUEUED
LauncherError invalid_download_transition();   // INVALID_DOWNLOAD_TRANSITION, a status change
LauncherError download_refresh_needs_pause();  // INVALID_DOWNLOAD_TRANSITION, a manifest replacement
LauncherError download_not_in_queue();         // DOWNLOAD_NOT_IN_QUEUE
LauncherError download_still_active();         // DOWNLOAD_STILL_ACTIVE
LauncherError download_not_active();           // DOWNLOAD_NOT_ACTIVE
LauncherError invalid_progress();              // INVALID_PROGRESS, a bad record
LauncherError progress_total_too_large();      // INVALID_PROGRESS, the job's sums
LauncherError invalid_concurrency();           // INVALID_CONCURRENCY

}  // namespace launcher
