// Running applications on the Linux desktop. There is no desktop-wide,
// process-id-keyed application registry to ask here (an X11 or Wayland
// window cannot be tied to a process reliably, nor raised from another
// program), so no process is found as an application: emulators are asked to
// quit with SIGTERM, and bringing a window forward is reported as impossible.
#pragma once

#include <memory>

#include "sessions/running_applications.hpp"

namespace launcher::platform {

class LinuxRunningApplications final : public RunningApplications {
 public:
  std::unique_ptr<RunningApplication> find(pid_t pid) override;
  bool can_activate() const override;
};

}  // namespace launcher::platform
