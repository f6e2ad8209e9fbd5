/*
 * Installs an emulator package: it reuses a verified installed copy if one exists, and otherwise
 * downloads the file over HTTPS, checks its size and SHA-256, and imports it.
 * install_emulator_package builds the transfer and calls install_package_with. That method first
 * looks for an installed copy, then reserves the downloads folder (a lock file plus a sweep of
 * leftover partial files), downloads into a partial file, imports it and unlinks it.
 * PackageDownload runs attempts under a retry policy, and every attempt shares one PartialPackage
 * whose byte count and running digest carry over, so a retry can resume with Range and If-Range.
 * The control value is checked between steps and watched while the network exchange waits.
 */
#include "emulators/package_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/package_install.hpp"
#include "records/data_layout.hpp"
#include "support/ascii.hpp"
#include "support/digest.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"
#include "support/http_date.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace launcher {

namespace stdfs = std::filesystem;

LauncherError package_download_busy() {
  return LauncherError::make("PACKAGE_BUSY", "Outro pacote de emulador já está sendo baixado.");
}

LauncherError package_network_error() {
  return LauncherError::make(
      "PACKAGE_NETWORK", "Não foi possível baixar o pacote oficial. Confira a conexão e tente novamente.");
}

LauncherError package_http_error(long status) {
  return LauncherError::make("PACKAGE_HTTP", "A origem do pacote oficial respondeu com HTTP " +
                                                 std::to_string(status) + ". Tente novamente mais tarde.");
}

LauncherError package_response_error() {
  return LauncherError::make(
      "PACKAGE_RESPONSE", "A origem do pacote oficial enviou uma resposta inconsistente. Tente novamente.");
}

LauncherError package_space_before() {
  return LauncherError::make("INSUFFICIENT_DISK_SPACE", "Libere espaço antes de baixar o emulador.");
}

LauncherError package_space_during() {
  return LauncherError::make("INSUFFICIENT_DISK_SPACE", "O download do emulador parou por falta de espaço.");
}

LauncherError package_check_failed() {
  return LauncherError::make("PACKAGE_WORKER", "A verificação do pacote foi interrompida.");
}

LauncherError package_import_failed() {
  return LauncherError::make("PACKAGE_WORKER", "A preparação do pacote foi interrompida.");
}

// Request-build and refused-redirect errors are fatal; every other client error is retryable and
// carries `progress`, the bytes already held when it happened.
Failure package_network_failure(const http::Error& error, std::uint64_t progress) {
  if (error.kind == http::ErrorKind::request_build || error.kind == http::ErrorKind::redirect_refused)
    return Failure::fatal(package_network_error());
  return Failure::retryable(package_network_error(), std::nullopt, progress);
}

// Failing to create the HTTP client is reported as a network error. Otherwise the transfer takes
// the retry policy, sleep hook and disk probe straight from the options.
Result<PackageTransfer> PackageTransfer::official(const PackageFetchOptions& options) {
  auto client = http::Client::create(options.client);
  if (!client) return fail(package_network_error());
  return PackageTransfer{options.retries, std::move(*client), options.sleep, options.disk};
}

std::string package_partial_name(std::string_view sha256) {
  return partial_file_name(sha256);
}

namespace {

bool visible_or_tab(std::string_view value) {
  // A header value as received may still carry a space inside; only the
  // bytes outside 0x20..0x7E and tab are refused.
  return ascii::is_visible_header_value(value);
}

// Accepts only a strong entity tag: quoted, with every inner byte visible ASCII other than a
// quote. `"abc"` passes, `W/"abc"` fails at the first byte, and the bare pair `""` passes because
// its inner part is empty.
bool strong_entity_tag(std::string_view tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '"') return false;
  }
  return true;
}

std::optional<std::uint64_t> unsigned_64(std::string_view text) {
  // One leading plus is stripped, so "+12" parses as 12.
  if (text.starts_with('+')) text.remove_prefix(1);
  return ascii::parse_decimal(text, ascii::kAnyDigitCount);
}

}  // namespace

// An ETag takes precedence. An empty or weak but visible ETag yields no validator even when
// Last-Modified is present, while an ETag with bytes outside the visible range falls through to
// Last-Modified. That date counts only when it parses as an HTTP date.
std::optional<std::string> resume_validator(const http::Headers& headers) {
  if (const auto etag = headers.find("ETag")) {
    if (etag->empty()) return std::nullopt;
    if (visible_or_tab(*etag)) {
      if (strong_entity_tag(*etag)) return std::string(*etag);
      return std::nullopt;
    }
  }
  const auto modified = headers.find("Last-Modified");
  if (modified && visible_or_tab(*modified) && http_date::parse_http_date(*modified))
    return std::string(*modified);
  return std::nullopt;
}

