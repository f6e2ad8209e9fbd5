#include "install/game_lock.hpp"

#include "install/layout.hpp"
#include "support/uuid.hpp"

namespace launcher {

LauncherError installation_busy() {
  return LauncherError::make("INSTALLATION_BUSY",
                             "Outra operação está usando este jogo. Aguarde sua conclusão.");
}

Result<std::string> game_lock_name(std::string_view game_id) {
  const auto id = uuid::parse(game_id, uuid::ParseOptions{.hex_case = uuid::HexCase::any});
  if (!id) return fail(installation_changed());
  return id->text() + std::string(kLockSuffix);
}

Result<FileLock> game_lock(const std::filesystem::path& data_dir, std::string_view game_id) {
  // Checked before anything is created, the data directory included.
  TRY(game_lock_name(game_id));
  const ManagedDirectory root = TRY(managed_root(data_dir));
  return game_lock(root, game_id);
}

Result<FileLock> game_lock(const ManagedDirectory& data_root, std::string_view game_id) {
  const std::string name = TRY(game_lock_name(game_id));
  const ManagedDirectory locks = TRY(managed_directory(data_root, kLocksFolder));
  auto created = create_regular(locks, name);
  if (!created) {
    // Already there from an earlier run (or something else is): reopened only
    // when it is a plain file of its own.
    if (!TRY(exists(locks, name))) return fail(std::move(created).error());
    created = open_checked(locks, name, false);
    if (!created) return fail(std::move(created).error());
  }
  auto locked = FileLock::try_acquire(std::move(*created));
  if (!locked) return fail(installation_busy());
  return std::move(*locked);
}

}  // namespace launcher
