// The vocabulary every long transfer shares: the control value that pauses or
// cancels it, the free-space probe, the retry rule and the record of one failed
// attempt, Retry-After, HTML sniffing, and the download event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "error.hpp"
#include "install_model.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace launcher {

enum class DownloadControl : std::uint8_t { run = 0, pause = 1, cancel = 2 };

using ControlSender = rt::WatchSender<DownloadControl>;
using ControlReceiver = rt::WatchReceiver<DownloadControl>;

// The error that ends work stopped through its control: DOWNLOAD_CANCELED for
// a cancel, DOWNLOAD_PAUSED otherwise.
LauncherError stopped(DownloadControl control);

LauncherError protocol_error();  // INVALID_DOWNLOAD_RESPONSE
LauncherError interrupted();     // DOWNLOAD_CONNECTION, for a body that ended early

// Runs `operation(stop_token)` unless the control already says stop, and
// requests the token's stop as soon as the control is written again or its
// sender is gone. The control is looked at again when the operation returns,
// so a pause or cancel wins over data that arrived at the same moment; a
// change that writes Run also ends the work, as a pause.
template <class F>
auto interruptible(ControlReceiver& control, F&& operation) -> std::invoke_result_t<F, std::stop_token>;

// Sleeps `delay`, or ends early with the error of `stopped` when the control
// changes.
Result<void> wait_for_retry(std::chrono::nanoseconds delay, ControlReceiver& control);

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // Bytes free for the caller on the volume holding `path`.
  virtual IoResult<std::uint64_t> available(const std::filesystem::path& path) const = 0;
};

class SystemDiskSpace final : public DiskSpace {
 public:
  IoResult<std::uint64_t> available(const std::filesystem::path& path) const override;
};

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds longest_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds budget = std::chrono::seconds(60);
  std::chrono::nanoseconds jitter = std::chrono::milliseconds(500);
  std::uint32_t max_attempts = 5;
};

// One failed attempt: fatal (never retried) or retryable with the delay the
// server asked for and the bytes on disk when it ended.
struct Failure {
  struct Retryable {
    LauncherError error;
    std::optional<std::chrono::nanoseconds> retry_after;
    std::uint64_t progress = 0;
  };
  std::variant<LauncherError, Retryable> outcome;

  static Failure fatal(LauncherError error) { return Failure{std::move(error)}; }
  static Failure retryable(LauncherError error, std::optional<std::chrono::nanoseconds> retry_after,
                           std::uint64_t progress) {
    return Failure{Retryable{std::move(error), retry_after, progress}};
  }
  // An I/O failure is never worth retrying.
  static Failure from_io(const IoError& error) { return fatal(launcher::from_io(error)); }

  bool is_fatal() const { return std::holds_alternative<LauncherError>(outcome); }
  const LauncherError& error() const;
};

class Retries {
 public:
  explicit Retries(RetryPolicy policy) : policy_(policy) {}

  // The delay before the next attempt, or the error to give up with. The
  // counters start again whenever a failure reports more progress than any
  // before it.
  Result<std::chrono::nanoseconds> delay_after(const Failure& failure);

  std::uint32_t attempts() const { return attempts_; }
  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  RetryPolicy policy_;
  std::optional<std::uint64_t> progress_mark_;
  std::chrono::nanoseconds waited_{0};
  std::uint32_t attempts_ = 0;
};

// The delay a Retry-After value asks for: delta-seconds (an optional "+") or an
// HTTP date (a past one gives zero). Nothing for an absent or unreadable value.
std::optional<std::chrono::nanoseconds> retry_after(std::optional<std::string_view> value, time::Instant now);

// 429 and 5xx except 501 and 505: a retry may help.
bool transient_status(long status);

// The first bytes (at most 512) look like an HTML page rather than a file.
bool is_html(std::string_view first_bytes);

// ---- Download events ----

struct DownloadEvent {
  struct ManagerError {
    LauncherError error;
  };
  struct Progress {
    DownloadJob job;
  };
  struct StateChanged {
    DownloadJob job;
  };
  struct Restarted {
    std::string job_id;
    std::string artifact_id;
    std::string reason;
  };
  std::variant<ManagerError, Progress, StateChanged, Restarted> value;

  json::Value to_json() const;
};

inline constexpr std::size_t kDownloadEventCapacity = 512;
using DownloadEvents = rt::BroadcastSender<DownloadEvent>;

// ---------------------------------------------------------------------------

template <class F>
auto interruptible(ControlReceiver& control, F&& operation) -> std::invoke_result_t<F, std::stop_token> {
  const DownloadControl current = control.get_and_mark_seen();
  if (current != DownloadControl::run) return fail(stopped(current));
  std::stop_source stop;
  // Registered before the last look at the value, so no change is missed.
  rt::WakeHook hook = control.on_change([&stop] { stop.request_stop(); });
  if (control.has_changed() || control.is_closed()) return fail(stopped(control.get()));
  auto output = std::forward<F>(operation)(stop.get_token());
  hook.reset();
  if (control.has_changed() || control.is_closed()) return fail(stopped(control.get()));
  return output;
}

}  // namespace launcher

// ===========================================================================
// Artifact transfer: one attempt at bringing an artifact of a job onto disk,
// its verification, the mapping of HTTP client errors, progress reports and
// the mirrors of the file archive.

#include "support/http.hpp"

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

// downloads/{jobId} below the data directory, created when missing; the id
// must be a canonical lower-case UUID (INVALID_DOWNLOAD_RESPONSE otherwise).
Result<std::filesystem::path> managed_download_dir(const std::filesystem::path& data_dir,
                                                   std::string_view job_id);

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
// requests' time-outs.
std::vector<std::string> archive_mirror_urls(const ArchiveMirrorSettings& settings,
                                             std::string_view artifact_url);

}  // namespace launcher

// ---- Install manifests from the catalog server (download_http_manifest.cpp) ----

#include <cstddef>

namespace launcher {

class CatalogApi;

// The largest manifest answer read: 1 MiB.
inline constexpr std::size_t kManifestAnswerLimit = 1024 * 1024;

// Asks the catalog server for the install manifest of `game_id` (a hyphenated
// UUID in any letter case, sent as given) and returns it parsed, validated and
// checked to belong to that game. Writes nothing. Errors: an id of another
// form, an unreadable Content-Type or a body over the limit are
// INVALID_DOWNLOAD_RESPONSE; ACCESS_REQUIRED before anything is sent to a
// remote server without a token; MANIFEST_TIMEOUT / MANIFEST_CONNECTION;
// ACCESS_REQUIRED / ACCESS_DENIED for 401 / 403; MANIFEST_UNAVAILABLE for 404;
// INVALID_MANIFEST_RESPONSE for any other status or a non-JSON answer;
// INVALID_DATA, the manifest rules' own errors, then MANIFEST_GAME_MISMATCH.
Result<InstallManifest> fetch_install_manifest(const CatalogApi& api, std::string_view game_id);

// MANIFEST_TIMEOUT for a time-out, MANIFEST_CONNECTION for any other failure.
LauncherError manifest_network_error(const http::Error& error);
LauncherError manifest_unavailable();       // MANIFEST_UNAVAILABLE
LauncherError invalid_manifest_response();  // INVALID_MANIFEST_RESPONSE
// MANIFEST_GAME_MISMATCH as the server's answer raises it: the manifest names
// another game. (The download queue raises the same code with its own
// sentence, for a manifest of another console.)
LauncherError manifest_for_another_game();

}  // namespace launcher
