/*
 * Checks that neither this test's own process nor process 1 is found, and that activation is
 * reported as impossible.
 */
#include "platform/linux_running_applications.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace launcher::platform {
namespace {

TEST(LinuxRunningApplications, KnowsNoApplicationAndCannotBringOneForward) {
  LinuxRunningApplications applications;
  EXPECT_EQ(applications.find(::getpid()), nullptr);
  EXPECT_EQ(applications.find(1), nullptr);
  EXPECT_FALSE(applications.can_activate());
}

}  // namespace
}  // namespace launcher::platform
