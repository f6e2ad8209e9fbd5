// The state every command shares, and the coordination that keeps shutdown
// and update installation from cutting running work short: the operations
// gate, the closing flag and the locks of the work that must not overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "downloads/download_manager.hpp"
#include "emulators/emulator_manager.hpp"
#include "records/transfer_control.hpp"
#include "sessions/session_manager.hpp"
#include "src/access.hpp"
#include "store/store.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "update/update_manager.hpp"

namespace launcher {

// Values of AppState::closing. It only ever moves forward.
inline constexpr std::uint8_t kAppOpen = 0;     // gated commands run
inline constexpr std::uint8_t kAppClosing = 1;  // shutdown or an update installation claimed the application
inline constexpr std::uint8_t kAppClosed = 2;   // the drain has finished; an exit request goes through

// APP_CLOSING
LauncherError app_closing();
// LOCAL_TASK_FAILED, for blocking work of a command that did not come back
LauncherError local_task_failed();

// Holds one slot of the operations gate for a command's whole run. Bodies of
// gated commands take it as a parameter: proof that the caller holds a slot.
using OperationGuard = rt::OperationGate::ReadGuard;

// Built once at start-up and shared by every command for the life of the
// process. Blocking work of a command captures its own copies of what it
// needs, never a reference into this state.
struct AppState {
  // Without `update_manager` the application has one with no update channel.
  // Without `emulator_manager`, one over the store's database and the data
  // directory for the build's host target; start-up makes its own, so a
  // failure to make one is reported there, and only tests rely on this one
  // (it throws when the data directory cannot be used).
  AppState(CatalogStore catalog_store, AccessManager access_manager, std::filesystem::path data_root,
           std::shared_ptr<DownloadManager> download_manager, SessionManager session_manager,
           std::unique_ptr<UpdateManager> update_manager = nullptr,
           std::optional<EmulatorManager> emulator_manager = std::nullopt);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The library database; a copy is only its path, so blocking work takes one.
  CatalogStore catalog_store;
  AccessManager access_manager;
  // Never null.
  std::unique_ptr<UpdateManager> update_manager;
  // What an update installation runs before it replaces anything: cancel
  // package and update work, wait for every command inside the gate, stop
  // downloads and sessions. Unset, the shutdown's drain runs over the
  // state's own managers.
  std::function<Result<void>()> drain_operations;
  // Held by a catalog synchronisation from start to end, network included,
  // so a second one waits for the first instead of racing it. The wait takes
  // closing_token(): a shutdown waits for the running synchronisation, never
  // for the ones queued behind it.
  rt::ExclusiveLock catalog_sync_lock;
  std::filesystem::path data_root;
  // Never null. The application's setup starts it; one that was never
  // started answers every request with DOWNLOAD_MANAGER_STOPPED.
  std::shared_ptr<DownloadManager> download_manager;
  // A plain value: blocking work copies it.
  EmulatorManager emulator_manager;
  // Started, with the session lock taken, before the state is built.
  SessionManager session_manager;
  // A counter of running operations more than a lock: gated commands hold a
  // read slot, the drain of shutdown or update installation takes the write
  // side and so waits for all of them.
  rt::OperationGate operations;
  // Emulator package preparation tries this once and reports "busy" instead
  // of queueing behind a preparation in progress.
  rt::TryLock package_lock;
  // Run, pause or cancel for the emulator package work in progress.
  ControlSender package_control;
  // How many emulator_package_cancel the router has dispatched. A
  // preparation notes it when it is dispatched and ends canceled once it has
  // moved, whether or not the preparation was running by then: a command
  // may wait long for a thread, and the order the page asked in is the one
  // that counts.
  std::atomic<std::uint64_t> package_cancels{0};
  std::atomic<std::uint8_t> closing{kAppOpen};
  // Asked to stop when the closing flag leaves open, so work that is only
  // waiting to start gives up instead of holding the drain back.
  std::stop_source closing_started;
  // What `app_close` runs: the shutdown of the running application. Unset
  // (tests that build the state alone), a close only ends a process whose
  // drain has already finished.
  std::function<void()> request_shutdown;

  // Enters the gate: a guard holding one read slot, or APP_CLOSING once the
  // application is closing (the slot is then given back at once). The flag is
  // read only after the slot is held: a command that arrives while a drain
  // waits queues behind the drain and is refused afterwards. A stop of
  // `stop` while it waits ends the wait with APP_CLOSING as well.
  Result<OperationGuard> operation(std::stop_token stop = {});

  // Runs a command's blocking work and waits for it. A Result comes back
  // unchanged, a plain value is wrapped, and work that throws is
  // LOCAL_TASK_FAILED.
  template <class Work>
  static auto local(Work&& work) {
    return rt::run_blocking(std::forward<Work>(work), local_task_failed());
  }

  // Moves the flag from open to closing and stops closing_token(); false when
  // some other request had already claimed it (the caller must then leave
  // the closing to that one).
  bool claim_closing();
  // Stopped once the application started closing.
  std::stop_token closing_token() const { return closing_started.get_token(); }
  // Marks the drain as finished, whatever its outcome.
  void mark_closed();
};

}  // namespace launcher
