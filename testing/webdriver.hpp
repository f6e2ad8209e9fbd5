// A small WebDriver client for the window tests: runs WebKitWebDriver on a
// free loopback port, opens one session on a browser binary that accepts
// automation (a test build of our own window), and runs scripts in its page.
// Only the few endpoints the tests need: a session, navigation and
// asynchronous scripts; everything else the page does itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace launcher::testing {

struct WebDriverBrowser {
  std::string binary;
  std::vector<std::string> arguments;
  // Added to the driver's environment, which the browser it starts inherits.
  std::map<std::string, std::string> environment;
};

class WebDriver {
 public:
  explicit WebDriver(std::map<std::string, std::string> environment = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Whether the driver answers its status request.
  bool ready();

  // Starts the browser with `arguments` and opens `address` in it; the error
  // text describes a refusal.
  std::optional<std::string> start_session(const std::string& binary,
                                           const std::vector<std::string>& arguments,
                                           const std::string& address);
  // Closes the session; the driver ends the browser it started.
  void end_session();

  // Runs `body` as an asynchronous script: it calls `done(value)` once, and
  // `arguments[0..]` are `args`. A failed exchange answers {"driver": text}.
  json::Value run(const std::string& body, const json::Value& args = json::Value::array());

  // Waits until the expression `condition` holds in the page.
  bool eventually(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

  int port() const { return port_; }

 private:
  std::optional<json::Value> request(const std::string& method, const std::string& path,
                                     const std::optional<json::Value>& body);

  int port_ = 0;
  pid_t driver_ = -1;
  std::string session_;
};

}  // namespace launcher::testing
