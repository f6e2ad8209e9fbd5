// The download manager in a process of its own, for the restart tests: it
// runs the queue of a data directory until it is killed. The test kills it
// with SIGKILL mid-transfer, or names a durable step of the installation at
// which the process sends SIGKILL to itself, as a crash or a power cut would
// stop it there. A test then starts a manager of its own over what is left.
//
//   download_manager_child DATA_DIR [CHECKPOINT]
//
// CHECKPOINT is one of staged, promoted, committed. Exits 2 on a bad command
// line and 3 when the manager cannot start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "downloads/download_manager.hpp"
#include "store/store.hpp"

namespace {

using launcher::Checkpoint;

std::optional<Checkpoint> checkpoint_named(std::string_view name) {
  if (name == "staged") return Checkpoint::staged;
  if (name == "promoted") return Checkpoint::promoted;
  if (name == "committed") return Checkpoint::committed;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2 || argc > 3) return 2;
  const std::filesystem::path data_dir = argv[1];
  std::optional<Checkpoint> stop_at;
  if (argc == 3) {
    stop_at = checkpoint_named(argv[2]);
    if (!stop_at) return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  auto store = launcher::CatalogStore::open(data_dir / "library.sqlite");
  if (!store) return 3;
  launcher::WorkerSettings settings;
  settings.transfer.connect_timeout = settings.transfer.read_timeout = 30s;
  settings.mirrors.domain = "archive.invalid";
  settings.mirrors.metadata_base = "https://archive.invalid";
  settings.mirrors.server_suffix = ".archive.invalid";
  if (stop_at) {
    settings.install_checkpoint = [point = *stop_at](Checkpoint reached) {
      if (reached == point) kill(getpid(), SIGKILL);
    };
  }
  auto manager = launcher::DownloadManager::create(*store, data_dir, settings);
  if (!manager || !(*manager)->start()) return 3;
  for (;;) pause();
}
