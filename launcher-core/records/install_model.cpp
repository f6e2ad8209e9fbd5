/*
 * Reads, writes and checks install manifests and their artifacts, and holds the address and path
 * rules they depend on. The from_json readers take each key through an ObjectReader and call
 * close() before returning, so shape errors surface while reading. validate() then applies the
 * semantic rules in a fixed order and returns the first failure. Entrypoint and file-name checks
 * go to validate_installation_path, and address checks go to validate_artifact_url, so their
 * errors reach the caller unchanged. DownloadJob has only a writer here.
 */
#include "records/install_model.hpp"

#include <algorithm>
#include <unordered_set>

#include "records/model.hpp"
#include "support/error_json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// Present, but possibly null: leaving the key out is a reading failure.
Result<const json::Value*> required_nullable(json::ObjectReader& reader, std::string_view key) {
  // A missing key fails through TRY; a JSON null becomes nullptr, so the caller leaves its
  // optional field empty.
  const json::Value* value = TRY(reader.required(key));
  return value->is_null() ? nullptr : value;
}

// Accepts 1 to 64 characters of lowercase ASCII letters, digits and hyphens that do not start with
// a hyphen. For example, "disc-" passes while "-disc" and "Disc" fail.
bool is_artifact_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Covers control characters below 0x20, DEL and the characters Windows refuses in names. '/' is
// absent because it separates components and is handled by the split in
// validate_installation_path.
bool is_windows_forbidden(char32_t c) {
  return c < 0x20 || c == 0x7F || c == U'\\' || c == U'<' || c == U'>' || c == U':' || c == U'"' ||
         c == U'|' || c == U'?' || c == U'*';
}

// Compares the upper-cased stem, so "con" and "Lpt1" both match. COM and LPT count only when
// followed by exactly one of 1 to 9 or superscript one, two or three, so "COM10" and "LPT0" pass.
bool is_reserved_device_name(std::string_view stem) {
  const std::string upper = unicode::to_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view suffix = std::string_view(upper).substr(3);
  for (std::string_view digit : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "¹", "²", "³"})
    if (suffix == digit) return true;
  return false;
}

// Size is counted in bytes, so 128 two-byte "é" (256 bytes) fail. The device check uses the text
// before the first dot: "aux.zip" and "nul.tar.gz" are refused, while ".con" has an empty stem and
// passes.
bool component_is_valid(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.size() > 255) return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  return !is_reserved_device_name(component.substr(0, component.find('.')));
}

}  // namespace

// Each of these builds its error with a fixed code; validate() returns invalid_manifest for every
// rule of its own.
LauncherError invalid_manifest() {
  return LauncherError::make("INVALID_MANIFEST",
                             "O manifesto de instalação é inválido. Nenhum download foi iniciado.");
}

LauncherError invalid_artifact_url() {
  return LauncherError::make("INVALID_ARTIFACT_URL",
                             "A origem do arquivo precisa usar HTTPS e não pode conter credenciais.");
}

LauncherError invalid_installation_path() {
  return LauncherError::make("INVALID_INSTALLATION_PATH", "O pacote contém um caminho de arquivo inválido.");
}

// ---- InstallArtifact ----

Result<InstallArtifact> InstallArtifact::from_json(const json::Value& value) {
  // Keys are read one by one. Format goes through enum_from_json, so an unknown name such as "tar"
  // fails during reading, not in validate.
  auto reader = TRY(json::ObjectReader::open(value));
  InstallArtifact artifact;
  artifact.id = TRY(reader.string("id"));
  artifact.url = TRY(reader.string("url"));
  artifact.file_name = TRY(reader.string("fileName"));
  const json::Value* format = TRY(reader.required("format"));
  artifact.format = TRY(enum_from_json<ArtifactFormat>(*format));
  // A non-null sizeBytes must convert to uint64, while null leaves size_bytes empty. The same
  // pattern applies to sha256 below.
  if (const json::Value* size = TRY(required_nullable(reader, "sizeBytes")))
    artifact.size_bytes = TRY(json::as_integer<std::uint64_t>(*size));
  if (const json::Value* digest = TRY(required_nullable(reader, "sha256")))
    artifact.sha256 = TRY(json::as_string(*digest));
  // Runs after every key has been taken. Per the tests, an extra key such as "mirror" makes the
  // artifact fail with INVALID_DATA.
  TRY(reader.close());
  return artifact;
}

