/*
 * Tests the gate and the closing flag. A guard holds one slot while it lives and gives it back
 * when it is dropped or refused. Only the first claim_closing succeeds. A drain that takes the
 * write side waits for a running operation. AppState::local passes results through and turns
 * exceptions into LOCAL_TASK_FAILED. The fixture builds the state over a temporary directory with
 * offline access backed by an in-memory credential store.
 */
#include "src/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "src/command_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/session_bed.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::eventually;

struct AppStateTest : ::testing::Test {
  std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir;
  // Declared after store and dir, so both exist when app_state uses them.
  AppState app = testing::app_state(dir.path(), {.access = testing::offline_access(store)});
};

TEST_F(AppStateTest, OperationsRunWhileOpenAndAreRefusedOnceClosing) {
  {
    auto guard = app.operation();
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(app.operations.readers(), 1u);
  }
  EXPECT_EQ(app.operations.readers(), 0u) << "dropping the guard frees the slot";

  EXPECT_TRUE(app.claim_closing());
  EXPECT_FALSE(app.claim_closing()) << "only the first request claims the application";
  // The first pass sees kAppClosing from the claim above; mark_closed runs only on the second
  // pass, so both values that follow open are checked.
  for (std::uint8_t flag : {kAppClosing, kAppClosed}) {
    SCOPED_TRACE(int(flag));
    if (flag == kAppClosed) app.mark_closed();
    EXPECT_EQ(app.closing.load(), flag);
    auto refused = app.operation();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), app_closing());
    EXPECT_EQ(refused.error().message, "O aplicativo está encerrando as operações em andamento.");
    EXPECT_EQ(app.operations.readers(), 0u) << "a refused operation gives its slot back";
  }
  EXPECT_FALSE(app.claim_closing()) << "nothing moves the flag back";
}

TEST_F(AppStateTest, DrainWaitsForTheRunningOperation) {
  auto running = app.operation();
  ASSERT_TRUE(running);

  std::atomic<bool> drained = false;
  std::jthread shutdown([&] {
    ASSERT_TRUE(app.claim_closing());
    // Blocks while the main thread's guard still holds its read slot.
    auto all_stopped = app.operations.write();
    ASSERT_TRUE(all_stopped);
    drained = true;
    all_stopped->release();
    app.mark_closed();
  });
  // Waits until the drain is actually queued on the write side, so the check that nothing drained
  // is not racing the thread's start.
  ASSERT_TRUE(eventually([&] { return app.operations.writers_waiting() == 1; }));
  EXPECT_FALSE(drained) << "the drain must wait while an operation holds its slot";

  // The operation that was already inside finishes its work normally.
  auto state = app.access_manager.state();
  ASSERT_TRUE(state) << state.error();
  // Releasing the last read slot lets write() return; join then waits until mark_closed has run.
  running->release();
  shutdown.join();
  EXPECT_TRUE(drained);

  // The flag is now closed, so a new entry is refused and holds no slot.
  auto late = app.operation();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), app_closing());
}

TEST(AppStateLocal, PassesResultsThroughAndTurnsEscapesIntoLocalTaskFailed) {
  auto wrapped = AppState::local([] { return 7; });
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, 7);

  auto own_error = AppState::local([]() -> Result<int> { return fail(errors::database()); });
  ASSERT_FALSE(own_error);
  EXPECT_EQ(own_error.error(), errors::database());

  // The lambda throws instead of returning; local substitutes local_task_failed() with its fixed
  // code and message.
  auto escaped = AppState::local([]() -> Result<void> { throw std::runtime_error("falhou"); });
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().code, "LOCAL_TASK_FAILED");
  EXPECT_EQ(escaped.error().message, "Não foi possível concluir a operação local.");
}

}  // namespace
}  // namespace launcher
