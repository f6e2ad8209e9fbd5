// Driving a window host through WebKitWebDriver, for the window tests and the
// bridge benchmark, which run under testing/with-window.sh: a child process
// whose output is read line by line, and a WebDriver session on a host
// executable built with its automation hook.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

// Whether a display and a session bus of the test's own are there.
bool window_available();

// A child with its standard output on a pipe read line by line; killed and
// reaped on destruction unless it was waited for. Its standard error goes to
// the file `errors_to` when one is named (appended), else to this process's.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                 const std::string& errors_to = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line that starts with `prefix`, or nothing once output ends.
  std::optional<std::string> line_starting(std::string_view prefix);
  // The exit status, or -1 when it did not end normally within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether it has not ended yet; one that has is reaped.
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

class WebDriver {
 public:
  using Json = nlohmann::json;

  // Starts WebKitWebDriver on a free port and waits until it answers; sessions
  // run `browser` with `arguments` (which must ask it to allow automation).
  // `environment` ("NAME=value") is added to the driver's, which the browser
  // inherits.
  WebDriver(std::string browser, std::vector<std::string> arguments,
            std::vector<std::string> environment = {});

  // A browser the test started itself, allowing automation, with its remote
  // inspector at `inspector` ("127.0.0.1:port", its WEBKIT_INSPECTOR_SERVER).
  struct RunningBrowser {
    std::string inspector;
  };
  // Starts WebKitWebDriver on a free port for that browser: every session
  // attaches to it, so a session can follow one the driver ended while the
  // browser runs on (the driver ends the session whose page's web process
  // dies).
  explicit WebDriver(const RunningBrowser& browser);
  // Ends the session, and whatever browser the driver started is ended too.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ready();
  // A new session with its window open at `address`. A browser the driver
  // starts for it that ends before taking the session fails it at once: the
  // driver itself would never answer.
  bool start_session(const std::string& address);
  // A new session that loads nothing: on a running browser, its window as
  // it is.
  bool attach_session();
  // Whether the driver has ended the current session on its own.
  bool session_ended();
  // Ends the current session and waits until the browser the driver started
  // for it has ended, with every process it started: one still ending keeps
  // the application's name on the session bus, and the browser of the next
  // session would hand over to it instead of opening its window. False when
  // they had to be killed.
  bool end_session();

  // Runs `body` as an asynchronous script: it calls `done(value)` once.
  Json run(const std::string& body, Json args = Json::array());
  // Waits until `condition` (an expression) holds in the page.
  bool eventually(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Runs the following scripts inside the frame the CSS selector finds in
  // the current document; false when there is none.
  bool enter_frame(const std::string& selector);
  // Back to the top frame.
  void leave_frames();

  int port() const { return port_; }

 private:
  // Starts the driver with `arguments` after its port and waits until it
  // answers.
  void start_driver(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  // Sends a request and waits for its answer; `abandon`, when given, is
  // looked at while waiting, and the request is given up once it holds.
  std::optional<Json> request(const std::string& method, const std::string& path,
                              const std::optional<Json>& body, const std::function<bool()>& abandon = {});
  // Kills what is left of the browsers the driver started and waits until
  // it has ended.
  void end_browsers();

  std::string browser_;
  std::vector<std::string> arguments_;
  int port_ = 0;
  std::unique_ptr<Child> driver_;
  std::string session_;
};

}  // namespace launcher::testing
