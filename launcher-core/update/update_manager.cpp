/*
 * Runs the self-update as a state machine whose state is published to watchers. check finds an
 * offered update, download fetches and verifies its package, begin_install hands both to an
 * installation, and cancel undoes work in progress. Each operation try-locks inner_lock_ for its
 * whole run, so a second caller gets UPDATE_BUSY; cancel bumps a counter the running operation
 * watches, then waits for the lock. Network work runs on a worker thread through race, where a
 * cancel or a deadline can end it. Every state change goes through publish.
 */
#include "update/update_manager.hpp"

#include <functional>
#include <stop_token>
#include <thread>

#include "quendra/install.hpp"
#include "support/http.hpp"
#include "support/runtime_queue.hpp"
#include "support/runtime_select.hpp"
#include "update/update_errors.hpp"

namespace launcher {
namespace {

// How a transfer stands against a cancel: once the transfer has ended and
// the signature is being checked, a cancel no longer interrupts it.
class TransferStage {
 public:
  // Runs `publish` and enters verifying, unless a cancel came first.
  template <class Publish>
  void enter_verifying(Publish publish) {
    // enter_verifying and cancel take the same mutex, so only one of them wins; whichever comes
    // second sees the other's flag.
    std::lock_guard lock(mutex_);
    if (canceled_) return;
    verifying_ = true;
    // publish runs while the stage lock is held, so no cancel can fall between setting verifying_
    // and the phase change.
    publish();
  }
  // True when the cancel takes effect; false once verifying.
  bool cancel() {
    std::lock_guard lock(mutex_);
    if (verifying_) return false;
    canceled_ = true;
    return true;
  }
  bool canceled() {
    std::lock_guard lock(mutex_);
    return canceled_;
  }

 private:
  std::mutex mutex_;
  bool verifying_ = false;
  bool canceled_ = false;
};

// lost means the worker ended without sending a result, as happens when the work throws.
enum class RaceEnd { done, canceled, timed_out, lost };

template <class T>
struct RaceOutcome {
  RaceEnd end;
  // Set only when end is done.
  std::optional<quendra::Result<T>> result;
};

// Runs `work` on a worker and waits for the first of a new cancel, its end
// and the deadline, looking at the cancel first on every wake-up, so a
// cancel wins over a result that came at the same moment. A worker that is
// not waited for is stopped (its transfer ends at once) and joined before
// this returns.
template <class T, class Work>
RaceOutcome<T> race(rt::WatchReceiver<std::uint64_t>& cancels, Work work,
                    std::optional<rt::Deadline> deadline, TransferStage* stage) {
  auto channel = rt::oneshot<quendra::Result<T>>();
  rt::OneShotReceiver<quendra::Result<T>> receiver = std::move(channel.receiver);
  std::jthread worker(
      [work = std::move(work), sender = std::move(channel.sender)](std::stop_token stop) mutable {
        try {
          // The interrupt wraps the jthread's stop token, so request_stop in stop_worker reaches
          // the transfer.
          sender.send(work(http::Interrupt(stop)));
        } catch (...) {
          // The dropped sender tells the race that no result will come.
        }
      });
  const auto stop_worker = [&worker] {
    worker.request_stop();
    worker.join();
  };
  rt::Select select;
  select.add(cancels);
  select.add(receiver);
  for (;;) {
    if (cancels.has_changed()) {
      // Marking the change seen consumes it, so a cancel the stage refused (already verifying) is
      // not looked at again, and the race goes on waiting for the result.
      cancels.get_and_mark_seen();
      if (stage == nullptr || stage->cancel()) {
        stop_worker();
        return {RaceEnd::canceled, std::nullopt};
      }
    }
    // try_recv fails either with nothing yet, in which case the loop waits, or with closed when
    // the sender was dropped without sending.
    if (auto value = receiver.try_recv()) {
      worker.join();
      return {RaceEnd::done, std::move(*value)};
    } else if (value.error() == rt::WaitError::closed) {
      worker.join();
      return {RaceEnd::lost, std::nullopt};
    }
    auto woke = select.wait({}, deadline);
    // A result that is already ready when the deadline passes is not thrown away; the next pass
    // takes it through try_recv.
    if (!woke && woke.error() == rt::WaitError::timed_out && !receiver.ready()) {
      stop_worker();
      return {RaceEnd::timed_out, std::nullopt};
    }
  }
}

// cancel leaves these phases alone, because by then the package has been handed to the
// installation.
bool settled_by_installation(UpdatePhase phase) {
  return phase == UpdatePhase::installing || phase == UpdatePhase::restartRequired;
}

UpdateState initial_state(const quendra::Framework& app, const ChannelOutcome& outcome) {
  UpdateState state;
  state.current_version = semver::to_string(app.package_version());
  // configured is true only for an updater; a policy error also makes the state start as failed
  // with that error.
  state.configured = std::holds_alternative<quendra::Updater>(outcome);
  if (const auto* error = std::get_if<LauncherError>(&outcome)) {
    state.phase = UpdatePhase::failed;
    state.error = *error;
  }
  return state;
}

}  // namespace

Result<void> VerifiedUpdate::install() && {
  auto installed = update_.install_inner(package_);
  // Swapping with an empty vector frees the package's memory instead of only clearing its size,
  // whether or not the install succeeded.
  std::vector<std::uint8_t>().swap(package_);
  if (!installed) return tl::make_unexpected(update_errors::install_failed());
  return {};
}

UpdateManager::UpdateManager(std::shared_ptr<quendra::Framework> app, UpdateManagerOptions options)
    : app_(app),
      options_(std::move(options)),
      published_(rt::watch(UpdateState{}).sender),
      cancel_counter_(rt::watch<std::uint64_t>(0).sender) {
  // The policy's outcome is kept for the manager's lifetime, and a stored error is republished by
  // each later check and cancel.
  inner_.updater = apply_channel_policy(app, options_);
  published_.send(initial_state(*app, inner_.updater));
  // An installation killed part-way may have left its temporary folders
  // beside the install folder; the running tree is whole, so they can go.
  if (auto executable = app->current_executable())
    if (auto install = quendra::extract_path_from_executable(*executable))
      quendra::remove_leftovers(*install);
}

UpdateState UpdateManager::state() const {
  return published_.get();
}

template <class Change>
void UpdateManager::publish(Change change) {
  std::lock_guard lock(publish_mutex_);
  // The read, the change and the send all happen under one mutex, so two concurrent publishes
  // never lose each other's edits.
  UpdateState state = published_.get();
  change(state);
  published_.send(std::move(state));
}

LauncherError UpdateManager::fail(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::failed;
    state.error = error;
  });
  // Returns the error it published, so a caller can wrap it in tl::make_unexpected in a single
  // expression.
  return error;
}

