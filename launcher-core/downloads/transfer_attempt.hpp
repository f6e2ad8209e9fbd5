// One attempt at bringing an artifact of a job onto disk, and the errors only
// an attempt raises. An attempt never retries and never leaves the partial
// file and its progress row disagreeing; whether to try again is the caller's
// decision, taken from the Failure it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/transfer_control.hpp"
#include "records/transfer_retry.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/time.hpp"

namespace launcher {

class CatalogStore;

LauncherError local_artifact_changed();       // ARTIFACT_CHECKSUM_MISMATCH, a finished file changed on disk
LauncherError insufficient_download_space();  // INSUFFICIENT_DISK_SPACE
LauncherError download_http_error(long status);  // DOWNLOAD_HTTP_ERROR

struct DownloadedArtifact {
  std::string artifact_id;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

// What an attempt is built with besides its arguments; the defaults are the
// product's, tests shorten the time-outs and bring their CA.
struct TransferSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for the next bytes; the whole transfer has no limit.
  std::chrono::milliseconds read_timeout{30'000};
  http::ClientOptions client;
  // The wall clock that Retry-After dates are measured against; the system's
  // when empty.
  std::function<time::Instant()> now;
};

using AttemptResult = tl::expected<DownloadedArtifact, Failure>;

// One attempt, never retried here: resumes the partial file with a range when
// the stored validator proves the server still has the same file, appends the
// body while saving and broadcasting progress, and verifies the finished file.
// `url` replaces the manifest's address (a mirror). The partial file and its
// row are left consistent whatever happens, so the next attempt can resume.
AttemptResult attempt_download(const CatalogStore& store, DownloadEvents& events,
                               const std::filesystem::path& data_dir, std::string_view job_id,
                               std::string_view artifact_id, ControlReceiver& control, const DiskSpace& disk,
                               std::optional<std::string_view> url = std::nullopt,
                               const TransferSettings& settings = {});

}  // namespace launcher
