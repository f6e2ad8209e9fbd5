/*
 * Tests that a save runs off the caller's thread and stays in flight until it returns, that the
 * first failure persists across later saves, that an escaping exception becomes
 * DOWNLOAD_WORKER_FAILED, and that destruction waits for a save in flight.
 */
#include "downloads/background_save.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace launcher {
namespace {

TEST(BackgroundSave, OneSaveRunsAtATimeAndWaitingEndsIt) {
  BackgroundSave saves;
  EXPECT_TRUE(saves.idle());
  std::promise<void> may_end;
  std::shared_future<void> gate = may_end.get_future().share();
  std::promise<std::thread::id> ran_on;
  saves.start([&]() -> Result<void> {
    ran_on.set_value(std::this_thread::get_id());
    gate.wait();
    return {};
  });
  // Not ended until it is let go, whatever the thread has done meanwhile.
  const std::thread::id id = ran_on.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  // The save is blocked on the gate, so it is still in flight and no failure has been recorded
  // yet.
  EXPECT_FALSE(saves.idle());
  EXPECT_TRUE(saves.failure());
  may_end.set_value();
  EXPECT_TRUE(saves.wait());
  EXPECT_TRUE(saves.idle());

  int second = 0;
  saves.start([&]() -> Result<void> {
    ++second;
    return {};
  });
  EXPECT_TRUE(saves.wait());
  EXPECT_EQ(second, 1);
}

TEST(BackgroundSave, TheFirstFailureStaysTheAnswer) {
  BackgroundSave saves;
  saves.start([]() -> Result<void> { return fail(errors::filesystem()); });
  auto waited = saves.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), errors::filesystem());
  auto seen = saves.failure();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error(), errors::filesystem());

  // Neither a later different failure nor a later success replaces the first failure.
  saves.start([]() -> Result<void> { return fail(errors::database()); });
  waited = saves.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), errors::filesystem());
  saves.start([]() -> Result<void> { return {}; });
  EXPECT_FALSE(saves.wait());
}

TEST(BackgroundSave, AnEscapedExceptionIsAFailureNotAHang) {
  BackgroundSave saves;
  saves.start([]() -> Result<void> { throw std::runtime_error("lost"); });
  auto waited = saves.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, "DOWNLOAD_WORKER_FAILED");
  EXPECT_TRUE(saves.idle());
}

TEST(BackgroundSave, ASaveInFlightEndsBeforeItsOwnerIsGone) {
  std::atomic<bool> ended{false};
  std::promise<void> started;
  std::promise<void> may_end;
  // Declared outside the scope so the thread releasing the save outlives the BackgroundSave being
  // destroyed.
  std::jthread releaser;
  {
    BackgroundSave saves;
    saves.start([&, gate = may_end.get_future().share()]() -> Result<void> {
      started.set_value();
      gate.wait();
      ended = true;
      return {};
    });
    started.get_future().wait();
    // Released from another thread because this one is about to block in the destructor until the
    // save ends.
    releaser = std::jthread([&] { may_end.set_value(); });
  }
  // True right after the scope, so the destructor waited for the save.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace launcher
