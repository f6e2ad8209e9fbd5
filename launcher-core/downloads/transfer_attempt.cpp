#include "downloads/transfer_attempt.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloads/artifact_verification.hpp"
#include "downloads/background_save.hpp"
#include "downloads/download_http.hpp"
#include "downloads/network_error.hpp"
#include "downloads/partial_file.hpp"
#include "downloads/resume_headers.hpp"
#include "downloads/transfer_progress.hpp"
#include "records/data_layout.hpp"
#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "store/store.hpp"
#include "support/ascii.hpp"
#include "support/fs.hpp"
#include "support/sqlite.hpp"

namespace launcher {

LauncherError local_artifact_changed() {
  return LauncherError::make(
      "ARTIFACT_CHECKSUM_MISMATCH",
      "O arquivo local foi alterado. Reinicie o download para obter uma cópia íntegra.");
}

LauncherError insufficient_download_space() {
  return LauncherError::make(
      "INSUFFICIENT_DISK_SPACE",
      "Não há espaço suficiente para continuar o download. Libere espaço e tente novamente.");
}

LauncherError download_http_error(long status) {
  return LauncherError::make("DOWNLOAD_HTTP_ERROR",
                             "A origem respondeu com HTTP " + std::to_string(status) +
                                 ". Tente novamente ou atualize a origem do download.");
}

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Outcome = tl::expected<T, Failure>;

// Bytes between two progress saves, and the longest time between them.
constexpr std::uint64_t kSaveEveryBytes = 256 * 1024;
constexpr std::chrono::milliseconds kSaveEvery{250};
constexpr std::size_t kMaxRedirects = 9;

constexpr std::string_view kRestartWeakValidator =
    "A origem não forneceu uma identificação forte do arquivo. A transferência será reiniciada.";
constexpr std::string_view kRestartWholeFile =
    "A origem enviou o arquivo completo. A transferência foi reiniciada para evitar misturar versões.";

Failure as_failure(LauncherError error) {
  return Failure::fatal(std::move(error));
}
Failure as_failure(Failure failure) {
  return failure;
}

// TRY for an attempt: every LauncherError on the way is a fatal Failure.
#define ATTEMPT_TRY(expr)                                                                             \
  ({                                                                                                  \
    auto _attempt_result = (expr);                                                                    \
    if (!_attempt_result) return tl::make_unexpected(as_failure(std::move(_attempt_result).error())); \
    ::launcher::detail::take(std::move(_attempt_result));                                             \
  })

// What the attempt needs of the download queue.
struct Records {
  std::function<Result<InstallManifest>()> manifest;
  std::function<Result<std::vector<ArtifactProgress>>()> rows;
  std::function<Result<void>(const ArtifactProgress&)> save;
  std::function<Result<void>(std::uint64_t)> report_rate;
};

struct Validator {
  std::string value;
  bool is_etag = false;
};

// What an answer that will be appended says about itself.
struct AnswerHeaders {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool last_modified_is_strong = false;
  std::optional<std::uint64_t> content_length;
};

Result<void> truncate_to_zero(int fd) {
  if (::ftruncate(fd, 0) != 0) return fail(errors::filesystem());
  return io_to_result(fs::full_sync(fd));
}

class Attempt {
 public:
  Attempt(const Records& records, DownloadEvents& events, const std::filesystem::path& data_dir,
          std::string_view job_id, std::string_view artifact_id, ControlReceiver& control,
          const DiskSpace& disk, std::optional<std::string_view> url, const TransferSettings& settings)
      : records_(records),
        events_(events),
        data_dir_(data_dir),
        job_id_(job_id),
        artifact_id_(artifact_id),
        control_(control),
        disk_(disk),
        url_(url),
        settings_(settings) {}

  AttemptResult run();

 private:
  Outcome<void> open();
  Outcome<DownloadedArtifact> recheck_finished();
  std::optional<Validator> stored_validator() const;
  Result<void> restart(std::string_view reason);
  Outcome<http::Response> send(const std::optional<Validator>& validator);
  Outcome<DownloadedArtifact> already_complete(const http::Response& response);
  Outcome<AnswerHeaders> read_answer_headers(const http::Response& response);
  Outcome<std::optional<std::uint64_t>> whole_file_total(const AnswerHeaders& answer);
  Outcome<std::uint64_t> continued_total(const http::Response& response, const AnswerHeaders& answer,
                                         const Validator& sent);
  Outcome<void> append_body(http::Response& response, std::optional<std::uint64_t> expected_total);
  Outcome<void> take_chunk(std::string_view chunk, std::optional<std::uint64_t> expected_total);
  void save_in_background(Clock::time_point now);
  Result<void> save_progress();
  Result<void> save_forced(const ArtifactProgress& row);
  Outcome<DownloadedArtifact> finish();
  Result<DownloadedArtifact> store_verified(const VerifiedFile& file);
  time::Instant now() const { return settings_.now ? settings_.now() : time::Instant::now(); }

