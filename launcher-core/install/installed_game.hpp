// The two operations on a recorded installation: removing it at the user's
// request, and checking before a launch that it is still on disk as its
// receipt describes.
#pragma once

#include <filesystem>
#include <string_view>

#include "emulators/readiness.hpp"
#include "install/checkpoints.hpp"
#include "records/installation.hpp"
#include "support/error.hpp"

namespace launcher {

class CatalogStore;

// Under the game's lock: checks the folder in full, moves it to
// trash/{jobId}, forgets the installation in the database, then removes the
// trashed folder. A failed database step moves the folder back. Whenever it
// stops, the state left is one start-up reconciliation resolves. A game that
// is not installed succeeds without change.
Result<void> uninstall_game(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view game_id, const CheckpointHook& hook = {});

// The recorded installation once its folder has passed the light receipt
// check (types and sizes, nothing hashed). Takes no lock. GAME_NOT_INSTALLED
// when nothing is recorded.
Result<Installation> verify_installation(const CatalogStore& store, const std::filesystem::path& data_dir,
                                         std::string_view game_id);

// verify_installation, for the emulator subsystem's checks, which cannot
// reach it themselves.
InstallationVerifier installation_verifier();

}  // namespace launcher
