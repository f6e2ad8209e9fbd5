// The page's one read of the download queue: every stored job in queue
// order with its game's name, console and cover, the stored number of
// simultaneous downloads, and the sessions running now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/install_model.hpp"
#include "sessions/session.hpp"
#include "store/store.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct AppState;

// One job as the list shows it.
struct NamedDownload {
  DownloadJob job;
  std::string name;
  std::string console_slug;
  std::optional<std::string> cover_url;
  // When the job row was created and last changed.
  std::string added_at;
  std::string updated_at;

  // The job's own keys, in its order and not nested, then "name",
  // "consoleSlug", "coverUrl", "addedAt", "updatedAt".
  json::Value to_json() const;
};

struct DownloadSnapshot {
  std::vector<NamedDownload> jobs;
  std::uint8_t concurrency = 0;
  std::vector<Session> sessions;

  // {"jobs","concurrency","sessions"}
  json::Value to_json() const;
};

// Every job with its game and the concurrency setting, in one read of the
// store. Any failure fails the whole list (a job whose game row is missing:
// GAME_NOT_FOUND); nothing partial comes back.
Result<DownloadSnapshot> read_download_queue(const CatalogStore& store);

// The command body: no gate, and nothing asked of the download manager. The
// store reads run as blocking work; the sessions are read afterwards.
Result<DownloadSnapshot> download_list(AppState& app);

}  // namespace launcher
