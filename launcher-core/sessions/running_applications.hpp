// The desktop's own view of running programs: the applications it can bring
// forward and ask to quit the way the user would. The session code sees only
// this interface; the platform layer implements it. A process the desktop
// does not know as an application is handled with plain signals instead.
#pragma once

#include <sys/types.h>

#include <memory>

namespace launcher {

// One running application. Every call only asks; none waits for the
// application to act.
class RunningApplication {
 public:
  virtual ~RunningApplication() = default;

  virtual bool finished_launching() = 0;
  // Brings every window of the application forward; false when refused.
  virtual bool activate() = 0;
  // Asks it to quit as if the user had; false when the request could not be
  // made (the application refused it).
  virtual bool terminate() = 0;
};

// Safe to call from any thread.
class RunningApplications {
 public:
  virtual ~RunningApplications() = default;

  // The application with this process id, or nothing when the desktop knows
  // none: then the process is an ordinary one.
  virtual std::unique_ptr<RunningApplication> find(pid_t pid) = 0;
  // False where the desktop cannot bring a window forward at all; bringing
  // the emulator forward then counts as done at once.
  virtual bool can_activate() const = 0;
};

}  // namespace launcher
