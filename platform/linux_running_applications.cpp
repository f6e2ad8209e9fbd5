/*
 * Reports no process as an application and activation as unavailable, for any pid.
 */
#include "platform/linux_running_applications.hpp"

namespace launcher::platform {

std::unique_ptr<RunningApplication> LinuxRunningApplications::find(pid_t) {
  return nullptr;
}

bool LinuxRunningApplications::can_activate() const {
  return false;
}

}  // namespace launcher::platform
