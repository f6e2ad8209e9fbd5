// The launcher's process entry. A session supervisor is the same executable
// started with its own option; it must be told apart before anything of the
// desktop application (threads, windows, the library) is set up.
#include "platform/linux_running_applications.hpp"
#include "sessions/session_supervisor.hpp"

int main(int argc, char** argv) {
  launcher::platform::LinuxRunningApplications applications;
  launcher::SupervisorSettings settings;
  settings.applications = &applications;
  launcher::run_session_supervisor_if_requested(argc, argv, settings);
  return 0;
}
