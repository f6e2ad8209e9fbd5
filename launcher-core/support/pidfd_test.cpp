#include "support/pidfd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "support/spawn.hpp"
#include "testing/process_tree.hpp"
#include "testing/traced_child.hpp"

namespace launcher {
namespace {

using std::chrono::milliseconds;
using testing::reaped_status;

// A shell that ends once its standard input is closed, so the test decides
// when it ends.
SpawnedChild start_reader() {
  return testing::start_shell_on_input("read line");
}

TEST(Pidfd, WaitsForTheEndWithoutReaping) {
  SpawnedChild child = start_reader();
  auto pidfd = open_pidfd(child.pid);
  ASSERT_TRUE(pidfd);
  auto early = wait_for_exit(pidfd->get(), milliseconds(0));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  child.stdin_pipe.reset();
  auto ended = wait_for_exit(pidfd->get(), milliseconds(60'000));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  const int status = reaped_status(child.pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(Pidfd, SignalReachesTheChildAndNotItsSuccessor) {
  SpawnedChild child = start_reader();
  auto pidfd = open_pidfd(child.pid);
  ASSERT_TRUE(pidfd);
  ASSERT_EQ(send_through_pidfd(pidfd->get(), SIGKILL), 0);
  auto ended = wait_for_exit(pidfd->get(), milliseconds(60'000));
  ASSERT_TRUE(ended && *ended);
  const int status = reaped_status(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: its number may belong to someone else now, but not the descriptor.
  EXPECT_EQ(send_through_pidfd(pidfd->get(), SIGKILL), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Pidfd, RefusesANumberThatNamesNoProcess) {
  auto missing = open_pidfd(-1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number(), EINVAL);
}

}  // namespace
}  // namespace launcher
