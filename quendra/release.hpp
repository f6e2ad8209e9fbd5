// The release manifest an update endpoint answers with: the release's version,
// notes and date, and where its package and signature are, either once for
// every platform or per platform key ("linux-x86_64-app", "linux-x86_64").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quendra/error.hpp"
#include "quendra/json_read.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace quendra {

// Where one platform's package is, and its signature (base64 of the minisign
// signature file).
struct ReleaseManifestPlatform {
  launcher::url::Url url;
  std::string signature;

  friend bool operator==(const ReleaseManifestPlatform&, const ReleaseManifestPlatform&) = default;
};

// An instant with the UTC offset its text gave.
struct OffsetDateTime {
  launcher::time::Instant instant;
  // Minutes east of UTC; 0 for "Z".
  int offset_minutes = 0;

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// RFC 3339 with its offset kept, or none.
std::optional<OffsetDateTime> parse_offset_date_time(std::string_view text);

// The manifest had no `platforms` map: the top-level url and signature serve
// every platform.
struct Dynamic {
  ReleaseManifestPlatform platform;
  friend bool operator==(const Dynamic&, const Dynamic&) = default;
};
// The `platforms` map, by platform key.
struct Static {
  std::map<std::string, ReleaseManifestPlatform> platforms;
  friend bool operator==(const Static&, const Static&) = default;
};
using RemoteReleaseInner = std::variant<Dynamic, Static>;

struct RemoteRelease {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  RemoteReleaseInner data;

  // The package address for `platform`: the top-level one of a Dynamic
  // release whatever the key, else the entry under the key (PlatformMissing).
  Result<launcher::url::Url> download_url(std::string_view platform) const;
  Result<std::string> signature(std::string_view platform) const;

  friend bool operator==(const RemoteRelease&, const RemoteRelease&) = default;
};

// The manifest's version value: text; every leading "v" is dropped, the rest
// must be a semantic version (the parser's message otherwise).
JsonResult<semver::Version> parse_version(const json::Value& value);

// A manifest object (or an array of its six values in order) as a release.
JsonResult<RemoteRelease> read_remote_release(const json::Value& value);
JsonResult<ReleaseManifestPlatform> read_manifest_platform(const json::Value& value);

}  // namespace quendra
