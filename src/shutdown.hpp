// The one way the application ends while work may be running: closing the
// window, an exit request and `app_close` all claim the closing flag once and
// start a drain (package and update work cancelled, gated commands waited
// for, downloads stopped, play sessions stopped), then the process exits with
// 0, or with 1 after a dialog that names what could not be stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/app_handle.hpp"
#include "support/error.hpp"

namespace launcher {

struct AppState;

inline constexpr std::string_view kShutdownDialogTitle = "Falha ao encerrar o Launcher";
inline constexpr std::string_view kWindowFocusFailed = "Window focus failed: ";

// SHUTDOWN_FAILED with the failed steps' messages, one a line.
LauncherError shutdown_failed(const std::vector<std::string>& messages);

// What the drain stops after the gate is held: the download manager and the
// play sessions. The application passes its managers; every call blocks.
class DrainTargets {
 public:
  virtual ~DrainTargets() = default;
  // Stops the download manager and waits for its task; success when it was
  // already stopped.
  virtual Result<void> stop_downloads() = 0;
  // The ids of the running sessions, in the manager's order.
  virtual std::vector<std::string> active_session_ids() = 0;
  // Asks the session's emulator to quit (forced after the supervisor's
  // grace) and waits for the end.
  virtual Result<void> stop_session(std::string_view session_id) = 0;

 protected:
  DrainTargets() = default;
  DrainTargets(const DrainTargets&) = default;
  DrainTargets& operator=(const DrainTargets&) = default;
};

// The running application's targets: its download manager and its session
// manager. `app` outlives them.
std::unique_ptr<DrainTargets> application_drain_targets(AppState& app);

// Cancels package and update work, takes the write side of the operations
// gate (every command inside it ends first; later ones fail with
// APP_CLOSING), stops downloads, then every session, and releases the gate.
// A session that ended meanwhile (SESSION_NOT_RUNNING) is no failure; the
// first other session error is kept and the rest are still stopped. Fails
// with SHUTDOWN_FAILED: the downloads' message first, the sessions' second.
Result<void> drain_operations(AppState& app, DrainTargets& targets);

// Owns the shutdown task; the window host's hooks and `app_close` call it on
// the main thread. Every entry point only looks at the flag and perhaps
// starts the task, so none waits.
class Shutdown {
 public:
  // All three outlive this object.
  Shutdown(AppState& app, AppHandle& handle, DrainTargets& targets);
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;
  // Waits for a drain in progress.
  ~Shutdown();

  // Open: claim the flag and start the drain. Closing: ignored. Closed:
  // exit with 0.
  void shutdown();
  // A close request of a window: the window stays, shutdown() runs.
  void window_close_requested() { shutdown(); }
  // An exit request: true lets it through (the drain has finished);
  // otherwise refused, and shutdown() runs.
  bool exit_requested();
  // Waits until the drain started so far has ended (tests, the harness).
  void join();

 private:
  void run_task();

  AppState& app_;
  AppHandle& handle_;
  DrainTargets& targets_;
  std::mutex mutex_;
  std::thread task_;
};

// Another copy of the application was launched: bring the window "main"
// back and focus it. A failure is only a line on standard error.
void second_instance_started(AppHandle& handle);

}  // namespace launcher
