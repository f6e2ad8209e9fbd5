/*
 * Builds the download list answer. read_download_queue moves each job and its game fields out of
 * the store's listing into NamedDownload rows, keeping the listing's order. download_list runs
 * that read as blocking work and only then adds the sessions running now. The to_json methods
 * flatten each row onto its job's own object and wrap the rows with concurrency and sessions.
 */
#include "src/download_list.hpp"

#include "src/app_state.hpp"

namespace launcher {

json::Value NamedDownload::to_json() const {
  // Starting from the job's object keeps its keys first and unnested; the game fields are appended
  // after them.
  json::Value out = job.to_json();
  out["name"] = name;
  out["consoleSlug"] = console_slug;
  out["coverUrl"] = json::from_optional(cover_url);
  out["addedAt"] = added_at;
  out["updatedAt"] = updated_at;
  return out;
}

json::Value DownloadSnapshot::to_json() const {
  json::Value out = json::Value::object();
  json::Value listed = json::Value::array();
  for (const NamedDownload& job : jobs) listed.push_back(job.to_json());
  out["jobs"] = std::move(listed);
  out["concurrency"] = concurrency;
  json::Value running = json::Value::array();
  for (const Session& session : sessions) running.push_back(session_to_json(session));
  out["sessions"] = std::move(running);
  return out;
}

Result<DownloadSnapshot> read_download_queue(const CatalogStore& store) {
  DownloadListing listing = TRY(store.download_listing());
  DownloadSnapshot snapshot;
  snapshot.jobs.reserve(listing.jobs.size());
  for (ListedDownload& listed : listing.jobs) {
    snapshot.jobs.push_back(NamedDownload{
        std::move(listed.entry.job), std::move(listed.name), std::move(listed.console_slug),
        std::move(listed.cover_url), std::move(listed.entry.created_at), std::move(listed.entry.updated_at)});
  }
  snapshot.concurrency = listing.concurrency;
  return snapshot;
}

Result<DownloadSnapshot> download_list(AppState& app) {
  // The lambda holds its own copy of the store, so the blocking work never touches app.
  auto snapshot = TRY(AppState::local([store = app.catalog_store] { return read_download_queue(store); }));
  snapshot.sessions = app.session_manager.active_sessions();
  return snapshot;
}

}  // namespace launcher
