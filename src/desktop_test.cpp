/*
 * Drives run_application through a window host whose event loop is a test function that calls the
 * hooks directly, in an order a real host could use. A recording app handle keeps every exit and
 * focus request the application makes, so the test can check them after the run returns. The first
 * test serves commands after setup, then closes and opens a second instance. The second test puts
 * a folder where the library file goes, so setup fails; it checks that the error reaches the host
 * and that the exit still goes through.
 */
#include "src/desktop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

// A host whose event loop is a script the test writes against the hooks.
class ScriptedHost final : public WindowHost {
 public:
  explicit ScriptedHost(std::function<int(WindowHostHooks&, AppHandle&)> script)
      : script_(std::move(script)) {}
  AppHandle& handle() override { return handle_; }
  int run(WindowHostHooks hooks) override { return script_(hooks, handle_); }

  // Public so the test can read the recorded exits and focus requests once run_application has
  // returned.
  testing::RecordingAppHandle handle_;

 private:
  std::function<int(WindowHostHooks&, AppHandle&)> script_;
};

struct DesktopTest : ::testing::Test {
  testing::TempDir dir;
  AppContext context = build_app_context().value();
  BuildSettings settings = [] {
    BuildSettings built = build_settings();
    built.catalog_base_url = "http://127.0.0.1:9/";
    return built;
  }();
  SetupOptions options() {
    SetupOptions chosen;
    chosen.credentials = std::make_shared<testing::MemoryCredentialStore>();
    return chosen;
  }
};

// Sends one command with null arguments and blocks until the reply callback fires, which may
// happen on another thread. The mutex and condition variable make the waiting thread see the
// stored reply.
CommandReply call(CommandDispatcher& dispatcher, std::string_view name) {
  std::optional<CommandReply> got;
  std::mutex mutex;
  std::condition_variable answered;
  dispatcher.dispatch(name, nullptr, [&](CommandReply reply) {
    std::lock_guard lock(mutex);
    got = std::move(reply);
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return got.has_value(); });
  return *got;
}

TEST_F(DesktopTest, HooksServeCommandsAndCloseThroughTheDrain) {
  ScriptedHost host([](WindowHostHooks& hooks, AppHandle& handle) {
    EXPECT_TRUE(hooks.exit_requested()) << "before the state exists an exit goes through";
    auto ready = hooks.setup(handle);
    EXPECT_TRUE(ready) << ready.error();
    EXPECT_EQ(call(*hooks.dispatcher, "catalog_state").kind, CommandReply::Kind::value);
    EXPECT_EQ(call(*hooks.dispatcher, "no_such_command"),
              (CommandReply{CommandReply::Kind::rejection, "unknown command"}));
    // The close goes through the application's shutdown, which leaves exactly one exit, with
    // status 0, recorded on the handle.
    hooks.close_requested();
    // A second instance ends up as the single focus request for "main" recorded on the handle.
    hooks.second_instance();
    return 0;
  });
  EXPECT_EQ(run_application(host, context, settings, dir.path() / "dados", options()), 0);
  EXPECT_EQ(host.handle_.exits(), std::vector<int>{0}) << "the close drained and asked for the exit";
  EXPECT_EQ(host.handle_.focused(), std::vector<std::string>{"main"});
}

TEST_F(DesktopTest, AFailedSetupReachesTheHost) {
  // A directory at the library file's path makes opening the store fail, which setup reports as
  // DATABASE_ERROR.
  std::filesystem::create_directories(dir.path() / "dados" / "library.sqlite");
  ScriptedHost host([](WindowHostHooks& hooks, AppHandle& handle) {
    auto ready = hooks.setup(handle);
    EXPECT_FALSE(ready);
    if (!ready) {
      EXPECT_EQ(ready.error().code, "DATABASE_ERROR");
    }
    // Setup made no application, so the exit hook lets the exit through at once.
    EXPECT_TRUE(hooks.exit_requested());
    return 1;
  });
  EXPECT_EQ(run_application(host, context, settings, dir.path() / "dados", options()), 1);
}

}  // namespace
}  // namespace launcher
