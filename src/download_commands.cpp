/*
 * Each command body forwards one request to the shared download manager and returns its reply
 * unchanged, including refusals such as DOWNLOAD_MANAGER_STOPPED. The unnamed guard parameter only
 * shows that the caller holds the operations gate for the whole call. Enqueue and refresh first
 * need a catalog connection from the access manager and the game's install manifest. Refresh also
 * reads the stored job before fetching, so an unknown id fails without a request to the server.
 */
#include "src/download_commands.hpp"

#include "catalog/api.hpp"
#include "downloads/download_http_manifest.hpp"
#include "src/app_state.hpp"
#include "store/download_store.hpp"

namespace launcher {
namespace {

// True only for paused and error. For example, a ready or queued job gets the needs-pause error,
// and no manifest is fetched for it.
bool refreshable(DownloadStatus status) {
  return status == DownloadStatus::paused || status == DownloadStatus::error;
}

}  // namespace

Result<DownloadJob> download_enqueue(AppState& app, const OperationGuard&, std::string game_id) {
  // Declared outside the block so it outlives the connection's scope and can still be handed to
  // the manager.
  InstallManifest manifest;
  {
    // The connection is dropped before the request goes out.
    const CatalogApi api = TRY(app.access_manager.connection());
    manifest = TRY(fetch_install_manifest(api, game_id));
  }
  return app.download_manager->enqueue(manifest);
}

Result<DownloadJob> download_refresh(AppState& app, const OperationGuard&, std::string job_id) {
  InstallManifest manifest;
  {
    const CatalogApi api = TRY(app.access_manager.connection());
    // One short single-row read, on the command's own thread.
    const DownloadJob job = TRY(app.catalog_store.download_job(job_id));
    if (!refreshable(job.status)) return fail(download_refresh_needs_pause());
    // The game comes from the stored job, not from the command's arguments.
    manifest = TRY(fetch_install_manifest(api, job.game_id));
  }
  return app.download_manager->refresh(job_id, manifest);
}

Result<void> download_pause(AppState& app, const OperationGuard&, std::string job_id) {
  return app.download_manager->pause(job_id);
}

Result<void> download_cancel(AppState& app, const OperationGuard&, std::string job_id) {
  return app.download_manager->cancel(job_id);
}

Result<void> download_resume(AppState& app, const OperationGuard&, std::string job_id) {
  return app.download_manager->resume(job_id);
}

Result<std::size_t> download_remove(AppState& app, const OperationGuard&, std::vector<std::string> job_ids) {
  return app.download_manager->remove(std::move(job_ids));
}

Result<std::size_t> download_clear(AppState& app, const OperationGuard&,
                                   std::vector<DownloadStatus> statuses) {
  return app.download_manager->clear(std::move(statuses));
}

Result<void> download_move(AppState& app, const OperationGuard&, std::string job_id, std::uint64_t index) {
  return app.download_manager->move_to(job_id, index);
}

Result<void> download_prioritize(AppState& app, const OperationGuard&, std::string job_id) {
  return app.download_manager->prioritize(job_id);
}

Result<void> download_concurrency_set(AppState& app, const OperationGuard&, std::uint8_t value) {
  return app.download_manager->set_concurrency(value);
}

}  // namespace launcher
