// The progress event of a job in transfer: the job as the queue stores it, with
// the rate measured by whoever is moving its bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/transfer_control.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace launcher {

class CatalogStore;

// Reads the job back on a connection of its own and broadcasts it as
// `progress` with `bytes_per_second` as its rate. No receiver is no error.
Result<void> emit_progress(const CatalogStore& store, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second);
// The same, reading the job on a connection the caller holds.
Result<void> emit_progress(sqlite::Connection& connection, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second);

}  // namespace launcher
