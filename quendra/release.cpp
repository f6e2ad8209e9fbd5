/*
 * Reads a release manifest from JSON in two stages. The six manifest fields are first gathered
 * into InnerRemoteRelease, from an object by name or from an array by position, each one through
 * read_release_field. read_remote_release then chooses the release kind: a Static one when a
 * platforms map is present, and otherwise a Dynamic one built from the top-level url and
 * signature. Every field reader returns a JsonResult and TRY stops at the first error, so one bad
 * field ends the whole read. parse_offset_date_time keeps the offset that the date text gave, and
 * RemoteRelease answers per-platform lookups against whichever kind was chosen.
 */
#include "quendra/release.hpp"

namespace quendra {
namespace {

using json_read::FieldNames;

// The number of manifest fields. An array manifest must have exactly this many values, and
// positions 0 to 5 match the cases of read_release_field.
constexpr std::size_t kReleaseFields = 6;

// The fields of the manifest as they were read, before the choice between a
// Dynamic and a Static release.
struct InnerRemoteRelease {
  // Stays empty until its field is read. read_inner rejects an object without a version, and in
  // the array form parse_version fails on anything but a string, so a returned value always holds
  // a version.
  std::optional<semver::Version> version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  std::optional<std::map<std::string, ReleaseManifestPlatform>> platforms;
  std::optional<launcher::url::Url> url;
  std::optional<std::string> signature;
};

// When optional_string yields no text there is no date. A text that the RFC 3339 reader refuses is
// an error, not a missing date.
JsonResult<std::optional<OffsetDateTime>> read_pub_date(const json::Value& value) {
  const std::optional<std::string> text = TRY(json_read::optional_string(value));
  if (!text) return std::optional<OffsetDateTime>();
  auto parsed = parse_offset_date_time(*text);
  if (!parsed)
    return json_read::custom("invalid value for `pub_date`: the text is not an RFC 3339 date-time");
  return parsed;
}

// Null means no map, which later makes the release Dynamic; any other non-object is a type error.
// Each entry goes through read_manifest_platform, and its first failure ends the read.
JsonResult<std::optional<std::map<std::string, ReleaseManifestPlatform>>> read_platforms(
    const json::Value& value) {
  using Map = std::map<std::string, ReleaseManifestPlatform>;
  if (value.is_null()) return std::optional<Map>();
  if (!value.is_object()) return json_read::invalid_type(value, "a map");
  Map platforms;
  for (const auto& [key, entry] : value.items())
    platforms.insert_or_assign(key, TRY(read_manifest_platform(entry)));
  return std::optional<Map>(std::move(platforms));
}

// Null gives no address. Anything else must be an address, and a failure to read it is passed on
// unchanged.
JsonResult<std::optional<launcher::url::Url>> read_optional_address(const json::Value& value) {
  if (value.is_null()) return std::optional<launcher::url::Url>();
  return json_read::address(value).map(
      [](launcher::url::Url u) { return std::optional<launcher::url::Url>(u); });
}

// Stores one field by its position in the manifest order. Every index above 4 lands in signature,
// so callers pass only 0 to 5.
JsonResult<void> read_release_field(InnerRemoteRelease& release, std::size_t index,
                                    const json::Value& value) {
  switch (index) {
    case 0:
      release.version = TRY(parse_version(value));
      break;
    case 1:
      release.notes = TRY(json_read::optional_string(value));
      break;
    case 2:
      release.pub_date = TRY(read_pub_date(value));
      break;
    case 3:
      release.platforms = TRY(read_platforms(value));
      break;
    case 4:
      release.url = TRY(read_optional_address(value));
      break;
    default:
      release.signature = TRY(json_read::optional_string(value));
      break;
  }
  return {};
}

JsonResult<InnerRemoteRelease> read_inner(const json::Value& value) {
  InnerRemoteRelease release;
  // In the array form, values are read by position and names play no part.
  if (value.is_array()) {
    if (value.size() != kReleaseFields)
      return json_read::invalid_length(value.size(), "struct InnerRemoteRelease with 6 elements");
    for (std::size_t i = 0; i < kReleaseFields; ++i) TRY(read_release_field(release, i, value[i]));
    return release;
  }
  if (!value.is_object()) return json_read::invalid_type(value, "struct InnerRemoteRelease");
  FieldNames fields{{"version", "name"}, {"notes", ""}, {"pub_date", ""},
                    {"platforms", ""},   {"url", ""},   {"signature", ""}};
  // Keys that take does not know give no index and are skipped, and an error from take ends the
  // read. Fields that are absent stay empty.
  for (const auto& [key, field_value] : value.items()) {
    const std::optional<std::size_t> index = TRY(fields.take(key));
    if (index) TRY(read_release_field(release, *index, field_value));
  }
  // Only the version is required at this stage. url, signature and platforms are checked when
  // read_remote_release chooses the kind.
  if (!release.version) return json_read::missing_field("version");
  return release;
}

}  // namespace

// Example: a text ending in "-02:30" gives hours 2, minutes 30 and an offset of -(2*60+30) = -150,
// while a text ending in Z or z keeps 0. The instant comes from the time library, so only the
// offset is read from the last six characters of the text.
std::optional<OffsetDateTime> parse_offset_date_time(std::string_view text) {
  const std::optional<launcher::time::Instant> instant = launcher::time::parse_rfc3339(text);
  if (!instant) return std::nullopt;
  // The reader accepted the text, so it ends in "Z" or "+HH:MM" / "-HH:MM".
  OffsetDateTime result{*instant, 0};
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    const std::string_view offset = text.substr(text.size() - 6);
    const int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
    const int minutes = (offset[4] - '0') * 10 + (offset[5] - '0');
    result.offset_minutes = (offset[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  return result;
}

// A Dynamic release returns its one address for any platform key, even a key no manifest names. A
// Static release needs the exact key and otherwise fails with that key in its error.
Result<launcher::url::Url> RemoteRelease::download_url(std::string_view platform) const {
  if (const auto* dynamic = std::get_if<Dynamic>(&data)) return dynamic->platform.url;
  const auto& platforms = std::get<Static>(data).platforms;
  const auto found = platforms.find(std::string(platform));
  if (found == platforms.end()) return fail(Error::platform_missing(std::string(platform)));
  return found->second.url;
}

// Makes the same Dynamic or Static choice as download_url, but gives the signature text.
Result<std::string> RemoteRelease::signature(std::string_view platform) const {
  if (const auto* dynamic = std::get_if<Dynamic>(&data)) return dynamic->platform.signature;
  const auto& platforms = std::get<Static>(data).platforms;
  const auto found = platforms.find(std::string(platform));
  if (found == platforms.end()) return fail(Error::platform_missing(std::string(platform)));
  return found->second.signature;
}

// Only strings are accepted; for example "vv1.2.0" is parsed as "1.2.0". A parse failure passes on
// the semantic-version parser's own message.
JsonResult<semver::Version> parse_version(const json::Value& value) {
  if (!value.is_string()) return json_read::invalid_type(value, "a string");
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto version = semver::parse(text);
  if (!version) return json_read::custom(version.error().text);
  return std::move(*version);
}

// Accepts a two-value array [url, signature] or an object with both keys. Unlike at the top level,
// both values are required here, and the signature must be a string rather than null.
JsonResult<ReleaseManifestPlatform> read_manifest_platform(const json::Value& value) {
  std::optional<launcher::url::Url> url;
  std::optional<std::string> signature;
  if (value.is_array()) {
    if (value.size() != 2)
      return json_read::invalid_length(value.size(), "struct ReleaseManifestPlatform with 2 elements");
    url = TRY(json_read::address(value[0]));
    signature = TRY(json_read::string(value[1]));
  } else if (value.is_object()) {
    FieldNames fields{{"url", ""}, {"signature", ""}};
    for (const auto& [key, field_value] : value.items()) {
      const std::optional<std::size_t> index = TRY(fields.take(key));
      if (!index) continue;
      if (*index == 0) {
        url = TRY(json_read::address(field_value));
      } else {
        signature = TRY(json_read::string(field_value));
      }
    }
    // When both are missing, url is reported first.
    if (!url) return json_read::missing_field("url");
    if (!signature) return json_read::missing_field("signature");
  } else {
    return json_read::invalid_type(value, "struct ReleaseManifestPlatform");
  }
  return ReleaseManifestPlatform{std::move(*url), std::move(*signature)};
}

JsonResult<RemoteRelease> read_remote_release(const json::Value& value) {
  InnerRemoteRelease inner = TRY(read_inner(value));
  // Builds the finished release. The version is set because read_inner succeeded.
  auto release = [&](RemoteReleaseInner data) {
    return RemoteRelease{std::move(*inner.version), std::move(inner.notes), inner.pub_date, std::move(data)};
  };
  // A platforms map wins, and any top-level url and signature are then ignored. Without a map both
  // must be set, and url is checked first.
  if (inner.platforms) return release(Static{std::move(*inner.platforms)});
  if (!inner.url) return json_read::custom("the `url` field was not set on the updater response");
  if (!inner.signature) return json_read::custom("the `signature` field was not set on the updater response");
  return release(Dynamic{ReleaseManifestPlatform{std::move(*inner.url), std::move(*inner.signature)}});
}

}  // namespace quendra
