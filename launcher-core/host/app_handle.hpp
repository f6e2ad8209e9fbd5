// The desktop host as the application shell sees it: the window's event
// channel to the page, the process exit, the failure dialog, the main window,
// the relaunch after an update and the main thread. The window host of the
// platform layer implements it; tests use the recording one in testing/.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/json.hpp"

namespace launcher {

// A failure in the host's own words (the page cannot take the payload, the
// event loop is gone). It reaches only diagnostics and the detail of an
// EVENT_DELIVERY message, so a host never puts a payload into it.
struct HostError {
  std::string text;

  const std::string& display() const noexcept { return text; }
  friend bool operator==(const HostError&, const HostError&) = default;
};

using HostResult = tl::expected<void, HostError>;

// The label of the one window.
inline constexpr std::string_view kMainWindow = "main";

// Every method may be called from any thread and none waits for the event
// loop: what must run there is handed to it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `payload` under `event` to every listener of the page. Fails when
  // the payload cannot be written as JSON (text that is not UTF-8) or when
  // the host takes no more events.
  virtual HostResult emit(std::string_view event, const json::Value& payload) = 0;

  // Asks the event loop to end and the process to exit with `status`.
  virtual void exit(int status) = 0;

  // Shows a message dialog with `title` and `message` and returns at once;
  // `dismissed` runs once the user has closed it, by whatever button.
  virtual void show_failure_dialog(std::string title, std::string message,
                                   std::function<void()> dismissed) = 0;

  // Brings `window` back from the minimised state, then gives it the
  // keyboard focus. A window that does not exist is left alone: success.
  virtual HostResult restore_and_focus(std::string_view window) = 0;

  // Ends the process and starts the application's executable again.
  virtual void relaunch() = 0;

  // Hands `task` to the main thread's event loop; fails when the loop is gone.
  virtual HostResult run_on_main_thread(std::function<void()> task) = 0;

 protected:
  AppHandle() = default;
  AppHandle(const AppHandle&) = default;
  AppHandle& operator=(const AppHandle&) = default;
};

}  // namespace launcher
