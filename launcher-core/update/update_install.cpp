/*
 * Takes the verified update from the manager and installs it through the host. The host is marked
 * closed on every path that gets past begin_install, whether the installation fails or succeeds. A
 * failure is handed back to the manager before this function returns it.
 */
#include "update/update_install.hpp"

#include <memory>

#include "update/update_errors.hpp"

namespace launcher {

Result<void> install_update_with(UpdateManager& manager, UpdateInstallHost& host) {
  // TRY returns begin_install's error at once; mark_closed and relaunch are not reached.
  auto verified = TRY(manager.begin_install(host));
  Result<void> outcome;
  if (auto drained = host.drain_operations(); !drained) {
    // The package goes with the update it belongs to, before anything else.
    { VerifiedUpdate dropped = std::move(verified); }
    outcome = tl::make_unexpected(update_errors::shutdown_failed(drained.error().message));
  } else {
    // The shared_ptr makes the lambda copyable, as std::function requires, while install() still
    // consumes the update as an rvalue.
    auto update = std::make_shared<VerifiedUpdate>(std::move(verified));
    outcome = host.run_blocking([update] { return std::move(*update).install(); });
  }
  host.mark_closed();
  if (!outcome) {
    // The manager publishes restartRequired with this error.
    manager.installation_failed(outcome.error());
    return outcome;
  }
  host.relaunch();
  return {};
}

}  // namespace launcher