  const Records& records_;
  DownloadEvents& events_;
  const std::filesystem::path& data_dir_;
  std::string job_id_;
  std::string artifact_id_;
  ControlReceiver& control_;
  const DiskSpace& disk_;
  std::optional<std::string_view> url_;
  const TransferSettings& settings_;

  InstallArtifact artifact_;
  ManagedDirectory folder_;
  std::filesystem::path path_;
  fs::UniqueFd file_;
  ArtifactProgress row_;
  std::uint64_t offset_ = 0;
  std::uint64_t downloaded_ = 0;
  // Set when the body is written from the file's first byte: every byte of
  // the file then passes through it, and the file need not be read back.
  std::optional<WrittenDigest> written_;

  Clock::time_point started_;
  Clock::time_point last_save_;
  std::uint64_t unsaved_ = 0;
  // Last, so a save still in flight ends before the file and the row it uses
  // go away.
  BackgroundSave saving_;
};

AttemptResult Attempt::run() {
  ATTEMPT_TRY(open());
  if (row_.sha256) return recheck_finished();

  const std::optional<Validator> validator = stored_validator();
  if (offset_ != 0 && !validator) {
    ATTEMPT_TRY(restart(kRestartWeakValidator));
    offset_ = 0;
  }
  row_.downloaded = offset_;
  row_.sha256.reset();
  if (row_.total && *row_.total < offset_) return tl::make_unexpected(Failure::fatal(protocol_error()));
  ATTEMPT_TRY(records_.save(row_));

  http::Response response = ATTEMPT_TRY(send(validator));
  const int status = response.status();
  if (status == 416) return already_complete(response);
  if (status != 200 && status != 206) {
    LauncherError error = download_http_error(status);
    if (!transient_status(status)) return tl::make_unexpected(Failure::fatal(std::move(error)));
    const auto delay = retry_after(response.headers().find("retry-after"), now());
    return tl::make_unexpected(Failure::retryable(std::move(error), delay, offset_));
  }

  const AnswerHeaders answer = ATTEMPT_TRY(read_answer_headers(response));
  std::optional<std::uint64_t> expected_total;
  if (status == 200) {
    expected_total = ATTEMPT_TRY(whole_file_total(answer));
  } else {
    // A 206 to a request without Range is no continuation of ours.
    if (offset_ == 0 || !validator) return tl::make_unexpected(Failure::fatal(protocol_error()));
    expected_total = ATTEMPT_TRY(continued_total(response, answer, *validator));
  }

  // The row describes this answer before its first byte reaches the file.
  row_ = ArtifactProgress{
      artifact_id_,         offset_,      expected_total,        answer.etag,
      answer.last_modified, std::nullopt, response.url().href(), answer.last_modified_is_strong};
  ATTEMPT_TRY(records_.save(row_));
  ATTEMPT_TRY(append_body(response, expected_total));
  return finish();
}

Outcome<void> Attempt::open() {
  const InstallManifest manifest = ATTEMPT_TRY(records_.manifest());
  const auto found = std::find_if(manifest.artifacts.begin(), manifest.artifacts.end(),
                                  [&](const InstallArtifact& a) { return a.id == artifact_id_; });
  if (found == manifest.artifacts.end()) return tl::make_unexpected(Failure::fatal(protocol_error()));
  artifact_ = *found;

  folder_ = ATTEMPT_TRY(managed_download_dir(data_dir_, job_id_));
  const std::string name = partial_file_name(artifact_id_);
  path_ = folder_.path / name;
  file_ = ATTEMPT_TRY(open_partial(folder_, name));

  const std::vector<ArtifactProgress> rows = ATTEMPT_TRY(records_.rows());
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const ArtifactProgress& p) { return p.id == artifact_id_; });
  if (row == rows.end()) return tl::make_unexpected(Failure::fatal(protocol_error()));
  row_ = *row;

  offset_ = ATTEMPT_TRY(io_to_result(fs::size_of(file_.get())));
  if (offset_ > kMaxPosition) return tl::make_unexpected(Failure::fatal(protocol_error()));
  return {};
}

