#include "testing/webdriver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/refused_port.hpp"

extern char** environ;

namespace launcher::testing {
namespace {

using namespace std::chrono_literals;

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

bool window_available() {
  return std::getenv("LAUNCHER_TEST_WINDOW") != nullptr;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const std::string& errors_to) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (!errors_to.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_to.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  out_ = fdopen(pipe_fds[0], "r");
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ != nullptr) fclose(out_);
}

std::optional<std::string> Child::line_starting(std::string_view prefix) {
  char buffer[4096];
  while (out_ != nullptr && fgets(buffer, sizeof buffer, out_) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

int Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      waited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

WebDriver::WebDriver(std::string browser, std::vector<std::string> arguments,
                     std::vector<std::string> environment)
    : browser_(std::move(browser)),
      arguments_(std::move(arguments)),
      port_(unused_loopback_port()),
      driver_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, environment) {
  for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
}

WebDriver::WebDriver(const RunningBrowser& browser)
    : port_(unused_loopback_port()),
      driver_(
          {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_), "--target=" + browser.inspector}) {
  for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
}

WebDriver::~WebDriver() {
  end_session();
}

bool WebDriver::ready() {
  auto status = request("GET", "/status", std::nullopt);
  return status && status->contains("value");
}

bool WebDriver::attach_session() {
  // A driver attached to a running browser starts none.
  const Json options = browser_.empty() ? Json::object() : Json{{"binary", browser_}, {"args", arguments_}};
  const Json capabilities = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto answer = request("POST", "/session", capabilities);
  if (!answer || !(*answer)["value"].contains("sessionId")) {
    std::fprintf(stderr, "WebDriver: no session: %s\n", answer ? answer->dump().c_str() : "no answer");
    return false;
  }
  session_ = (*answer)["value"]["sessionId"];
  return true;
}

bool WebDriver::start_session(const std::string& address) {
  if (!attach_session()) return false;
  // Under automation the host leaves the opening of its page to the driver.
  auto opened = request("POST", "/session/" + session_ + "/url", Json{{"url", address}});
  return opened.has_value();
}

bool WebDriver::session_ended() {
  if (session_.empty()) return true;
  auto answer = request("GET", "/session/" + session_ + "/url", std::nullopt);
  if (!answer || !(*answer)["value"].is_object() ||
      (*answer)["value"].value("error", "") != "invalid session id")
    return false;
  session_.clear();
  return true;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, std::nullopt);
  session_.clear();
}

WebDriver::Json WebDriver::run(const std::string& body, Json args) {
  const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
  auto answer =
      request("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}});
  if (!answer) return Json{{"driver", "no answer"}};
  return (*answer)["value"];
}

bool WebDriver::eventually(const std::string& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (run("done(Boolean(" + condition + "));") == true) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool WebDriver::enter_frame(const std::string& selector) {
  auto found = request("POST", "/session/" + session_ + "/element",
                       Json{{"using", "css selector"}, {"value", selector}});
  if (!found || !(*found)["value"].is_object() || (*found)["value"].contains("error")) return false;
  auto entered = request("POST", "/session/" + session_ + "/frame", Json{{"id", (*found)["value"]}});
  return entered && (*entered)["value"].is_null();
}

void WebDriver::leave_frames() {
  request("POST", "/session/" + session_ + "/frame", Json{{"id", nullptr}});
}

std::optional<WebDriver::Json> WebDriver::request(const std::string& method, const std::string& path,
                                                  const std::optional<Json>& body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string received;
  std::string sent = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 180L);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  auto parsed = Json::parse(received, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace launcher::testing
