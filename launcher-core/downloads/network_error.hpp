// What a failed request of the HTTP client means for a transfer: the error the
// user sees and whether the attempt may be tried again. The client's own text
// never reaches the error, so no address or token can end up in a log.
#pragma once

#include <cstdint>

#include "records/transfer_retry.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace launcher {

// DOWNLOAD_TIMEOUT for a time-out of the client, DOWNLOAD_CONNECTION for any
// other error.
LauncherError network_error(const http::Error& error);
// Fatal for a request that cannot be built and for a refused redirect;
// retryable (no Retry-After, `progress` bytes on disk) for everything else.
Failure network_failure(const http::Error& error, std::uint64_t progress);

}  // namespace launcher
