/*
 * Runs the application's shutdown. Shutdown watches the closing flag in AppState and starts one
 * background thread that runs drain_operations, marks the app closed, then exits or shows a
 * failure dialog. The drain reaches the download and session managers only through the
 * DrainTargets interface, so tests can wrap them; ApplicationDrainTargets is the one built from
 * AppState.
 */
#include "src/shutdown.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "src/app_state.hpp"

namespace launcher {

LauncherError shutdown_failed(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& message : messages) {
    // The newline goes only between messages: {"a","b"} gives "a\nb", one message is kept
    // unchanged, and none gives an empty text.
    if (!text.empty()) text += '\n';
    text += message;
  }
  return LauncherError::make("SHUTDOWN_FAILED", text);
}

namespace {

Result<void> stop_sessions(DrainTargets& targets) {
  std::optional<LauncherError> first;
  for (const auto& id : targets.active_session_ids()) {
    auto stopped = targets.stop_session(id);
    // Because `first` is set once, a later failing session's error is dropped from the message
    // even when its code differs.
    if (stopped || stopped.error().code == "SESSION_NOT_RUNNING") continue;
    if (!first) first = std::move(stopped.error());
  }
  if (first) return fail(std::move(*first));
  return {};
}

class ApplicationDrainTargets final : public DrainTargets {
 public:
  explicit ApplicationDrainTargets(AppState& app) : app_(app) {}

  Result<void> stop_downloads() override { return app_.download_manager->shutdown(); }
  std::vector<std::string> active_session_ids() override {
    std::vector<std::string> ids;
    for (const auto& session : app_.session_manager.active_sessions()) ids.push_back(session.id);
    return ids;
  }
  Result<void> stop_session(std::string_view session_id) override {
    return app_.session_manager.stop_session(session_id);
  }

 private:
  AppState& app_;
};

}  // namespace

std::unique_ptr<DrainTargets> application_drain_targets(AppState& app) {
  return std::make_unique<ApplicationDrainTargets>(app);
}

Result<void> drain_operations(AppState& app, DrainTargets& targets) {
  app.package_control.send(DownloadControl::cancel);
  app.update_manager->cancel();
  // No stop token: the drain must outwait every command that got in.
  auto gate = app.operations.write();
  auto downloads = targets.stop_downloads();
  auto sessions = stop_sessions(targets);
  std::vector<std::string> messages;
  if (!downloads) messages.push_back(downloads.error().message);
  if (!sessions) messages.push_back(sessions.error().message);
  // The release comes after both steps whatever their outcome. If write() failed, there is nothing
  // to release, but the stops have still run.
  if (gate) gate->release();
  if (!messages.empty()) return fail(shutdown_failed(messages));
  return {};
}

Shutdown::Shutdown(AppState& app, AppHandle& handle, DrainTargets& targets)
    : app_(app), handle_(handle), targets_(targets) {}

Shutdown::~Shutdown() {
  join();
}

void Shutdown::shutdown() {
  // Only a successful claim starts the task, stored under the mutex that join() takes it with.
  // Otherwise a closed app exits at once and a closing one is left to its drain.
  if (app_.claim_closing()) {
    std::lock_guard lock(mutex_);
    task_ = std::thread([this] { run_task(); });
    return;
  }
  if (app_.closing.load(std::memory_order_acquire) == kAppClosed) handle_.exit(0);
}

bool Shutdown::exit_requested() {
  if (app_.closing.load(std::memory_order_acquire) == kAppClosed) return true;
  shutdown();
  return false;
}

void Shutdown::join() {
  std::thread task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void Shutdown::run_task() {
  auto drained = drain_operations(app_, targets_);
  // The app is marked closed before the exit or the dialog, so an exit_requested arriving while
  // the dialog is open is let through.
  app_.mark_closed();
  if (drained) {
    handle_.exit(0);
    return;
  }
  AppHandle& handle = handle_;
  handle_.show_failure_dialog(std::string(kShutdownDialogTitle), drained.error().message,
                              [&handle] { handle.exit(1); });
}

void second_instance_started(AppHandle& handle) {
  auto focused = handle.restore_and_focus(kMainWindow);
  if (focused) return;
  std::string line = std::string(kWindowFocusFailed) + focused.error().display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace launcher