// A row with a digest describes a file an earlier attempt finished; it is
// only handed over again when it still is exactly that file.
Outcome<DownloadedArtifact> Attempt::recheck_finished() {
  const VerifiedFile file = ATTEMPT_TRY(verify(file_.get(), artifact_, control_));
  if (file.sha256 != *row_.sha256 || !row_.total || *row_.total != file.size)
    return tl::make_unexpected(Failure::fatal(local_artifact_changed()));
  return DownloadedArtifact{artifact_id_, path_, file.size, file.sha256};
}

std::optional<Validator> Attempt::stored_validator() const {
  if (!row_.resolved_url) return std::nullopt;
  if (row_.etag) {
    if (strong_etag(*row_.etag)) return Validator{*row_.etag, true};
    return std::nullopt;
  }
  if (row_.last_modified_is_strong && row_.last_modified) return Validator{*row_.last_modified, false};
  return std::nullopt;
}

Result<void> Attempt::restart(std::string_view reason) {
  events_.send(DownloadEvent{DownloadEvent::Restarted{job_id_, artifact_id_, std::string(reason)}});
  return truncate_to_zero(file_.get());
}

Outcome<http::Response> Attempt::send(const std::optional<Validator>& validator) {
  auto client = http::Client::create(settings_.client);
  if (!client) return tl::make_unexpected(Failure::fatal(network_error(client.error())));
  const url::Url address = ATTEMPT_TRY(validate_artifact_url(url_ ? *url_ : std::string_view(artifact_.url)));

  http::Request request(address);
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (offset_ != 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(offset_) + "-"});
    request.headers.push_back({"If-Range", validator->value});
  }
  request.connect_timeout = settings_.connect_timeout;
  request.read_timeout = settings_.read_timeout;
  const auto acceptable = [](const url::Url& target) {
    return validate_artifact_url(target.href()).has_value();
  };

  auto sent = ATTEMPT_TRY(
      interruptible(control_, [&](std::stop_token stop) -> Result<http::HttpResult<http::Response>> {
        // The body is read long after this returns; a change of the control
        // must still reach every wait of the response.
        http::Interrupt interrupt(stop);
        interrupt.also(http::Interrupt::on_change(control_));
        return http::follow_redirects(*client, request, kMaxRedirects, acceptable, interrupt);
      }));
  if (!sent) {
    if (sent.error().kind == http::ErrorKind::interrupted)
      return tl::make_unexpected(Failure::fatal(stopped(control_.get())));
    return tl::make_unexpected(network_failure(sent.error(), offset_));
  }
  return std::move(*sent);
}

// A 416 proves nothing about the file unless the partial file already has
// the length the server reports and a digest can vouch for its content.
Outcome<DownloadedArtifact> Attempt::already_complete(const http::Response& response) {
  const auto range = ATTEMPT_TRY(header(response.headers(), "content-range"));
  if (!range) return tl::make_unexpected(Failure::fatal(protocol_error()));
  const auto total = unsatisfied_range_total(*range);
  if (!total || offset_ == 0 || *total != offset_ || !artifact_.sha256)
    return tl::make_unexpected(Failure::fatal(protocol_error()));
  const VerifiedFile file = ATTEMPT_TRY(verify(file_.get(), artifact_, control_));
  return ATTEMPT_TRY(store_verified(file));
}

Outcome<AnswerHeaders> Attempt::read_answer_headers(const http::Response& response) {
  const http::Headers& headers = response.headers();
  if (const auto type = ATTEMPT_TRY(header(headers, "content-type"))) {
    if (ascii::iequal(ascii::media_type(*type), "text/html"))
      return tl::make_unexpected(Failure::fatal(html_instead_of_artifact()));
  }
  if (const auto encoding = ATTEMPT_TRY(header(headers, "content-encoding"));
      encoding && !ascii::iequal(*encoding, "identity"))
    return tl::make_unexpected(Failure::fatal(protocol_error()));

  AnswerHeaders answer;
  if (const auto etag = ATTEMPT_TRY(header(headers, "etag"))) answer.etag = std::string(*etag);
  if (const auto modified = ATTEMPT_TRY(header(headers, "last-modified")))
    answer.last_modified = std::string(*modified);
  const auto date = ATTEMPT_TRY(header(headers, "date"));
  answer.last_modified_is_strong = !answer.etag && strong_last_modified(answer.last_modified, date);
  if (const auto length = ATTEMPT_TRY(header(headers, "content-length"))) {
    answer.content_length = parse_content_length(*length);
    if (!answer.content_length) return tl::make_unexpected(Failure::fatal(protocol_error()));
  }
  return answer;
}

