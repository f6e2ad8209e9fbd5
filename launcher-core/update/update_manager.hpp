// The launcher's self-update over the updater library: it checks the channel
// for a newer release, downloads and verifies its package, cancels what runs
// and hands a verified package to installation, each at most one at a time,
// and publishes one UpdateState that the user interface polls.
//
// Every operation runs on the caller's thread. A check or a download runs the
// library's call on a worker of its own and waits for the first of a cancel,
// the worker's end or (for a check) the deadline; the worker is stopped and
// joined before the operation lets go of the manager's lock, so nothing of an
// abandoned call outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quendra/framework.hpp"
#include "quendra/updater.hpp"
#include "support/error.hpp"
#include "support/runtime_gate.hpp"
#include "support/runtime_watch.hpp"
#include "update/update_policy.hpp"
#include "update/update_state.hpp"

namespace launcher {

// The application's closing flag, as an installation claims it.
class ClosingFlag {
 public:
  virtual ~ClosingFlag() = default;
  // Moves the flag from open to closing with one sequentially consistent
  // compare-and-set; the application's APP_CLOSING when it was not open.
  virtual Result<void> claim_closing() = 0;
};

// An offered update with its verified package, between the start of an
// installation and its end.
class VerifiedUpdate {
 public:
  VerifiedUpdate(quendra::Update update, std::vector<std::uint8_t> package)
      : update_(std::move(update)), package_(std::move(package)) {}
  VerifiedUpdate(VerifiedUpdate&&) noexcept = default;
  VerifiedUpdate& operator=(VerifiedUpdate&&) noexcept = default;
  VerifiedUpdate(const VerifiedUpdate&) = delete;
  VerifiedUpdate& operator=(const VerifiedUpdate&) = delete;

  // Replaces the install folder with the package's tree; blocks. Any failure
  // is UPDATE_INSTALL_FAILED (the library's text is dropped). The package is
  // freed when it returns.
  Result<void> install() &&;

  const quendra::Update& update() const { return update_; }
  std::size_t package_size() const { return package_.size(); }

 private:
  quendra::Update update_;
  std::vector<std::uint8_t> package_;
};

class UpdateManager {
 public:
  // Applies the channel policy to the built-in channel of `app` once; never
  // fails, a broken channel is kept as state.
  explicit UpdateManager(std::shared_ptr<quendra::Framework> app, UpdateManagerOptions options = {});
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // A copy of the latest state; takes no lock of the manager, any thread.
  UpdateState state() const;

  // Asks the channel for a newer release. UPDATE_BUSY while another operation
  // holds the manager (nothing published); otherwise every failure is also
  // published as phase failed.
  Result<UpdateState> check();
  // Downloads and verifies the offered release's package.
  Result<UpdateState> download();
  // Ends a running check or download and, once the manager is free, settles
  // the state (nothing changes while installing or restartRequired).
  UpdateState cancel();
  // Takes the verified package for installation: UPDATE_BUSY,
  // UPDATE_NOT_READY, or the flag's APP_CLOSING, none of which change
  // anything; else the closing flag is claimed and installing published.
  Result<VerifiedUpdate> begin_install(ClosingFlag& closing);

  // Publishes restartRequired with `error`.
  void installation_failed(LauncherError error);
  // Publishes failed with `error` and returns it.
  LauncherError fail(LauncherError error);
  // Publishes `phase` with no error and the byte counts reset.
  void begin(UpdatePhase phase);

  // The running application as the updater library sees it: where the
  // plugin's own commands are found once the channel passed.
  std::shared_ptr<const quendra::Framework> framework() const { return app_; }

  // Observations for diagnostics and tests.
  rt::WatchReceiver<UpdateState> watch_state() const { return published_.subscribe(); }
  rt::WatchReceiver<std::uint64_t> watch_cancels() const { return cancel_counter_.subscribe(); }

 private:
  struct Inner {
    std::optional<quendra::Update> offered_update;
    // The configured Updater, none, or the kept UPDATE_CONFIGURATION.
    ChannelOutcome updater;
    std::optional<std::vector<std::uint8_t>> verified_package;
  };

  template <class Change>
  void publish(Change change);

  std::shared_ptr<const quendra::Framework> app_;
  UpdateManagerOptions options_;
  rt::WatchSender<UpdateState> published_;
  std::mutex publish_mutex_;
  rt::WatchSender<std::uint64_t> cancel_counter_;
  std::mutex cancel_mutex_;
  rt::ExclusiveLock inner_lock_;
  Inner inner_;  // only with inner_lock_ held
};

}  // namespace launcher
