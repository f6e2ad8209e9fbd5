/*
 * Publishes a download job's progress: the job is reloaded from the store and sent as a Progress
 * event carrying the rate the caller measured.
 */
#include "downloads/transfer_progress.hpp"

#include <utility>

#include "store/download_store.hpp"
#include "store/store.hpp"

namespace launcher {

Result<void> emit_progress(const CatalogStore& store, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second) {
  auto connection = TRY(store.connect());
  return emit_progress(connection, job_id, events, bytes_per_second);
}

Result<void> emit_progress(sqlite::Connection& connection, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second) {
  DownloadJob job = TRY(get_job(connection, job_id));
  // The rate is set on the loaded copy only; nothing here writes it back to the store.
  job.bytes_per_second = bytes_per_second;
  events.send(DownloadEvent{DownloadEvent::Progress{std::move(job)}});
  return {};
}

}  // namespace launcher
