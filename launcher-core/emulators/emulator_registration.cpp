/*
 * Turns an EmulatorRegistration into a JSON object and back, and into stored text and back.
 * Writing always emits every key, with an absent optional as null. Reading goes key by key through
 * an ObjectReader, stops at the first failing TRY, and ends with close(), so leftover keys are
 * refused.
 */
#include "emulators/emulator_registration.hpp"

namespace launcher {
namespace {

// std::nullopt becomes JSON null, which read_optional_path turns back into an empty optional; a
// path is stored as its native text.
json::Value optional_path(const std::optional<std::filesystem::path>& path) {
  return path ? json::Value(path->native()) : json::Value(nullptr);
}

// A missing or null key gives an empty optional. Any text is taken as the path as it stands, with
// no check that it exists.
Result<std::optional<std::filesystem::path>> read_optional_path(json::ObjectReader& reader,
                                                                std::string_view key) {
  auto text = TRY(reader.optional_string(key));
  if (!text) return std::optional<std::filesystem::path>();
  return std::filesystem::path(std::move(*text));
}

}  // namespace

json::Value registration_to_json(const EmulatorRegistration& registration) {
  json::Value value = json::Value::object();
  value["profileId"] = registration.profile_id;
  value["binary"] = registration.binary.native();
  value["core"] = optional_path(registration.core);
  value["version"] = registration.version;
  value["binarySha256"] = registration.binary_sha256;
  value["coreSha256"] = json::from_optional(registration.core_sha256);
  value["coreIdentityVerified"] = registration.core_identity_verified;
  value["memstickDirectory"] = optional_path(registration.memstick_directory);
  value["dataDirectory"] = optional_path(registration.data_directory);
  return value;
}

Result<EmulatorRegistration> registration_from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  EmulatorRegistration registration;
  registration.profile_id = TRY(reader.string("profileId"));
  registration.binary = TRY(reader.string("binary"));
  registration.core = TRY(read_optional_path(reader, "core"));
  registration.version = TRY(reader.string("version"));
  registration.binary_sha256 = TRY(reader.string("binarySha256"));
  registration.core_sha256 = TRY(reader.optional_string("coreSha256"));
  // Rows written before the flag existed had no core check to record.
  if (reader.find("coreIdentityVerified") != nullptr)
    registration.core_identity_verified = TRY(reader.boolean("coreIdentityVerified"));
  registration.memstick_directory = TRY(read_optional_path(reader, "memstickDirectory"));
  registration.data_directory = TRY(read_optional_path(reader, "dataDirectory"));
  // close() runs after every expected key has been read, so an extra key fails the whole row
  // rather than being ignored.
  TRY(reader.close());
  return registration;
}

Result<std::string> write_registration(const EmulatorRegistration& registration) {
  return json::write(registration_to_json(registration));
}

Result<EmulatorRegistration> parse_registration(std::string_view text) {
  // The strict parse runs first, so malformed text fails before any key is read.
  const json::Value value = TRY(json::parse_strict(text));
  return registration_from_json(value);
}

}  // namespace launcher
