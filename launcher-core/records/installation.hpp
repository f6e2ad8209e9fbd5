// The records of an installed game: every file the extractor wrote, and the
// installation itself as the installer records it in the game's
// `installations` row and in the receipt beside its files. The emulators and
// the session supervisor read installations back, so the records live here
// rather than with the installer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// A game with no recorded installation, wherever a launch or a check finds
// it so: the installer, the readiness checks and the launch commands.
LauncherError game_not_installed();  // GAME_NOT_INSTALLED

// One extracted file, the unit of every installation receipt.
struct InstalledFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;

  json::Value to_json() const;
  // The object form with exactly these three keys, or the three values as an
  // array in field order.
  static Result<InstalledFile> from_json(const json::Value& value);
  friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

// A compact JSON array, as stored on its own (files_json, resource receipts).
Result<std::string> installed_files_to_json_text(const std::vector<InstalledFile>& files);
Result<std::vector<InstalledFile>> installed_files_from_json_text(std::string_view text);
Result<std::vector<InstalledFile>> installed_files_from_json(const json::Value& value);

// An installed game: what one installation folder holds and which job's
// manifest produced it. Two are equal when every field is, the file lists
// element by element in order.
struct Installation {
  std::string game_id;
  std::string revision;
  InstallManifest manifest;
  // "installations/{gameId}/{jobId}" below the data directory.
  std::string relative_path;
  std::vector<InstalledFile> files;
  // RFC 3339 in UTC, "+00:00", a fraction only when not zero.
  std::string installed_at;

  // Keys in field order, every one present.
  json::Value to_json() const;
  // Every key required; an unknown or repeated key refuses the text. The
  // manifest is read, not validated again.
  static Result<Installation> from_json(const json::Value& value);
  friend bool operator==(const Installation&, const Installation&) = default;
};

}  // namespace launcher
