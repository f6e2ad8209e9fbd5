// The updater's one error type. Each variant has an English display text, the
// updater's own vocabulary; the update manager maps the variant, never the
// text, to its own codes, so the order of the variants is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"

namespace quendra {

namespace json = launcher::json;
namespace semver = launcher::semver;

// The underlying type is one byte, and the values run from 0 for NoEndpoints to 31 for Framework.
enum class ErrorKind : std::uint8_t {
  NoEndpoints,
  FileAccess,
  VersionText,
  JsonText,
  NoValidRelease,
  ArchitectureUnsupported,
  SystemUnsupported,
  ExtractPathUnknown,
  AddressText,
  Transport,
  PlatformMissing,
  FallbackPlatformsMissing,
  DownloadRefused,
  OverLimit,
  SignatureCheck,
  SignatureEncoding,
  SignatureNotText,
  TempFolderOtherVolume,
  ExecutableNotInArchive,
  TempFolderUnavailable,
  ElevationRefused,
  DebianPackageFailed,
  InstallerFailed,
  PackageFormatUnknown,
  RequestBuild,
  HeaderValueBad,
  HeaderNameBad,
  DateFormat,
  InsecureScheme,
  SignedVersionDiffers,
  SignedVersionAbsent,
  Framework,
};
// Matches the 32 enumerators above by hand; adding a kind means raising it.
inline constexpr std::size_t kErrorKindCount = 32;

// The errors the updater wraps with their own text. Each is a plain message,
// so the variant that carries it shows it unchanged.
struct JsonError {
  std::string message;
};
struct MinisignError {
  std::string message;
};
struct Base64Error {
  std::string message;
};
struct FrameworkError {
  std::string message;
};

// A kind plus up to two text payloads. Only the static factories build one, because the
// constructor is private.
class Error {
 public:
  static Error no_endpoints() { return Error(ErrorKind::NoEndpoints); }
  // Only the code's message text is kept, not its number or category.
  static Error file_access(std::error_code code) { return Error(ErrorKind::FileAccess, code.message()); }
  static Error file_access(std::string text) { return Error(ErrorKind::FileAccess, std::move(text)); }
  // The errno is read in the generic category, so its text is the standard message for that
  // number.
  static Error file_access_errno(int error_number) {
    return file_access(std::error_code(error_number, std::generic_category()));
  }
  static Error version_text(semver::ParseError error) {
    return Error(ErrorKind::VersionText, std::move(error.text));
  }
  static Error json_text(JsonError error) { return Error(ErrorKind::JsonText, std::move(error.message)); }
  static Error no_valid_release() { return Error(ErrorKind::NoValidRelease); }
  static Error architecture_unsupported() { return Error(ErrorKind::ArchitectureUnsupported); }
  static Error system_unsupported() { return Error(ErrorKind::SystemUnsupported); }
  static Error extract_path_unknown() { return Error(ErrorKind::ExtractPathUnknown); }
  // The URL reader's complaint about an address.
  static Error address_text(std::string text) { return Error(ErrorKind::AddressText, std::move(text)); }
  // Only the transport error's text is kept.
  static Error transport(launcher::http::Error error) {
    return Error(ErrorKind::Transport, std::move(error.text));
  }
  static Error platform_missing(std::string platform) {
    return Error(ErrorKind::PlatformMissing, std::move(platform));
  }
  static Error fallback_platforms_missing(std::vector<std::string> platforms);
  static Error download_refused(std::string text) {
    return Error(ErrorKind::DownloadRefused, std::move(text));
  }
  // The limit is stored in decimal, e.g. 4096 becomes "4096", which the display text then shows as
  // "the 4096 byte limit".
  static Error over_limit(std::uint64_t limit) { return Error(ErrorKind::OverLimit, std::to_string(limit)); }
  static Error signature_check(MinisignError error) {
    return Error(ErrorKind::SignatureCheck, std::move(error.message));
  }
  static Error signature_encoding(Base64Error error) {
    return Error(ErrorKind::SignatureEncoding, std::move(error.message));
  }
  static Error signature_not_text(std::string input) {
    return Error(ErrorKind::SignatureNotText, std::move(input));
  }
  static Error temp_folder_other_volume() { return Error(ErrorKind::TempFolderOtherVolume); }
  static Error executable_not_in_archive() { return Error(ErrorKind::ExecutableNotInArchive); }
  static Error temp_folder_unavailable() { return Error(ErrorKind::TempFolderUnavailable); }
  static Error elevation_refused() { return Error(ErrorKind::ElevationRefused); }
  static Error debian_package_failed() { return Error(ErrorKind::DebianPackageFailed); }
  static Error installer_failed() { return Error(ErrorKind::InstallerFailed); }
  static Error package_format_unknown() { return Error(ErrorKind::PackageFormatUnknown); }
  static Error request_build(std::string text) { return Error(ErrorKind::RequestBuild, std::move(text)); }
  static Error header_value_bad(std::string text) {
    return Error(ErrorKind::HeaderValueBad, std::move(text));
  }
  static Error header_name_bad(std::string text) { return Error(ErrorKind::HeaderNameBad, std::move(text)); }
  static Error date_format() { return Error(ErrorKind::DateFormat); }
  static Error insecure_scheme() { return Error(ErrorKind::InsecureScheme); }
  // The signed version goes in `first_` and the announced one in `second_`.
  static Error signed_version_differs(std::string signed_version, std::string announced_version) {
    return Error(ErrorKind::SignedVersionDiffers, std::move(signed_version), std::move(announced_version));
  }
  static Error signed_version_absent() { return Error(ErrorKind::SignedVersionAbsent); }
  static Error framework(FrameworkError error) {
    return Error(ErrorKind::Framework, std::move(error.message));
  }

  ErrorKind kind() const { return kind_; }
  // The variant's English text, payloads filled in.
  std::string display() const;
  // A JSON string holding the display text.
  json::Value to_json() const;

  // Two errors are equal when their kinds and both payload texts match, whatever the errors they
  // were made from.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  // Payloads a kind does not use stay empty strings.
  explicit Error(ErrorKind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  ErrorKind kind_;
  // The payloads, already written as text: a wrapped error's own text, a
  // platform key, a limit in decimal, the list of platforms.
  std::string first_;
  std::string second_;
};

// Every fallible updater call returns a value or an `Error` in this form.
template <class T>
using Result = tl::expected<T, Error>;

// Lets a function returning any `Result<T>` write `return fail(Error::no_endpoints());`.
inline tl::unexpected<Error> fail(Error error) {
  return tl::make_unexpected(std::move(error));
}

}  // namespace quendra
