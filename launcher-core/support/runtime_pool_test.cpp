#include "support/runtime_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "testing/eventually.hpp"

namespace launcher::rt {
namespace {

// Tasks that note their start and then wait until the test lets each one go.
class Gates {
 public:
  explicit Gates(std::size_t count) : open_(count, false) {}

  auto task(std::size_t index) {
    return [this, index](std::stop_token stop) {
      std::unique_lock lock(mutex_);
      started_.push_back(index);
      stopped_seen_.push_back(stop.stop_requested());
      changed_.wait(lock, [&] { return open_[index]; });
    };
  }
  void open(std::size_t index) {
    std::lock_guard lock(mutex_);
    open_[index] = true;
    changed_.notify_all();
  }
  std::vector<std::size_t> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<bool> stopped_seen() const {
    std::lock_guard lock(mutex_);
    return stopped_seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> open_;
  std::vector<std::size_t> started_;
  std::vector<bool> stopped_seen_;
};

TEST(RuntimeTaskPool, RunsAtMostItsThreadsAtOnceAndTheRestInOrderOfArrival) {
  Gates gates(6);
  TaskPool pool(2);
  for (std::size_t i = 0; i < 6; ++i) pool.post(gates.task(i));
  ASSERT_TRUE(testing::eventually([&] { return gates.started().size() == 2; }));
  EXPECT_EQ(pool.running(), 2u);
  EXPECT_EQ(pool.queued(), 4u);
  // The first two start on two threads at once, so either may note its start
  // first; only the set is fixed.
  auto first_two = gates.started();
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::size_t>{0, 1}));
  // From here on one thread is freed at a time, so each start is the oldest
  // queued task, never a later one.
  gates.open(1);
  for (std::size_t next : {2, 3, 4, 5}) {
    ASSERT_TRUE(testing::eventually([&] { return gates.started().size() == next + 1; }));
    EXPECT_EQ(gates.started().back(), next);
    gates.open(next == 2 ? 0 : next - 1);
  }
  gates.open(5);
  pool.wait_idle();
  EXPECT_EQ(gates.started().size(), 6u);
  EXPECT_EQ(pool.threads(), 2u) << "threads are kept, never more than the cap";
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(pool.queued(), 0u);
}

TEST(RuntimeTaskPool, WaitingThreadsTakeNewWorkBeforeAnotherThreadStarts) {
  TaskPool pool(8);
  for (int round = 0; round < 3; ++round) {
    pool.post([](std::stop_token) {});
    pool.wait_idle();
  }
  EXPECT_EQ(pool.threads(), 1u) << "one task at a time needs one thread";
}

TEST(RuntimeTaskPool, DestructionStopsRunningTasksAndRunsTheQueuedOnesStopped) {
  Gates gates(3);
  std::vector<bool> seen;
  {
    TaskPool pool(1);
    // Ends only on the stop: the destructor must ask for it before joining.
    pool.post([](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      stopped.wait(lock, stop, [] { return false; });
    });
    pool.post(gates.task(0));
    gates.open(0);
    ASSERT_TRUE(testing::eventually([&] { return pool.running() == 1; }));
  }
  EXPECT_EQ(gates.started(), (std::vector<std::size_t>{0})) << "the queued task still ran";
  EXPECT_EQ(gates.stopped_seen(), (std::vector<bool>{true}));
}

TEST(RuntimeTaskPool, AnEscapedExceptionEndsOnlyItsTaskAndCapturesGoBeforeIdle) {
  TaskPool pool(1);
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watched = captured;
  pool.post([captured = std::move(captured)](std::stop_token) { throw std::runtime_error("falhou"); });
  bool ran = false;
  pool.post([&ran](std::stop_token) { ran = true; });
  pool.wait_idle();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watched.expired()) << "the failed task's captures are released";
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace launcher::rt
