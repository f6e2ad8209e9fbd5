/*
 * Converts installed-file lists and installation records to and from JSON. Installation::from_json
 * reads its nested manifest and file list through InstallManifest::from_json and
 * installed_files_from_json, and to_json mirrors this with the matching writers. A manifest read
 * here is not passed through validate().
 */
#include "records/installation.hpp"

namespace launcher {

LauncherError game_not_installed() {
  return LauncherError::make("GAME_NOT_INSTALLED", "Instale este jogo antes de jogar.");
}

// ---- InstalledFile ----

json::Value InstalledFile::to_json() const {
  json::Value out = json::Value::object();
  out["path"] = path;
  out["sizeBytes"] = size_bytes;
  out["sha256"] = sha256;
  return out;
}

// Accepts two shapes: a three-element array of path, size and digest in that order, or an object
// with those keys. to_json writes only the object form.
Result<InstalledFile> InstalledFile::from_json(const json::Value& value) {
  InstalledFile file;
  if (value.is_array()) {
    // Any other array length fails before any element is read.
    if (value.size() != 3) return fail(errors::invalid_data());
    file.path = TRY(json::as_string(value[0]));
    file.size_bytes = TRY(json::as_integer<std::uint64_t>(value[1]));
    file.sha256 = TRY(json::as_string(value[2]));
    return file;
  }
  // In the object form, all three keys are required and close() runs last.
  auto reader = TRY(json::ObjectReader::open(value));
  file.path = TRY(reader.string("path"));
  file.size_bytes = TRY(reader.integer<std::uint64_t>("sizeBytes"));
  file.sha256 = TRY(reader.string("sha256"));
  TRY(reader.close());
  return file;
}

namespace {

json::Value files_to_json(const std::vector<InstalledFile>& files) {
  json::Value list = json::Value::array();
  for (const auto& file : files) list.push_back(file.to_json());
  return list;
}

}  // namespace

Result<std::string> installed_files_to_json_text(const std::vector<InstalledFile>& files) {
  return json::write(files_to_json(files));
}

// Non-array input fails, and one bad entry fails the whole list.
Result<std::vector<InstalledFile>> installed_files_from_json(const json::Value& value) {
  if (!value.is_array()) return fail(errors::invalid_data());
  std::vector<InstalledFile> files;
  files.reserve(value.size());
  for (const auto& item : value) files.push_back(TRY(InstalledFile::from_json(item)));
  return files;
}

Result<std::vector<InstalledFile>> installed_files_from_json_text(std::string_view text) {
  auto value = TRY(json::parse_strict(text));
  return installed_files_from_json(value);
}

// ---- Installation ----

json::Value Installation::to_json() const {
  json::Value out = json::Value::object();
  out["gameId"] = game_id;
  out["revision"] = revision;
  out["manifest"] = manifest.to_json();
  out["relativePath"] = relative_path;
  out["files"] = files_to_json(files);
  out["installedAt"] = installed_at;
  return out;
}

Result<Installation> Installation::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  Installation installation;
  installation.game_id = TRY(reader.string("gameId"));
  installation.revision = TRY(reader.string("revision"));
  // The inner TRY fails on a missing key before any manifest reading starts.
  installation.manifest = TRY(InstallManifest::from_json(*TRY(reader.required("manifest"))));
  installation.relative_path = TRY(reader.string("relativePath"));
  installation.files = TRY(installed_files_from_json(*TRY(reader.required("files"))));
  installation.installed_at = TRY(reader.string("installedAt"));
  TRY(reader.close());
  return installation;
}

}  // namespace launcher