void UpdateManager::begin(UpdatePhase phase) {
  publish([&](UpdateState& state) {
    state.phase = phase;
    state.error.reset();
    // The progress counters reset whenever a new phase begins, so a retried download counts up
    // from 0 again.
    state.downloaded_bytes = 0;
    state.total_bytes.reset();
  });
}

void UpdateManager::installation_failed(LauncherError error) {
  publish([&](UpdateState& state) {
    state.phase = UpdatePhase::restartRequired;
    state.error = std::move(error);
  });
}

Result<UpdateState> UpdateManager::check() {
  // try_lock rather than lock: a check or download started while another runs gets UPDATE_BUSY at
  // once instead of waiting.
  auto held = inner_lock_.try_lock();
  if (!held) return tl::make_unexpected(update_errors::busy());
  rt::WatchReceiver<std::uint64_t> cancels = cancel_counter_.subscribe();
  // A new check throws away any earlier offer, package and release, so a download can only follow
  // the latest check.
  inner_.offered_update.reset();
  inner_.verified_package.reset();
  publish([](UpdateState& state) { state.release.reset(); });
  begin(UpdatePhase::checking);
  if (const auto* kept = std::get_if<LauncherError>(&inner_.updater)) return tl::make_unexpected(fail(*kept));
  const auto* updater = std::get_if<quendra::Updater>(&inner_.updater);
  if (updater == nullptr) return tl::make_unexpected(fail(update_errors::not_configured()));

  auto outcome = race<std::optional<quendra::Update>>(
      cancels, [updater](const http::Interrupt& interrupt) { return updater->check(interrupt); },
      rt::deadline_after(options_.timings.check_deadline), nullptr);
  switch (outcome.end) {
    case RaceEnd::canceled:
      return tl::make_unexpected(fail(update_errors::canceled()));
    case RaceEnd::timed_out:
    // A timeout and a worker that threw both map to UPDATE_CHECK_FAILED.
    case RaceEnd::lost:
      return tl::make_unexpected(fail(update_errors::check_failed()));
    case RaceEnd::done:
      break;
  }
  auto& checked = *outcome.result;
  if (!checked) return tl::make_unexpected(fail(check_error(checked.error())));
  // An empty optional means there is no newer release; the phase returns to idle and the release
  // stays cleared.
  if (!checked->has_value()) {
    publish([](UpdateState& state) { state.phase = UpdatePhase::idle; });
    return state();
  }
  quendra::Update& offered = **checked;
  // The URL is checked before the offer is published or kept, so a bad URL leaves nothing for
  // download to fetch.
  if (!secure_url(offered.download_url)) return tl::make_unexpected(fail(update_errors::url_invalid()));
  publish([&](UpdateState& state) {
    state.release = UpdateRelease{offered.version, offered.body};
    state.phase = UpdatePhase::available;
  });
  // The move happens after the publish above has copied the version and body out of the offer.
  inner_.offered_update = std::move(offered);
  return state();
}