// A 200 is the whole file; whatever was on disk is not part of it.
Outcome<std::optional<std::uint64_t>> Attempt::whole_file_total(const AnswerHeaders& answer) {
  if (answer.content_length) {
    const std::uint64_t length = *answer.content_length;
    if (length < 1 || length > kMaxPosition || (artifact_.size_bytes && *artifact_.size_bytes != length))
      return tl::make_unexpected(Failure::fatal(protocol_error()));
  }
  if (offset_ != 0) {
    ATTEMPT_TRY(restart(kRestartWholeFile));
    offset_ = 0;
  }
  if (answer.content_length) return answer.content_length;
  return artifact_.size_bytes;
}

Outcome<std::uint64_t> Attempt::continued_total(const http::Response& response, const AnswerHeaders& answer,
                                                const Validator& sent) {
  const auto refused = [] { return tl::make_unexpected(Failure::fatal(protocol_error())); };
  const std::optional<std::string>& repeated = sent.is_etag ? answer.etag : answer.last_modified;
  if (!repeated || *repeated != sent.value) return refused();

  const std::optional<std::uint64_t> known_size = artifact_.size_bytes ? artifact_.size_bytes : row_.total;
  // With a strong tag and a known size the answer proves itself wherever it
  // came from; otherwise it must come from where the bytes on disk did.
  const bool anywhere = sent.is_etag && known_size;
  if (!anywhere && (!row_.resolved_url || *row_.resolved_url != response.url().href())) return refused();

  const auto range = ATTEMPT_TRY(header(response.headers(), "content-range"));
  if (!range) return refused();
  const std::uint64_t total = ATTEMPT_TRY(parse_content_range(*range, offset_, known_size));
  if (answer.content_length && total != offset_ + *answer.content_length) return refused();
  return total;
}

Outcome<void> Attempt::append_body(http::Response& response, std::optional<std::uint64_t> expected_total) {
  if (::lseek(file_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0)
    return tl::make_unexpected(Failure::fatal(errors::filesystem()));
  downloaded_ = offset_;
  if (offset_ == 0) written_.emplace();
  started_ = last_save_ = Clock::now();
  unsaved_ = 0;

  for (;;) {
    auto pulled = interruptible(control_, [&](std::stop_token) -> Result<http::HttpResult<std::string_view>> {
      return response.next_chunk();
    });
    std::optional<Failure> stop;
    if (!pulled) {
      stop = Failure::fatal(pulled.error());
    } else if (!*pulled) {
      const http::Error& error = pulled->error();
      stop = error.kind == http::ErrorKind::interrupted ? Failure::fatal(stopped(control_.get()))
                                                        : network_failure(error, downloaded_);
    }
    if (stop) {
      // What came before the stop is kept, so the next attempt resumes there.
      ATTEMPT_TRY(saving_.wait());
      ATTEMPT_TRY(save_progress());
      return tl::make_unexpected(std::move(*stop));
    }
    const std::string_view chunk = **pulled;
    if (chunk.empty()) return {};
    ATTEMPT_TRY(take_chunk(chunk, expected_total));
  }
}

Outcome<void> Attempt::take_chunk(std::string_view chunk, std::optional<std::uint64_t> expected_total) {
  ATTEMPT_TRY(saving_.failure());
  if (chunk.size() > expected_total.value_or(kMaxPosition) - downloaded_)
    return tl::make_unexpected(Failure::fatal(protocol_error()));
  const auto free = disk_.available(folder_.path);
  if (!free) return tl::make_unexpected(Failure::fatal(errors::filesystem()));
  if (chunk.size() > *free) return tl::make_unexpected(Failure::fatal(insufficient_download_space()));
  if (downloaded_ == 0 && is_html(chunk.substr(0, kHtmlSniffBytes)))
    return tl::make_unexpected(Failure::fatal(html_instead_of_artifact()));
  ATTEMPT_TRY(io_to_result(fs::write_all(file_.get(), chunk)));
  // Every chunk goes to the disk as soon as it is written, so the disk works
  // while the next one arrives and the save that forces it finds little left
  // to write.
  fs::start_writeback(file_.get(), downloaded_, chunk.size());
  if (written_) written_->wrote(chunk);
  downloaded_ += chunk.size();
  unsaved_ += chunk.size();

  const Clock::time_point now = Clock::now();
  if (unsaved_ < kSaveEveryBytes && now - last_save_ < kSaveEvery) return {};
  // A save that is due while the last one is still being forced waits for
  // the first chunk after it, and then covers every byte written meanwhile.
  if (saving_.idle()) save_in_background(now);
  return {};
}

// The save runs beside the body: forcing a chunk took longer than receiving
// and writing the next one, so one save after another held the transfer back
// to the disk's pace of syncs. The row it writes holds the length written when
// the save was handed over, all of it written before its sync begins, so it is
// never ahead of the disk either.
void Attempt::save_in_background(Clock::time_point now) {
  ArtifactProgress row = row_;
  row.downloaded = downloaded_;
  const double seconds = std::max(std::chrono::duration<double>(now - started_).count(), 0.001);
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(downloaded_ - offset_) / seconds);
  saving_.start([this, row = std::move(row), rate]() -> Result<void> {
    TRY(save_forced(row));
    return records_.report_rate(rate);
  });
  unsaved_ = 0;
  last_save_ = now;
}

