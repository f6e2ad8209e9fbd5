/*
 * Tests the shutdown path with ScriptedTargets in place of the real managers. A table crosses each
 * close request with the three closing flags and checks whether a drain runs, which exit codes the
 * handle records and whether an exit request is refused. Further tests check that a second close
 * starts no second drain, that the drain waits for commands holding the operation gate, how stop
 * failures merge into one SHUTDOWN_FAILED message, the failure dialog and exit on dismissal, and
 * focusing on a second instance.
 */
#include "src/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::eventually;

// Expectations compare whole errors by equality, so code and message both have to match.
LauncherError error_with(std::string code, std::string message) {
  return LauncherError{std::move(code), std::move(message)};
}

// Stands in for the managers the drain stops: it records the calls and
// answers what the test set up.
class ScriptedTargets final : public DrainTargets {
 public:
  // The call is recorded before the scripted answer, so calls() shows the order even when the stop
  // fails.
  Result<void> stop_downloads() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("downloads");
    if (downloads_error) return fail(*downloads_error);
    return {};
  }
  std::vector<std::string> active_session_ids() override {
    std::lock_guard lock(mutex_);
    return sessions;
  }
  // The id is recorded first; the first matching entry in session_errors decides the failure, and
  // any id not listed stops cleanly.
  Result<void> stop_session(std::string_view id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(id));
    for (const auto& [session, error] : session_errors)
      if (session == id) return fail(error);
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Set by the test before any drain starts; they are read under the lock.
  std::optional<LauncherError> downloads_error;
  std::vector<std::string> sessions;
  std::vector<std::pair<std::string, LauncherError>> session_errors;

 private:
  // Mutable so that the const calls() can lock: the drain may run on a Shutdown thread while the
  // test reads calls_.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct ShutdownTest : ::testing::Test {
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir;
  AppState app = testing::app_state(dir.path(), {.access = testing::offline_access(store)});
  testing::RecordingAppHandle handle;
  ScriptedTargets targets;
};

