// Fetching a reviewed emulator package from its reviewed address, when no
// verified copy is installed yet, and handing the verified file to the
// package installation. One package download at a time per data directory,
// across processes too (download.lock); a partial file never outlives the
// call that made it, so nothing is resumed across calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "emulators/emulator_options.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "records/transfer_retry.hpp"
#include "support/error.hpp"
#include "support/file_lock.hpp"
#include "support/http.hpp"

namespace launcher {

inline constexpr std::size_t kMaxPackageRedirects = 5;

LauncherError package_download_busy();          // PACKAGE_BUSY, the downloads folder
LauncherError package_network_error();          // PACKAGE_NETWORK
LauncherError package_http_error(long status);  // PACKAGE_HTTP
LauncherError package_response_error();         // PACKAGE_RESPONSE
LauncherError package_space_before();           // INSUFFICIENT_DISK_SPACE, before the first byte
LauncherError package_space_during();           // INSUFFICIENT_DISK_SPACE, at a chunk
LauncherError package_check_failed();           // PACKAGE_WORKER, the installed-copy check
LauncherError package_import_failed();          // PACKAGE_WORKER, the installation of a file

// PACKAGE_NETWORK: never retried when the request could not be built or a
// redirect was refused (no later attempt would do better); retried, without a
// Retry-After, for everything else.
Failure package_network_failure(const http::Error& error, std::uint64_t progress);

// How one package is fetched: HTTPS for every hop, at most five redirects,
// no limit on the whole exchange (a large package on a slow line is fine as
// long as bytes keep coming).
struct PackageTransfer {
  RetryPolicy retries;
  http::Client client;
  RetrySleeper sleep;
  std::shared_ptr<const DiskSpace> disk;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{30000};

  // PACKAGE_NETWORK when the client cannot be built.
  static Result<PackageTransfer> official(const PackageFetchOptions& options = {});
};

// The package download area, held: emulators/downloads with its
// download.lock locked. Dropping it releases the lock; the file stays.
struct Downloads {
  ManagedDirectory directory;
  FileLock lock;
};

// Takes the lock without waiting (PACKAGE_BUSY for any failure to take it),
// then deletes every leftover partial file (a name ending in ".part" that is
// not a folder): only a holder of the lock can own one.
Result<Downloads> reserve_downloads(const std::filesystem::path& data_root);

// The partial file of a package in the downloads folder.
std::string package_partial_name(std::string_view sha256);

// What a later request may send as If-Range: a strong entity tag, or, only
// when ETag holds bytes outside visible ASCII, a Last-Modified that reads as
// an HTTP date. A weak or malformed ETag rules Last-Modified out.
std::optional<std::string> resume_validator(const http::Headers& headers);

// A 206 must continue at `offset` up to the last byte of a file of
// `expected_size` bytes: PACKAGE_CHECKSUM when its total names another size,
// PACKAGE_RESPONSE for anything else amiss.
Result<void> check_resumed_range(const http::Headers& headers, std::uint64_t offset,
                                 std::uint64_t expected_size);

}  // namespace launcher
