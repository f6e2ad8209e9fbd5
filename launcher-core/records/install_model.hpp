// Install manifests (what to download for one game and how it unpacks), the
// records of the download queue, and the two rules that guard every outside
// address and every relative path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/enum_text.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace launcher {

enum class ArtifactFormat { raw, zip, sevenz, rar };
enum class DownloadStatus { queued, downloading, paused, verifying, installing, ready, canceled, error };

template <>
struct EnumText<ArtifactFormat> {
  static constexpr std::array<std::string_view, 4> names = {"raw", "zip", "7z", "rar"};
};
template <>
struct EnumText<DownloadStatus> {
  static constexpr std::array<std::string_view, 8> names = {
      "queued", "downloading", "paused", "verifying", "installing", "ready", "canceled", "error"};
};

struct InstallArtifact {
  std::string id;
  std::string url;
  std::string file_name;
  ArtifactFormat format = ArtifactFormat::raw;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;

  static Result<InstallArtifact> from_json(const json::Value& value);
  json::Value to_json() const;
  // Byte-exact: texts compare case-sensitively, absent equals only absent.
  friend bool operator==(const InstallArtifact&, const InstallArtifact&) = default;
};

struct InstallManifest {
  std::uint8_t schema_version = 1;
  std::string game_id;
  std::string console_slug;
  std::string revision;
  std::vector<InstallArtifact> artifacts;
  std::string entrypoint;
  std::uint64_t max_expanded_bytes = 0;

  // Every key of the manifest and its artifacts is required (sizeBytes and
  // sha256 may be null, not missing); unknown or repeated keys refuse it.
  static Result<InstallManifest> parse(std::string_view text);
  static Result<InstallManifest> from_json(const json::Value& value);
  json::Value to_json() const;
  Result<std::string> to_json_text() const;
  // The first failing rule: INVALID_MANIFEST, or the path and address rules'
  // own errors unchanged.
  Result<void> validate() const;
  friend bool operator==(const InstallManifest&, const InstallManifest&) = default;
};

LauncherError invalid_manifest();

// The largest unpacked game a manifest may declare: 256 GiB.
inline constexpr std::uint64_t kMaxExpandedBytes = 274'877'906'944;

struct DownloadJob {
  std::string id;
  std::string game_id;
  DownloadStatus status = DownloadStatus::queued;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t bytes_per_second = 0;
  std::optional<LauncherError> error;

  json::Value to_json() const;
  friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// The resume state of one artifact of a job; it lives only in the queue's
// rows and has no JSON form.
struct ArtifactProgress {
  std::string id;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> sha256;
  std::optional<std::string> resolved_url;
  bool last_modified_is_strong = false;

  friend bool operator==(const ArtifactProgress&, const ArtifactProgress&) = default;
};

// ---- Address and path rules ----

// HTTPS, or plain HTTP to exactly localhost, 127.0.0.1 or [::1]; no user name,
// password or fragment; at most 8192 UTF-16 code units. Returns the parsed,
// normalised address. INVALID_ARTIFACT_URL otherwise.
Result<url::Url> validate_artifact_url(std::string_view text);
LauncherError invalid_artifact_url();

// A relative path that is safe on macOS and Windows alike.
// INVALID_INSTALLATION_PATH otherwise.
Result<void> validate_installation_path(std::string_view path);
LauncherError invalid_installation_path();

}  // namespace launcher
