// The reviewed emulator packages: the only release files the launcher ever
// downloads or installs as an emulator or a RetroArch core. The list is text
// compiled into the program and parsed on every lookup; tests hand in a list
// of their own through EmulatorOptions::reviewed_packages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/emulator_options.hpp"
#include "emulators/emulator_profiles.hpp"
#include "records/host_target.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct EmulatorPackage {
  std::string id;
  std::string name;  // the kind's display name, or the core name
  std::string version;
  std::vector<HostTarget> targets;
  std::string url;
  std::string format;  // "zip", "7z", "dmg" or "tar.xz"; checked at installation
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::uint64_t max_expanded_bytes = 0;
  std::string entrypoint;
  std::optional<std::string> binary_sha256;
  std::optional<std::string> bundle_root;
  std::map<std::string, std::string> links;  // link path -> target text, byte order
  std::string license;
  std::string source;
  std::string observed_at;

  // The 16 keys in field order; absent optionals as null.
  json::Value to_json() const;
  // Strict: an object, every key but binarySha256 and bundleRoot present,
  // no other key. INVALID_DATA otherwise.
  static Result<EmulatorPackage> from_json(const json::Value& value);

  friend bool operator==(const EmulatorPackage&, const EmulatorPackage&) = default;
};

LauncherError package_unknown();       // PACKAGE_UNKNOWN
LauncherError package_architecture();  // EMULATOR_ARCHITECTURE, for a package
LauncherError package_unavailable();   // PACKAGE_UNAVAILABLE

// "RetroArch", "PPSSPP", "melonDS", ...
std::string_view kind_display_name(EmulatorKind kind);

// Links as JSON, an object of link path to target text, and back; INVALID_DATA
// for anything but an object of strings.
json::Value links_to_json(const std::map<std::string, std::string>& links);
Result<std::map<std::string, std::string>> links_from_json(const json::Value& value);

// A package or a file fits when its targets hold the host; on an Arm Mac an
// Intel build also fits (Rosetta). `unsupported` fits nothing.
bool fits_host(const std::vector<HostTarget>& targets, HostTarget host);

// The whole list, in list order; INVALID_DATA when the text cannot be read.
Result<std::vector<EmulatorPackage>> approved_emulator_packages(const EmulatorOptions& options = {});
// The package with exactly this id, when it may be installed on `host`.
Result<EmulatorPackage> approved(std::string_view id, HostTarget host, const EmulatorOptions& options = {});
// The emulator package of the profile on `host`, then its core package.
Result<std::vector<EmulatorPackage>> profile_emulator_packages(std::string_view profile_id, HostTarget host,
                                                               const EmulatorOptions& options = {});

}  // namespace launcher
