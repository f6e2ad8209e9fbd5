#include "testing/webdriver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/fs.hpp"
#include "support/pidfd.hpp"
#include "testing/process_tree.hpp"
#include "testing/refused_port.hpp"

extern char** environ;

namespace launcher::testing {
namespace {

using namespace std::chrono_literals;

// How long the driver may take to answer once started, and the browser it
// started to end with everything it started once its session is deleted,
// on a loaded machine of two cores. They only bound a failure: a passing run
// goes on as soon as the state is reached.
constexpr auto kDriverStart = 120s;
constexpr auto kBrowserEnd = 60s;
// The driver's own limits for a script and for a page load, and the
// ceiling of any one request, which lets the driver's answer come first.
constexpr long kScriptLimitMs = 120'000;
constexpr long kPageLoadLimitMs = 120'000;
constexpr long kRequestLimitSeconds = 180;

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Ends `processes` and waits until they have; true when none was left to
// kill.
bool end_processes(const std::vector<fs::UniqueFd>& processes, std::chrono::steady_clock::duration grace) {
  if (all_ended(processes, grace)) return true;
  // Through their descriptors the signal reaches only those processes, even
  // if their numbers were given to others since.
  for (const auto& process : processes) send_through_pidfd(process.get(), SIGKILL);
  if (!all_ended(processes, kBrowserEnd))
    std::fprintf(stderr, "WebDriver: a browser's process outlived SIGKILL\n");
  return false;
}

// The browser a driver starts for a new session, watched from outside while
// the request waits: once the browser ends before taking the session, the
// driver never answers it.
class BrowserWatch {
 public:
  explicit BrowserWatch(pid_t driver) : driver_(driver), before_(children_of(driver)) {}

  // True once the driver's new child has been seen and has ended.
  bool ended() {
    if (!browser_) {
      for (const pid_t child : children_of(driver_)) {
        if (std::find(before_.begin(), before_.end(), child) != before_.end()) continue;
        if (auto descriptor = open_pidfd(child)) {
          browser_ = std::move(*descriptor);
          break;
        }
      }
      if (!browser_) return false;
    }
    return has_ended(browser_);
  }

 private:
  pid_t driver_;
  std::vector<pid_t> before_;
  fs::UniqueFd browser_;
};

// Runs the transfer on `curl`, looking at `abandon` between short waits;
// CURLE_ABORTED_BY_CALLBACK once it holds.
CURLcode perform_unless(CURL* curl, const std::function<bool()>& abandon) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, curl);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (abandon()) break;
    // The browser's end has no descriptor to wait on until it is found, so
    // the watch is looked at every tenth of a second.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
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

bool Child::running() {
  if (pid_ <= 0 || waited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  waited_ = true;
  return false;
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
    : browser_(std::move(browser)), arguments_(std::move(arguments)) {
  start_driver({}, environment);
}

WebDriver::WebDriver(const RunningBrowser& browser) {
  start_driver({"--target=" + browser.inspector}, {});
}

WebDriver::~WebDriver() {
  end_session();
  end_browsers();
}

void WebDriver::start_driver(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  // A port found free may be taken before the driver binds it, and the
  // driver then ends at once; another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = unused_loopback_port();
    std::vector<std::string> argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    driver_ = std::make_unique<Child>(argv, environment);
    const auto give_up = std::chrono::steady_clock::now() + kDriverStart;
    while (driver_->running()) {
      if (ready()) return;
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "WebDriver: the driver never answered on port %d\n", port_);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::fprintf(stderr, "WebDriver: the driver kept ending before it answered\n");
}

bool WebDriver::ready() {
  auto status = request("GET", "/status", std::nullopt);
  return status && status->contains("value");
}

bool WebDriver::attach_session() {
  // A driver attached to a running browser starts none.
  const Json options = browser_.empty() ? Json::object() : Json{{"binary", browser_}, {"args", arguments_}};
  const Json timeouts = {{"script", kScriptLimitMs}, {"pageLoad", kPageLoadLimitMs}};
  const Json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}, {"timeouts", timeouts}}}}}};
  // Only a browser the driver starts itself is watched.
  std::optional<BrowserWatch> watch;
  bool browser_ended = false;
  std::function<bool()> abandon;
  if (!browser_.empty()) {
    watch.emplace(driver_->pid());
    abandon = [&] { return browser_ended = watch->ended(); };
  }
  auto answer = request("POST", "/session", capabilities, abandon);
  if (browser_ended) {
    std::fprintf(stderr, "WebDriver: no session: the browser ended before taking it\n");
    return false;
  }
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

bool WebDriver::end_session() {
  if (session_.empty()) return true;
  // Taken while the session still holds them: once the browser has gone,
  // what it started is no longer the driver's descendant.
  const auto started = descendants_of(driver_->pid());
  request("DELETE", "/session/" + session_, std::nullopt);
  session_.clear();
  return end_processes(started, kBrowserEnd);
}

void WebDriver::end_browsers() {
  if (driver_ == nullptr || !driver_->running()) return;
  const auto left = descendants_of(driver_->pid());
  (void)end_processes(left, 0s);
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
                                                  const std::optional<Json>& body,
                                                  const std::function<bool()>& abandon) {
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestLimitSeconds);
  const CURLcode code = abandon ? perform_unless(curl, abandon) : curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  auto parsed = Json::parse(received, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace launcher::testing
