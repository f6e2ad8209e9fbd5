#include "downloads/network_error.hpp"

#include <optional>

#include "downloads/download_http.hpp"

namespace launcher {

LauncherError network_error(const http::Error& error) {
  if (error.kind == http::ErrorKind::timeout)
    return LauncherError::make("DOWNLOAD_TIMEOUT",
                               "A origem parou de responder. Você pode retomar o download.");
  return interrupted();
}

Failure network_failure(const http::Error& error, std::uint64_t progress) {
  if (error.kind == http::ErrorKind::request_build || error.kind == http::ErrorKind::redirect_refused)
    return Failure::fatal(network_error(error));
  return Failure::retryable(network_error(error), std::nullopt, progress);
}

}  // namespace launcher