json::Value InstallArtifact::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["url"] = url;
  out["fileName"] = file_name;
  out["format"] = enum_text(format);
  out["sizeBytes"] = json::from_optional(size_bytes);
  out["sha256"] = json::from_optional(sha256);
  return out;
}

// ---- InstallManifest ----

Result<InstallManifest> InstallManifest::parse(std::string_view text) {
  // Only reading happens here; a manifest that parses may still fail validate().
  auto value = TRY(json::parse_strict(text));
  return from_json(value);
}

Result<InstallManifest> InstallManifest::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  InstallManifest manifest;
  // Read as uint8, so schemaVersion 256 fails here with a reading error, while 2 reads fine and is
  // refused later by validate.
  manifest.schema_version = TRY(reader.integer<std::uint8_t>("schemaVersion"));
  manifest.game_id = TRY(reader.string("gameId"));
  manifest.console_slug = TRY(reader.string("consoleSlug"));
  manifest.revision = TRY(reader.string("revision"));
  // The artifacts value is held and its array type checked only after close(), so a missing or
  // extra top-level key is reported before a non-array artifacts value.
  const json::Value* artifacts = TRY(reader.required("artifacts"));
  manifest.entrypoint = TRY(reader.string("entrypoint"));
  manifest.max_expanded_bytes = TRY(reader.integer<std::uint64_t>("maxExpandedBytes"));
  TRY(reader.close());
  if (!artifacts->is_array()) return fail(errors::invalid_data());
  manifest.artifacts.reserve(artifacts->size());
  // One failing artifact aborts the whole manifest through TRY.
  for (const auto& item : *artifacts) manifest.artifacts.push_back(TRY(InstallArtifact::from_json(item)));
  return manifest;
}

json::Value InstallManifest::to_json() const {
  json::Value out = json::Value::object();
  out["schemaVersion"] = schema_version;
  out["gameId"] = game_id;
  out["consoleSlug"] = console_slug;
  out["revision"] = revision;
  json::Value list = json::Value::array();
  for (const auto& artifact : artifacts) list.push_back(artifact.to_json());
  out["artifacts"] = std::move(list);
  out["entrypoint"] = entrypoint;
  out["maxExpandedBytes"] = max_expanded_bytes;
  return out;
}

Result<std::string> InstallManifest::to_json_text() const {
  return json::write(to_json());
}

