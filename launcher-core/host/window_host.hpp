// The desktop host as the start-up code drives it: it runs the event loop
// with the window "main", asks the application's hooks before it lets the
// window close or the process end, and reports how the process should exit.
#pragma once

#include <functional>

#include "host/app_handle.hpp"
#include "host/command_dispatcher.hpp"
#include "support/error.hpp"

namespace launcher {

// Every hook runs on the main thread.
struct WindowHostHooks {
  // Runs once the event loop is ready and the window exists, before any
  // command or asset request of the page is served. A failure ends the
  // process: its display text goes to standard error.
  std::function<Result<void>(AppHandle&)> setup;
  // Serves every command; set by `setup` at the latest. Outlives the loop.
  CommandDispatcher* dispatcher = nullptr;
  // The user asked to close the window; it stays open whatever this does.
  std::function<void()> close_requested;
  // A request to end the process (a signal, the quit key, `exit`): true lets
  // it through. Without the hook every request goes through.
  std::function<bool()> exit_requested;
  // Another copy of the application was started and handed over to this one.
  std::function<void()> second_instance;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The handle the application's code keeps; valid for the host's lifetime.
  virtual AppHandle& handle() = 0;

  // Runs the event loop until an exit goes through and returns the status
  // the process should end with. A second copy of the application returns
  // at once, 0, after handing over to the first. A relaunch requested while
  // the loop ran happens after everything is released, in place of the
  // return.
  virtual int run(WindowHostHooks hooks) = 0;

 protected:
  WindowHost() = default;
  WindowHost(const WindowHost&) = default;
  WindowHost& operator=(const WindowHost&) = default;
};

}  // namespace launcher