Result<void> check_resumed_range(const http::Headers& headers, std::uint64_t offset,
                                 std::uint64_t expected_size) {
  constexpr std::string_view kUnit = "bytes ";
  const auto value = headers.find("Content-Range");
  if (!value || !visible_or_tab(*value) || !value->starts_with(kUnit)) return fail(package_response_error());
  const std::string_view rest = value->substr(kUnit.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(package_response_error());
  const std::string_view span = rest.substr(0, slash);
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return fail(package_response_error());
  const auto first = unsigned_64(span.substr(0, dash));
  const auto last = unsigned_64(span.substr(dash + 1));
  const auto total = unsigned_64(rest.substr(slash + 1));
  if (!first || !last || !total) return fail(package_response_error());
  // A total that differs from the reviewed size is reported as a checksum failure, not a response
  // error.
  if (*total != expected_size) return fail(package_checksum());
  // The zero-size guard keeps `expected_size - 1` from wrapping around.
  if (expected_size == 0 || offset >= expected_size || *first != offset || *last != expected_size - 1)
    return fail(package_response_error());
  if (const auto length = headers.find("Content-Length")) {
    const auto declared = unsigned_64(*length);
    if (!declared || *declared != expected_size - offset) return fail(package_response_error());
  }
  return {};
}

namespace {

// Deletes every entry of the downloads folder that can only be a leftover
// partial file. The folder is read through its own descriptor, so a folder
// swapped in by name meanwhile is never swept.
Result<void> sweep_partial_files(const ManagedDirectory& folder) {
  auto listing = fs::DirectoryListing::open(folder.get());
  if (!listing) return fail(errors::filesystem());
  while (true) {
    const auto next = listing->next();
    // A listing error fails the sweep, and an empty result marks the end of the folder.
    if (!next) return fail(errors::filesystem());
    if (!*next) return {};
    const std::string name(**next);
    // Only names with the partial suffix that are valid UTF-8 are touched.
    if (!name.ends_with(kPartialSuffix) || !unicode::is_valid_utf8(name)) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a symlink with a partial-style name count as a non-directory, so
    // the link itself is unlinked, never its target.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errors::filesystem());
    if (S_ISDIR(info.st_mode)) continue;
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return fail(errors::filesystem());
  }
}

}  // namespace

Result<Downloads> reserve_downloads(const stdfs::path& data_root) {
  ManagedDirectory directory = TRY(managed_directory(data_root, kEmulatorDownloadsFolder));
  // The lock is taken before the sweep, so a second caller fails with package_download_busy and
  // cannot delete a partial file that another download still writes.
  FileLock lock = TRY(lock_in_folder(directory, kPackageDownloadLockFile, package_download_busy()));
  TRY(sweep_partial_files(directory));
  return Downloads{std::move(directory), std::move(lock)};
}

namespace {

// The file being downloaded. `digest` covers exactly the first `downloaded`
// bytes of `file`, which never exceed the package's size.
struct PartialPackage {
  std::optional<std::string> validator;
  std::uint64_t downloaded = 0;
  Sha256 digest;
  fs::UniqueFd file;

  // Back to an empty file; the validator stays.
  Result<void> restart() {
    // Truncating alone would leave the file offset at the old end, and the next write would leave
    // a hole, so the offset is reset as well.
    if (::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)
      return fail(errors::filesystem());
    downloaded = 0;
    digest = Sha256();
    return {};
  }
};

using Attempt = tl::expected<void, Failure>;

tl::unexpected<Failure> fatal(LauncherError error) {
  return tl::make_unexpected(Failure::fatal(std::move(error)));
}

class PackageDownload {
 public:
  PackageDownload(const Downloads& downloads, const EmulatorPackage& package, const PackageTransfer& transfer,
                  ControlReceiver& control, PartialPackage& partial)
      : downloads_(downloads), package_(package), transfer_(transfer), control_(control), partial_(partial) {}

  // Attempts under the retry policy until one brings the whole file.
  Result<void> run() {
    // The policy is fresh for each run. Any error from delay_after or from the interruptible sleep
    // ends the loop through TRY.
    Retries retries(transfer_.retries);
    while (true) {
      auto attempt = attempt_once();
      if (attempt) return {};
      const auto delay = TRY(retries.delay_after(attempt.error()));
      TRY(transfer_.sleep(delay, control_));
    }
  }

 private:
  Attempt attempt_once() {
    // Already complete, as after a failure that came once every byte was held, or for a zero-byte
    // package: no request is sent.
    if (partial_.downloaded == package_.size_bytes) return {};
    const auto address = url::parse(package_.url);
    // A URL that does not parse, or is not https, fails at once without retries.
    if (!address || address->scheme() != "https") return fatal(package_network_error());
    http::Request request(*address);
    // Identity encoding keeps the body bytes equal to the file bytes that are counted against the
    // size and hashed.
    request.headers.push_back({"Accept-Encoding", "identity"});
    request.connect_timeout = transfer_.connect_timeout;
    request.read_timeout = transfer_.read_timeout;

    std::uint64_t offset = 0;
    // Resuming needs a validator; If-Range makes the server send the whole file again if it
    // changed. Bytes held without a validator are discarded.
    if (partial_.downloaded > 0 && partial_.validator) {
      offset = partial_.downloaded;
      request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
      request.headers.push_back({"If-Range", *partial_.validator});
    } else if (partial_.downloaded > 0) {
      if (auto restarted = partial_.restart(); !restarted) return fatal(restarted.error());
    }

    // A copy marks what it saw, so any later write of the control, or its
    // sender going away, stops the exchange wherever it waits.
    ControlReceiver watch = control_;
    const DownloadControl current = watch.get_and_mark_seen();
    if (current != DownloadControl::run) return fatal(stopped(current));
    const http::Interrupt interrupt = http::Interrupt::on_change(watch);
    auto opened = http::follow_redirects(
        transfer_.client, std::move(request), kMaxPackageRedirects,
        [](const url::Url& target) { return target.scheme() == "https"; }, interrupt);
    if (!opened) return client_failure(opened.error(), offset);
    http::Response& response = *opened;

    const int status = response.status();
    // A 200 carries the whole file even if a range was asked for, so any held bytes are dropped
    // and the validator is taken anew from this response.
    if (status == 200) {
      const bool declared = response.headers().find("Content-Length").has_value();
      if (declared && response.content_length() != package_.size_bytes) return fatal(package_checksum());
      if (offset > 0) {
        if (auto restarted = partial_.restart(); !restarted) return fatal(restarted.error());
      }
      partial_.validator = resume_validator(response.headers());
    } else if (status == 206 && offset > 0) {
      if (auto range = check_resumed_range(response.headers(), offset, package_.size_bytes); !range)
        return fatal(range.error());
    } else if (transient_status(status)) {
      // Retry-After is read relative to now. The reported progress is the offset held before this
      // attempt.
      return tl::make_unexpected(Failure::retryable(
          package_http_error(status),
          retry_after(response.headers().find("Retry-After"), time::Instant::now()), offset));
    } else if (status >= 200 && status <= 299) {
      return fatal(package_response_error());
    } else {
      return fatal(package_http_error(status));
    }
    return read_body(response);
  }

  // Reads until an empty chunk marks the end. Each chunk is checked against the remaining size and
  // the free space before it is written, and the digest is updated only after the write succeeds,
  // keeping it equal to the bytes on disk.
  Attempt read_body(http::Response& response) {
    while (true) {
      const std::uint64_t before = partial_.downloaded;
      auto chunk = response.next_chunk();
      if (!chunk) return client_failure(chunk.error(), before);
      if (chunk->empty()) {
        // A body that ends short is retryable, and the next attempt resumes from what was kept.
        if (partial_.downloaded < package_.size_bytes)
          return tl::make_unexpected(Failure::retryable(package_network_error(), std::nullopt, before));
        return {};
      }
      // Rejecting an oversized chunk before writing keeps `downloaded` at or below the package
      // size.
      if (chunk->size() > package_.size_bytes - partial_.downloaded) return fatal(package_checksum());
      const auto free = transfer_.disk->available(downloads_.directory.path);
      if (!free) return fatal(errors::filesystem());
      if (*free < chunk->size()) return fatal(package_space_during());
      if (!fs::write_all(partial_.file.get(), *chunk)) return fatal(errors::filesystem());
      partial_.digest.update(*chunk);
      partial_.downloaded += chunk->size();
    }
  }

  Attempt client_failure(const http::Error& error, std::uint64_t progress) {
    // An interruption means the watched control changed, so the failure reports the control's
    // current value as a stop.
    if (error.kind == http::ErrorKind::interrupted) return fatal(stopped(control_.get()));
    return tl::make_unexpected(package_network_failure(error, progress));
  }

  const Downloads& downloads_;
  const EmulatorPackage& package_;
  const PackageTransfer& transfer_;
  ControlReceiver& control_;
  PartialPackage& partial_;
};

// The whole file, synced and checked against the reviewed size and digest.
Result<void> fetch_into(const Downloads& downloads, const EmulatorPackage& package,
                        const PackageTransfer& transfer, ControlReceiver& control, PartialPackage& partial) {
  TRY(PackageDownload(downloads, package, transfer, control, partial).run());
  const int fd = partial.file.get();
  // The sync runs on the blocking runner before the digest is finished and compared.
  TRY(rt::run_blocking([fd] { return io_to_result(fs::full_sync(fd)); }, errors::filesystem()));
  const auto digest = partial.digest.finish_hex();
  if (!digest) return fail(errors::filesystem());
  if (partial.downloaded != package.size_bytes || *digest != package.sha256) return fail(package_checksum());
  return {};
}

// Downloads the package into its partial file and returns the file's path.
// On any failure the partial file is gone.
Result<stdfs::path> download_package(const Downloads& downloads, const EmulatorPackage& package,
                                     const PackageTransfer& transfer, ControlReceiver& control) {
  // The full package size must be free up front, because every download starts a new partial file.
  const auto free = transfer.disk->available(downloads.directory.path);
  if (!free) return fail(errors::filesystem());
  if (*free < package.size_bytes) return fail(package_space_before());
  const std::string name = package_partial_name(package.sha256);
  PartialPackage partial;
  partial.file = TRY(create_regular(downloads.directory, name));
  auto fetched = fetch_into(downloads, package, transfer, control, partial);
  // The file is closed before any unlink. A close error turns a successful fetch into a filesystem
  // failure.
  const auto closed = partial.file.close();
  if (fetched && !closed) fetched = fail(errors::filesystem());
  if (!fetched) {
    (void)::unlinkat(downloads.directory.get(), name.c_str(), 0);
    return fail(std::move(fetched).error());
  }
  return downloads.directory.path / name;
}

// The verified installed copy, none when the package was never installed.
Result<std::optional<InstalledEmulatorPackage>> installed_copy(const stdfs::path& root,
                                                               const EmulatorPackage& package) {
  // The copy lives in the package id's folder under an entry named by the SHA-256. Any
  // verify_package error propagates instead of triggering a new download.
  const ManagedDirectory folder = TRY(managed_directory(root, emulator_package_folder(package.id)));
  if (!TRY(entry_exists(folder, package.sha256))) return std::optional<InstalledEmulatorPackage>();
  return std::optional<InstalledEmulatorPackage>(TRY(verify_package(package, folder.path / package.sha256)));
}

}  // namespace

Result<InstalledEmulatorPackage> EmulatorManager::install_package_with(const EmulatorPackage& package,
                                                                       const PackageTransfer& transfer,
                                                                       ControlReceiver control) const {
  // Control is checked on both sides of the blocking lookup, so a stop requested during it is not
  // lost.
  TRY(check_control(control));
  const stdfs::path data_root = root();
  auto installed =
      TRY(rt::run_blocking([&] { return installed_copy(data_root, package); }, package_check_failed()));
  TRY(check_control(control));
  // An installed copy returns before the downloads lock is taken.
  if (installed) return std::move(*installed);

  // `downloads` holds the lock until this method returns, covering the download, the import and
  // the final unlink.
  const Downloads downloads = TRY(reserve_downloads(data_root));
  const stdfs::path partial = TRY(download_package(downloads, package, transfer, control));
  auto imported =
      rt::run_blocking([&] { return import_package(package, partial, control); }, package_import_failed());
  // The partial file is unlinked whether or not the import worked. A failed unlink only replaces a
  // success; an import error is returned as it is.
  const bool removed = ::unlinkat(downloads.directory.get(), partial.filename().c_str(), 0) == 0;
  if (imported && !removed) return fail(errors::filesystem());
  return imported;
}

Result<InstalledEmulatorPackage> EmulatorManager::install_emulator_package(std::string_view package_id,
                                                                           ControlReceiver control) const {
  // Errors from resolving the package or from building the transfer propagate before any disk or
  // network work.
  const EmulatorPackage package = TRY(approved(package_id, host(), options()));
  const PackageTransfer transfer = TRY(PackageTransfer::official(options().package_fetch));
  return install_package_with(package, transfer, std::move(control));
}

}  // namespace launcher
