// The registered emulator of one profile: the proof that an executable (and,
// for RetroArch, a core) was checked and prepared, kept as one JSON row per
// profile in the library database and handed as is to the user interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

struct EmulatorRegistration {
  std::string profile_id;
  std::filesystem::path binary;  // canonical, absolute
  std::optional<std::filesystem::path> core;
  std::string version;        // the profile's reviewed version it was registered for
  std::string binary_sha256;  // lower-case hex, at registration
  std::optional<std::string> core_sha256;
  // True exactly when the profile names a core and the core matched a
  // reviewed core package.
  bool core_identity_verified = false;
  std::optional<std::filesystem::path> memstick_directory;  // PPSSPP's save folder
  std::optional<std::filesystem::path> data_directory;      // a standalone emulator's data folder

  friend bool operator==(const EmulatorRegistration&, const EmulatorRegistration&) = default;
};

// The nine camelCase keys in field order, null for an absent value. Paths are
// text; one that is not UTF-8 makes json::write fail (INVALID_DATA).
json::Value registration_to_json(const EmulatorRegistration& registration);
// A closed record: unknown keys refused; profileId, binary, version and
// binarySha256 required; a missing coreIdentityVerified reads as false.
Result<EmulatorRegistration> registration_from_json(const json::Value& value);

// The stored text, compact; INVALID_DATA for a path that is not UTF-8.
Result<std::string> write_registration(const EmulatorRegistration& registration);
// INVALID_DATA for anything but one well-formed registration.
Result<EmulatorRegistration> parse_registration(std::string_view text);

}  // namespace launcher
