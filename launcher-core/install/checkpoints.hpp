// The durable steps of installing and uninstalling a game. Each operation
// tells an optional observer when it has just made one, so a test can stop
// the process right there, as a crash or a power cut would, and prove that
// the next start resolves what it left. The application passes no observer.
#pragma once

#include <functional>

#include "records/transfer_control.hpp"

namespace launcher {

enum class Checkpoint {
  extracted,        // every artifact is in the staging folder
  receipt_written,  // receipt.json is on disk beside the files
  staged,           // the staging folder is checked and flushed
  promoted,         // renamed into installations/{gameId}, nothing recorded
  committed,        // recorded, the previous folder and partial files not yet removed
  trashed,          // uninstall: moved to trash/{jobId}, still recorded
  unrecorded,       // uninstall: no longer recorded, not yet removed
};

using CheckpointHook = std::function<void(Checkpoint)>;

inline void reached(const CheckpointHook& hook, Checkpoint point) {
  if (hook) hook(point);
}

// What a test may put in place of the world around an installation.
struct InstallSeams {
  CheckpointHook checkpoint;
  // The extractor's free-space probe; the system's when null.
  const DiskSpace* disk = nullptr;
};

}  // namespace launcher