// uuid::parse accepts either hex case. Comparing its text with the lowercased input then refuses
// any spelling whose lowercase form differs from the parsed text, while an all-upper-case id still
// passes.
Result<void> InstallManifest::validate() const {
  const auto parsed_id = uuid::parse(game_id, uuid::ParseOptions{.hex_case = uuid::HexCase::any});
  if (!parsed_id) return fail(invalid_manifest());
  if (schema_version != 1) return fail(invalid_manifest());
  if (parsed_id->text() != unicode::to_lower(game_id)) return fail(invalid_manifest());
  if (!is_console_slug(console_slug)) return fail(invalid_manifest());
  if (!is_lower_hex_digest(revision)) return fail(invalid_manifest());
  // Between 1 and 32 artifacts: 0 and 33 fail.
  if (artifacts.empty() || artifacts.size() > 32) return fail(invalid_manifest());
  if (max_expanded_bytes < 1 || max_expanded_bytes > kMaxExpandedBytes) return fail(invalid_manifest());
  // A bad entrypoint reports INVALID_INSTALLATION_PATH, not INVALID_MANIFEST.
  TRY(validate_installation_path(entrypoint));

  // `ids` holds views into the artifacts, which outlive the loop. `lowered_names` owns its strings
  // because to_lower builds new ones. Both sets catch duplicates through insert's second member.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> lowered_names;
  std::uint64_t total_size = 0;
  for (const auto& artifact : artifacts) {
    if (!is_artifact_id(artifact.id)) return fail(invalid_manifest());
    if (!ids.insert(artifact.id).second) return fail(invalid_manifest());
    // Names that differ only by case, such as "Game.bin" and "game.BIN", are refused, so two
    // artifacts never share a path once case is ignored.
    if (!lowered_names.insert(unicode::to_lower(artifact.file_name)).second) return fail(invalid_manifest());
    // A slash fails here as INVALID_MANIFEST before the path rule sees it, so a file name is
    // always a single component.
    if (artifact.file_name.find('/') != std::string::npos) return fail(invalid_manifest());
    // Counts UTF-16 code units, not bytes: 128 emoji make 256 code units and fail.
    if (unicode::utf16_length(artifact.file_name) > 255) return fail(invalid_manifest());
    // A present size must be 1 to 2^53 - 1; null passes.
    if (artifact.size_bytes && (*artifact.size_bytes < 1 || *artifact.size_bytes > kMaxSafeInteger))
      return fail(invalid_manifest());
    if (artifact.sha256 && !is_lower_hex_digest(*artifact.sha256)) return fail(invalid_manifest());
    TRY(validate_installation_path(artifact.file_name));
    TRY(validate_artifact_url(artifact.url));
    // Each size is at most 2^53 - 1 here, so the sum cannot wrap before the check.
    total_size += artifact.size_bytes.value_or(0);
    // For example, two sizes of 2^52 sum to 2^53 and fail, while 2^52 plus 2^52 - 1 passes.
    if (total_size > kMaxSafeInteger) return fail(invalid_manifest());
  }

  // When every artifact is raw, the entrypoint must equal one file name byte for byte, so
  // "ROM.nes" does not match "rom.nes". If any artifact is an archive, the entrypoint is not
  // compared with file names.
  const bool all_raw = std::all_of(artifacts.begin(), artifacts.end(),
                                   [](const InstallArtifact& a) { return a.format == ArtifactFormat::raw; });
  if (all_raw && std::none_of(artifacts.begin(), artifacts.end(),
                              [&](const InstallArtifact& a) { return a.file_name == entrypoint; }))
    return fail(invalid_manifest());
  return {};
}

// ---- DownloadJob ----

json::Value DownloadJob::to_json() const {
  // Keys are written in this order, and the test pins the exact text. An absent error becomes
  // null.
  json::Value out = json::Value::object();
  out["id"] = id;
  out["gameId"] = game_id;
  out["status"] = enum_text(status);
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = json::from_optional(total_bytes);
  out["bytesPerSecond"] = bytes_per_second;
  out["error"] = error ? error_to_json(*error) : json::Value(nullptr);
  return out;
}

// ---- Address and path rules ----

Result<url::Url> validate_artifact_url(std::string_view text) {
  // Empty text and invalid UTF-8 are refused before parsing. The limit is 8192 UTF-16 code units.
  if (text.empty()) return fail(invalid_artifact_url());
  if (!unicode::is_valid_utf8(text) || unicode::utf16_length(text) > 8192)
    return fail(invalid_artifact_url());
  auto parsed = url::parse(text);
  if (!parsed) return fail(invalid_artifact_url());
  const bool loopback_http = parsed->scheme() == "http" && url::is_exact_loopback(*parsed);
  if (parsed->scheme() != "https" && !loopback_http) return fail(invalid_artifact_url());
  if (parsed->has_credentials() || parsed->fragment()) return fail(invalid_artifact_url());
  return std::move(*parsed);
}

// Whole-path checks come first (UTF-8, at most 1024 UTF-16 code units, NFC, no forbidden
// character), then each slash-separated component is checked.
Result<void> validate_installation_path(std::string_view path) {
  if (path.empty()) return fail(invalid_installation_path());
  if (!unicode::is_valid_utf8(path) || unicode::utf16_length(path) > 1024)
    return fail(invalid_installation_path());
  if (!unicode::is_nfc(path)) return fail(invalid_installation_path());
  for (std::size_t offset = 0; offset < path.size();) {
    // decode_next advances offset itself, which is why the loop has no increment. A failed decode
    // refuses the path.
    const auto c = unicode::decode_next(path, offset);
    if (!c || is_windows_forbidden(*c)) return fail(invalid_installation_path());
  }
  // Splitting at every slash turns a leading slash, a trailing slash or "a//b" into an empty
  // component, which component_is_valid refuses. This is how absolute paths fail.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!component_is_valid(component)) return fail(invalid_installation_path());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

}  // namespace launcher