TEST_F(ShutdownTest, StateTable) {
  enum class Request { window_close, exit_request, app_close };
  struct Case {
    std::uint8_t flag;
    Request request;
    bool refused;  // exit requests only
    bool drains;
    std::vector<int> exits;
  };
  // Open: every request drains and exits with 0. Closing: nothing happens. Closed: a window close
  // or app_close exits with 0 at once without draining, and an exit request is allowed.
  const Case cases[] = {
      {kAppOpen, Request::window_close, true, true, {0}},
      {kAppOpen, Request::exit_request, true, true, {0}},
      {kAppOpen, Request::app_close, true, true, {0}},
      {kAppClosing, Request::window_close, true, false, {}},
      {kAppClosing, Request::exit_request, true, false, {}},
      {kAppClosing, Request::app_close, true, false, {}},
      {kAppClosed, Request::window_close, true, false, {0}},
      {kAppClosed, Request::exit_request, false, false, {}},
      {kAppClosed, Request::app_close, true, false, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flag " << int(c.flag) << " request " << int(c.request));
    testing::TempDir case_dir;
    // Each case gets its own state and folder, so one case's closing flag and drain never reach
    // the next.
    AppState state{CatalogStore::open(case_dir.path() / "library.sqlite").value(),
                   AccessManager("https://catalogo.example.test", true, store), case_dir.path(),
                   testing::unstarted_downloads(case_dir.path()),
                   testing::idle_session_manager(case_dir.path())};
    testing::RecordingAppHandle recorder;
    ScriptedTargets scripted;
    Shutdown shutdown(state, recorder, scripted);
    // app_close reaches the shutdown only through request_shutdown, so the case wires it here.
    state.request_shutdown = [&shutdown] { shutdown.shutdown(); };
    state.closing.store(c.flag);
    switch (c.request) {
      case Request::window_close:
        shutdown.window_close_requested();
        break;
      case Request::exit_request:
        EXPECT_EQ(shutdown.exit_requested(), !c.refused);
        break;
      case Request::app_close: {
        CommandRouter router(state, recorder);
        auto answer = router.call("app_close");
        EXPECT_EQ(answer.kind, CommandReply::Kind::value);
        EXPECT_EQ(answer.body, "null");
        break;
      }
    }
    // Waits for any drain thread before the recorded calls and exits are read.
    shutdown.join();
    // No sessions are scripted, so a drain records only "downloads"; any call at all means a drain
    // ran.
    EXPECT_EQ(!scripted.calls().empty(), c.drains);
    EXPECT_EQ(recorder.exits(), c.exits);
    EXPECT_TRUE(recorder.dialogs().empty());
    if (c.drains) {
      EXPECT_EQ(state.closing.load(), kAppClosed);
    }
  }
}

TEST_F(ShutdownTest, ASecondCloseStartsNoSecondDrain) {
  Shutdown shutdown(app, handle, targets);
  shutdown.window_close_requested();
  shutdown.window_close_requested();
  shutdown.join();
  // One "downloads" call shows that the second close joined the drain already under way.
  EXPECT_EQ(targets.calls(), std::vector<std::string>{"downloads"});
  EXPECT_EQ(handle.exits(), std::vector<int>{0}) << "the second close came before or after the drain";
}

TEST_F(ShutdownTest, DrainWaitsForCommandsInsideTheGateBeforeStoppingDownloads) {
  auto slot = app.operation();
  ASSERT_TRUE(slot);
  // Held in an optional so reset() can release the gate while the drain thread is still blocked on
  // it.
  std::optional<OperationGuard> inside(std::move(*slot));
  std::atomic<bool> drained = false;
  std::thread drain([&] {
    EXPECT_TRUE(drain_operations(app, targets));
    drained = true;
  });
  // One waiting writer shows the drain is blocked on the gate; by then it has already set
  // package_control to cancel.
  ASSERT_TRUE(eventually([&] { return app.operations.writers_waiting() == 1; }));
  EXPECT_TRUE(targets.calls().empty()) << "nothing is stopped while a command runs";
  EXPECT_EQ(app.package_control.get(), DownloadControl::cancel) << "package work is told first";
  inside.reset();
  drain.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(targets.calls(), std::vector<std::string>{"downloads"});
  EXPECT_FALSE(app.operations.writer_holds()) << "the gate is released after the drain";
}

TEST_F(ShutdownTest, SessionFailuresAreCollectedAfterTheDownloads) {
  struct Case {
    const char* name;
    std::optional<LauncherError> downloads;
    std::vector<std::pair<std::string, LauncherError>> sessions;
    std::optional<std::string> message;
  };
  const auto gone = error_with("SESSION_NOT_RUNNING", "A sessão já terminou.");
  const auto forced = error_with("SESSION_FORCED", "O emulador foi encerrado à força.");
  const auto other = error_with("SESSION_STOP_FAILED", "Outra falha.");
  const auto stopped = error_with("DOWNLOAD_MANAGER_STOPPED", "O gerenciador de downloads está encerrado.");
  // SESSION_NOT_RUNNING is not a failure, and only the first real session error is kept. Example:
  // downloads fail and b is forced, giving "O gerenciador de downloads está encerrado.\nO emulador
  // foi encerrado à força."
  const Case cases[] = {
      {"nothing fails", std::nullopt, {}, std::nullopt},
      {"a session ended on its own", std::nullopt, {{"a", gone}}, std::nullopt},
      {"the first session error is kept",
       std::nullopt,
       {{"a", gone}, {"b", forced}, {"c", other}},
       forced.message},
      {"downloads alone", stopped, {}, stopped.message},
      {"downloads first, then sessions", stopped, {{"b", forced}}, stopped.message + "\n" + forced.message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTargets scripted;
    scripted.downloads_error = c.downloads;
    // Always three sessions, so the order check shows that every one is tried after the downloads.
    scripted.sessions = {"a", "b", "c"};
    scripted.session_errors = c.sessions;
    auto drained = drain_operations(app, scripted);
    EXPECT_EQ(scripted.calls(), (std::vector<std::string>{"downloads", "a", "b", "c"}))
        << "every session is asked to stop, whatever failed before";
    if (!c.message) {
      EXPECT_TRUE(drained) << drained.error();
    } else {
      ASSERT_FALSE(drained);
      EXPECT_EQ(drained.error(), error_with("SHUTDOWN_FAILED", *c.message));
    }
  }
}

TEST_F(ShutdownTest, AFailedDrainShowsTheMessageAndExitsWhenDismissed) {
  targets.downloads_error = error_with("DOWNLOAD_MANAGER_STOPPED", "Gerenciador encerrado.");
  targets.sessions = {"a"};
  targets.session_errors = {{"a", error_with("SESSION_FORCED", "Emulador forçado.")}};
  Shutdown shutdown(app, handle, targets);
  shutdown.shutdown();
  shutdown.join();
  auto dialogs = handle.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, kShutdownDialogTitle);
  EXPECT_EQ(dialogs[0].message, "Gerenciador encerrado.\nEmulador forçado.") << "messages only, no codes";
  // The flag is already closed before the dialog is dismissed, so the later requests take the
  // table's closed row.
  EXPECT_EQ(app.closing.load(), kAppClosed) << "closed while the dialog is open";
  EXPECT_TRUE(handle.exits().empty());

  // With the flag closed, a window close exits with 0 at once and an exit request is allowed;
  // dismissing the dialog then adds exit code 1.
  shutdown.window_close_requested();
  EXPECT_EQ(handle.exits(), std::vector<int>{0}) << "a close while the dialog is open ends at once";
  EXPECT_TRUE(shutdown.exit_requested());
  dialogs[0].dismissed();
  EXPECT_EQ(handle.exits(), (std::vector<int>{0, 1}));
}

TEST_F(ShutdownTest, SecondInstanceFocusesTheMainWindow) {
  second_instance_started(handle);
  EXPECT_EQ(handle.focused(), std::vector<std::string>{"main"});

  // After this, the next focus fails; the failure only goes to standard error as one line, and the
  // call still returns.
  handle.fail_focus("no window");
  ::testing::internal::CaptureStderr();
  second_instance_started(handle);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Window focus failed: no window\n");
}

}  // namespace
}  // namespace launcher
