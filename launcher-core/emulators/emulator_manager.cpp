/*
 * Builds EmulatorManager and reads and writes the emulator_registrations table, one JSON row per
 * profile_id. Each call opens its own connection to the existing database, and every error is
 * returned through TRY.
 */
#include "emulators/emulator_manager.hpp"

#include "emulators/emulator_profiles.hpp"
#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "store/store.hpp"

namespace launcher {

Result<EmulatorManager> EmulatorManager::create(std::filesystem::path database,
                                                const std::filesystem::path& root, HostTarget host,
                                                EmulatorOptions options) {
  // Runs before canonicalize, so the root and its emulators folder exist by the time the root is
  // resolved.
  TRY(managed_directory(root, kEmulatorsFolder));
  auto canonical = canonicalize(root);
  if (!canonical) return fail(errors::filesystem());
  return EmulatorManager(std::move(database), std::move(*canonical), host, std::move(options));
}

Result<std::optional<EmulatorRegistration>> EmulatorManager::registration(std::string_view profile_id) const {
  // The profile check comes first, so an unknown id fails even when a row is stored under it.
  TRY(profile(profile_id));
  auto connection = TRY(CatalogStore::existing(database_).connect());
  auto statement =
      TRY(connection.prepare("SELECT registration_json FROM emulator_registrations WHERE profile_id=?1"));
  TRY(statement.bind(1, profile_id));
  // No row is an empty optional, not an error.
  if (!TRY(statement.step())) return std::optional<EmulatorRegistration>();
  const std::string text = TRY(statement.text(0));
  return TRY(parse_registration(text));
}

Result<void> EmulatorManager::save_registration(const EmulatorRegistration& registration) const {
  auto connection = TRY(CatalogStore::existing(database_).connect());
  // The JSON is written before the statement is prepared, so text that cannot be written leaves
  // the table untouched.
  const std::string text = TRY(write_registration(registration));
  auto statement = TRY(connection.prepare(
      "INSERT INTO emulator_registrations(profile_id,registration_json) VALUES (?1,?2) "
      "ON CONFLICT(profile_id) DO UPDATE SET registration_json=excluded.registration_json"));
  TRY(statement.bind_all(registration.profile_id, text));
  // An insert that yields a result row is unexpected and is reported as a database error.
  if (TRY(statement.step())) return fail(errors::database());
  return {};
}

}  // namespace launcher