Result<UpdateState> UpdateManager::download() {
  auto held = inner_lock_.try_lock();
  if (!held) return tl::make_unexpected(update_errors::busy());
  rt::WatchReceiver<std::uint64_t> cancels = cancel_counter_.subscribe();
  inner_.verified_package.reset();
  // The package from an earlier download is dropped first, so a failed retry never leaves a stale
  // ready package behind.
  if (!inner_.offered_update) return tl::make_unexpected(fail(update_errors::not_available()));
  begin(UpdatePhase::downloading);

  TransferStage stage;
  // The offer, the stage and both callbacks are locals captured by reference; race joins the
  // worker before it returns, so none of them is used after this frame ends.
  const quendra::Update& offered = *inner_.offered_update;
  const quendra::ChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    // After a cancel, late chunks no longer touch the published counters, which cancel resets to
    // 0.
    if (stage.canceled()) return;
    publish([&](UpdateState& state) {
      state.downloaded_bytes += length;
      state.total_bytes = total;
    });
  };
  const quendra::FinishCallback on_finish = [&] {
    // Once the transfer ends, cancel() returns false, and the download runs on to its result even
    // when a cancel arrives.
    stage.enter_verifying([&] { publish([](UpdateState& state) { state.phase = UpdatePhase::verifying; }); });
  };
  auto outcome = race<std::vector<std::uint8_t>>(
      cancels,
      [&offered, &on_chunk, &on_finish](const http::Interrupt& interrupt) {
        return offered.download(on_chunk, on_finish, interrupt);
      },
      std::nullopt, &stage);
  switch (outcome.end) {
    case RaceEnd::canceled:
      return tl::make_unexpected(fail(update_errors::canceled()));
    case RaceEnd::timed_out:
    case RaceEnd::lost:
      return tl::make_unexpected(fail(update_errors::download_failed()));
    case RaceEnd::done:
      break;
  }
  auto& downloaded = *outcome.result;
  if (!downloaded) return tl::make_unexpected(fail(download_error(downloaded.error())));
  inner_.verified_package = std::move(*downloaded);
  publish([](UpdateState& state) { state.phase = UpdatePhase::ready; });
  return state();
}

UpdateState UpdateManager::cancel() {
  {
    std::lock_guard lock(cancel_mutex_);
    // The counter is bumped under cancel_mutex_, so two concurrent cancels always send distinct
    // values.
    cancel_counter_.send(cancel_counter_.get() + 1);
  }
  // lock() waits until the running check or download has seen the new counter and returned, so the
  // reset below comes after that operation's own canceled failure.
  auto held = inner_lock_.lock();
  if (!settled_by_installation(state().phase)) {
    inner_.verified_package.reset();
    const auto* kept = std::get_if<LauncherError>(&inner_.updater);
    const bool offered = inner_.offered_update.has_value();
    publish([&](UpdateState& state) {
      state.error = kept ? std::optional<LauncherError>(*kept) : std::nullopt;
      // For example, after a successful check followed by a canceled download, offered is true and
      // the phase goes back to available; with a stored policy error, it goes to failed.
      state.phase = kept ? UpdatePhase::failed : offered ? UpdatePhase::available : UpdatePhase::idle;
      state.downloaded_bytes = 0;
      state.total_bytes.reset();
    });
  }
  return state();
}

Result<VerifiedUpdate> UpdateManager::begin_install(ClosingFlag& closing) {
  auto held = inner_lock_.try_lock();
  if (!held) return tl::make_unexpected(update_errors::busy());
  if (state().phase != UpdatePhase::ready || !inner_.offered_update || !inner_.verified_package)
    return tl::make_unexpected(update_errors::not_ready());
  // The closing flag is claimed only after every precondition has passed, so UPDATE_BUSY and
  // UPDATE_NOT_READY leave it untouched, and a failed claim returns before anything is moved.
  TRY(closing.claim_closing());
  VerifiedUpdate taken(std::move(*inner_.offered_update), std::move(*inner_.verified_package));
  // With both slots emptied, a second begin_install finds nothing and returns UPDATE_NOT_READY.
  inner_.offered_update.reset();
  inner_.verified_package.reset();
  publish([](UpdateState& state) {
    state.phase = UpdatePhase::installing;
    state.error.reset();
  });
  return taken;
}

}  // namespace launcher
