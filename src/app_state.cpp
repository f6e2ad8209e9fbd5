/*
 * Builds the shared command state and manages shutdown coordination. When the caller gives no
 * update manager, it fills in one with no update channel; when it gives no emulator manager, it
 * makes a default one. operation() takes a read slot of the operations gate before it reads the
 * closing flag. claim_closing() moves the flag from open to closing with a compare-exchange and
 * then stops closing_started. mark_closed() stores the final value.
 */
#include "src/app_state.hpp"

#include "src/update_commands.hpp"

namespace launcher {
namespace {

// A build version that does not parse falls back to an empty semver::Version, so a manager is
// still made; the empty object and null last argument leave it without a channel.
std::unique_ptr<UpdateManager> no_channel_update_manager() {
  // The project version of the build.
  auto version = semver::parse(LAUNCHER_VERSION);
  return application_update_manager(json::Value::object(), version ? *version : semver::Version{}, nullptr);
}

// A given manager is moved out; otherwise create(...).value() throws when the manager cannot be
// made, and the exception leaves the AppState constructor.
EmulatorManager emulators_or_default(std::optional<EmulatorManager> given, const CatalogStore& store,
                                     const std::filesystem::path& data_root) {
  if (given) return std::move(*given);
  return EmulatorManager::create(store.path(), data_root, build_host_target()).value();
}

}  // namespace

LauncherError app_closing() {
  return LauncherError::make("APP_CLOSING", "O aplicativo está encerrando as operações em andamento.");
}

LauncherError local_task_failed() {
  return LauncherError::make("LOCAL_TASK_FAILED", "Não foi possível concluir a operação local.");
}

// Members initialise in declaration order, and catalog_store and data_root are declared before
// emulator_manager, so this->catalog_store and this->data_root are already filled when
// emulators_or_default reads them; the plain parameter names would name moved-from values.
AppState::AppState(CatalogStore catalog_store, AccessManager access_manager, std::filesystem::path data_root,
                   std::shared_ptr<DownloadManager> download_manager, SessionManager session_manager,
                   std::unique_ptr<UpdateManager> update_manager,
                   std::optional<EmulatorManager> emulator_manager)
    : catalog_store(std::move(catalog_store)),
      access_manager(std::move(access_manager)),
      update_manager(update_manager ? std::move(update_manager) : no_channel_update_manager()),
      data_root(std::move(data_root)),
      download_manager(std::move(download_manager)),
      emulator_manager(
          emulators_or_default(std::move(emulator_manager), this->catalog_store, this->data_root)),
      session_manager(std::move(session_manager)),
      package_control(rt::watch<DownloadControl>(DownloadControl::run).sender) {}

Result<OperationGuard> AppState::operation(std::stop_token stop) {
  // Any outcome of the wait but a slot must not let the command run.
  auto slot = operations.read(std::move(stop));
  if (!slot) return fail(app_closing());
  // Returning the failure drops the slot guard, which gives the slot back at once; a command
  // queued behind a drain's write side reaches this check only after the drain lets it in, and
  // then sees closing.
  if (closing.load(std::memory_order_acquire) != kAppOpen) return fail(app_closing());
  return std::move(*slot);
}

bool AppState::claim_closing() {
  std::uint8_t expected = kAppOpen;
  // Only one caller can win the move from open; any later claim, including one after mark_closed,
  // sees a value other than open and returns false without stopping anything again.
  if (!closing.compare_exchange_strong(expected, kAppClosing, std::memory_order_seq_cst,
                                       std::memory_order_seq_cst))
    return false;
  // After this, waits that take closing_token(), such as the catalog synchronisation lock, end
  // instead of holding the drain back.
  closing_started.request_stop();
  return true;
}

// An unconditional store; run_app_close ends the process on its own only once it reads this value.
void AppState::mark_closed() {
  closing.store(kAppClosed, std::memory_order_seq_cst);
}

}  // namespace launcher
