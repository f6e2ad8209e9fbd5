// Artifact transfer: one attempt at bringing an artifact of a job onto disk,
// its verification, the mapping of HTTP client errors, progress reports and
// the mirrors of the file archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download_http.hpp"
#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/time.hpp"

namespace launcher {

class CatalogStore;

// DOWNLOAD_TIMEOUT for a time-out of the client, DOWNLOAD_CONNECTION for any
// other error. The client's own text never reaches the error.
LauncherError network_error(const http::Error& error);
// Fatal for a request that cannot be built and for a refused redirect;
// retryable (no Retry-After, `progress` bytes on disk) for everything else.
Failure network_failure(const http::Error& error, std::uint64_t progress);

// Reads the job back on a connection of its own and broadcasts it as
// `progress` with `bytes_per_second` as its rate. No receiver is no error.
Result<void> emit_progress(const CatalogStore& store, std::string_view job_id, DownloadEvents& events,
                           std::uint64_t bytes_per_second);

LauncherError html_instead_of_artifact();     // HTML_INSTEAD_OF_ARTIFACT
LauncherError artifact_size_mismatch();       // ARTIFACT_SIZE_MISMATCH
LauncherError artifact_checksum_mismatch();   // ARTIFACT_CHECKSUM_MISMATCH, a download that is not the file
LauncherError local_artifact_changed();       // ARTIFACT_CHECKSUM_MISMATCH, a finished file changed on disk
LauncherError insufficient_download_space();  // INSUFFICIENT_DISK_SPACE
LauncherError download_http_error(long status);  // DOWNLOAD_HTTP_ERROR
LauncherError partial_not_regular();             // UNSAFE_MANAGED_PATH
LauncherError partial_has_links();               // UNSAFE_MANAGED_PATH

struct VerifiedFile {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// Syncs the open partial file `fd`, then reads it once from the start,
// hashing it and counting its bytes, looking at the control before every
// read. Refuses an HTML page, an empty file, a size other than the artifact's
// and a digest other than the artifact's, in that order. Never writes.
Result<VerifiedFile> verify(int fd, const InstallArtifact& artifact, ControlReceiver& control);

// The job id as the download folder is named: a canonical lower-case UUID
// (INVALID_DOWNLOAD_RESPONSE for anything else).
Result<std::string> download_folder_name(std::string_view job_id);
// downloads/{jobId} below the data directory, created when missing, open.
Result<ManagedDirectory> managed_download_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// The partial file `name` of a download folder, opened for reading and writing
// and created when missing, never truncated. Whatever is at the name must turn
// out, once open, to be a plain file with no other name: a link, folder, FIFO
// or device is refused without being waited on.
Result<fs::UniqueFd> open_partial(const ManagedDirectory& folder, std::string_view name);

// A header's value; an absent header is none, a value with a byte outside
// visible ASCII and tab is INVALID_DOWNLOAD_RESPONSE.
Result<std::optional<std::string_view>> header(const http::Headers& headers, std::string_view name);
// An entity tag that may serve as a validator: quoted, not weak.
bool strong_etag(std::string_view etag);
// The total of "bytes FIRST-LAST/TOTAL" when it continues at `offset` up to the
// last byte, within 2^53 - 1 and equal to `known_total` when there is one.
Result<std::uint64_t> parse_content_range(std::string_view value, std::uint64_t offset,
                                          std::optional<std::uint64_t> known_total);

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

// Where a file archive keeps mirrors of its items, and how to ask it.
struct ArchiveMirrorSettings {
  // The archive's host (with ":port" when not the default); only artifact
  // addresses on exactly this host are looked up.
  std::string domain;
  // "https://" and the host whose /metadata/ answers item fields.
  std::string metadata_base;
  // "." and the domain: every mirror server's name ends with it.
  std::string server_suffix;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};
  http::ClientOptions client;

  static ArchiveMirrorSettings internet_archive();
};

// The addresses of the same file on the archive's individual servers, in the
// order the archive lists them; empty whenever anything does not qualify or
// the archive cannot be asked. Never fails, never blocks longer than the two
// requests' time-outs. `interrupt` is the job's control
// (Interrupt::on_change of its receiver): a pause or cancel ends both requests
// at once, and the answer is then empty.
std::vector<std::string> archive_mirror_urls(const ArchiveMirrorSettings& settings,
                                             std::string_view artifact_url,
                                             const http::Interrupt& interrupt = {});

}  // namespace launcher
