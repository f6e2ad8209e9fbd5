#include "downloads/transfer_progress.hpp"

#include <utility>

#include "store/store.hpp"

namespace launcher {

Result<void> emit_progress(const CatalogStore& store, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second) {
  DownloadJob job = TRY(store.download_job(job_id));
  job.bytes_per_second = bytes_per_second;
  events.send(DownloadEvent{DownloadEvent::Progress{std::move(job)}});
  return {};
}

}  // namespace launcher
