// Command bodies of the ten download queue commands. None touches the queue
// itself: each sends one request to the download manager and answers its
// reply. Enqueue and refresh first fetch the game's install manifest from
// the catalog server; refresh checks the job's status before it does. All
// run inside the operations gate (`inside` is the caller's slot), which they
// hold across the manifest fetch and the wait for the manager's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/install_model.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;

// The id goes to the manifest fetch exactly as given, which refuses one that
// is not a hyphenated UUID.
Result<DownloadJob> download_enqueue(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                     std::string game_id);
// Only a paused or failed job is refreshed, with the manifest of the game the
// job itself names; any other status is INVALID_DOWNLOAD_TRANSITION before
// the server is asked. The access connection is built first, so a vault
// failure is reported whatever the job.
Result<DownloadJob> download_refresh(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                     std::string job_id);
Result<void> download_pause(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string job_id);
Result<void> download_cancel(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string job_id);
Result<void> download_resume(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string job_id);
// Lists go to the manager as received: no sorting, no duplicate removal.
Result<std::size_t> download_remove(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                    std::vector<std::string> job_ids);
Result<std::size_t> download_clear(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                   std::vector<DownloadStatus> statuses);
Result<void> download_move(AppState& app, const rt::OperationGate::ReadGuard& inside, std::string job_id,
                           std::uint64_t index);
Result<void> download_prioritize(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                 std::string job_id);
// Any byte reaches the store, which allows 1 to 5.
Result<void> download_concurrency_set(AppState& app, const rt::OperationGate::ReadGuard& inside,
                                      std::uint8_t value);

}  // namespace launcher
