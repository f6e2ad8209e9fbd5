#include "src/download_list.hpp"

#include "src/app_state.hpp"
#include "src/pending/pending_features.hpp"

namespace launcher {

json::Value NamedDownload::to_json() const {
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
  DownloadSnapshot snapshot;
  auto entries = TRY(store.download_entries());
  snapshot.jobs.reserve(entries.size());
  for (DownloadEntry& entry : entries) {
    const LibraryGame game = TRY(store.get_game(entry.job.game_id));
    snapshot.jobs.push_back(NamedDownload{std::move(entry.job), game.game.name, game.game.console_slug,
                                          game.game.cover_url, std::move(entry.created_at),
                                          std::move(entry.updated_at)});
  }
  snapshot.concurrency = TRY(store.download_concurrency());
  return snapshot;
}

Result<DownloadSnapshot> download_list(AppState& app) {
  auto snapshot = TRY(AppState::local([store = app.catalog_store] { return read_download_queue(store); }));
  snapshot.sessions = pending::active_sessions(app);
  return snapshot;
}

}  // namespace launcher