// Saves what was written up to now; no save may be in flight.
Result<void> Attempt::save_progress() {
  row_.downloaded = downloaded_;
  return save_forced(row_);
}

// Stored progress never runs ahead of what is on the disk: the bytes the row
// counts are forced before it is written. A data sync persists the length
// with the data, and the length is what a resume reads.
Result<void> Attempt::save_forced(const ArtifactProgress& row) {
  TRY(io_to_result(fs::data_sync(file_.get())));
  return records_.save(row);
}

Outcome<DownloadedArtifact> Attempt::finish() {
  ATTEMPT_TRY(saving_.wait());
  ATTEMPT_TRY(save_progress());
  if (row_.total && downloaded_ < *row_.total)
    return tl::make_unexpected(Failure::retryable(interrupted(), std::nullopt, downloaded_));
  // A resumed file holds bytes of earlier attempts that nothing here saw, so
  // it is read back whole.
  const VerifiedFile file = ATTEMPT_TRY(written_ ? verify_written(file_.get(), *written_, artifact_, control_)
                                                 : verify(file_.get(), artifact_, control_));
  DownloadedArtifact done = ATTEMPT_TRY(store_verified(file));
  ATTEMPT_TRY(records_.report_rate(0));
  return done;
}

Result<DownloadedArtifact> Attempt::store_verified(const VerifiedFile& file) {
  row_.total = file.size;
  row_.sha256 = file.sha256;
  TRY(records_.save(row_));
  return DownloadedArtifact{artifact_id_, path_, file.size, file.sha256};
}

}  // namespace

AttemptResult attempt_download(const CatalogStore& store, DownloadEvents& events,
                               const std::filesystem::path& data_dir, std::string_view job_id,
                               std::string_view artifact_id, ControlReceiver& control, const DiskSpace& disk,
                               std::optional<std::string_view> url, const TransferSettings& settings) {
  const std::string job(job_id);
  // The saves and the progress events go through one connection held for the
  // whole attempt, not a connection of their own each: with a save and an
  // event every 256 KiB, every open reads the schema again, and whenever such
  // a close is the last one on the database SQLite copies the write-ahead log
  // back and deletes it, so the log would be created anew and its index
  // rebuilt for every save. Held open, the connection keeps the log and its
  // index in place and a save only appends to the log (SQLite still copies it
  // back as it grows). It is this thread's alone and holds no transaction
  // between saves, so nobody waits on it.
  auto saves = store.connect_for_progress();
  if (!saves) return tl::make_unexpected(Failure::fatal(std::move(saves).error()));
  const Records records{
      [&] { return store.job_manifest(job); },
      [&] { return store.artifact_progress(job); },
      [&](const ArtifactProgress& row) { return save_progress(*saves, job, row); },
      [&](std::uint64_t rate) { return emit_progress(*saves, job, events, rate); },
  };
  Attempt attempt(records, events, data_dir, job_id, artifact_id, control, disk, url, settings);
  return attempt.run();
}

}  // namespace launcher

#undef ATTEMPT_TRY
