#include "support/runtime_job_thread.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace launcher::rt {
namespace {

// Handing a job over waits for the one before it, so a caller that reuses
// what the job before read (as a piece buffer is reused) never races it.
TEST(RuntimeJobThread, EachJobEndsBeforeTheNextIsHandedOver) {
  constexpr std::size_t kJobs = 64;
  std::array<std::atomic<bool>, kJobs> ended{};
  std::vector<std::size_t> order;
  std::vector<std::thread::id> threads;
  JobThread jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    jobs.run([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      ended[i] = true;
    });
    if (i > 0) {
      EXPECT_TRUE(ended[i - 1]) << i;
    }
  }
  jobs.wait();
  EXPECT_TRUE(jobs.idle());
  EXPECT_TRUE(ended[kJobs - 1]);
  std::vector<std::size_t> expected(kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  ASSERT_EQ(threads.size(), kJobs);
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace launcher::rt
