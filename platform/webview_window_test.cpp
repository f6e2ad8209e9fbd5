// The real window under Xvfb (testing/with-window.sh): the fixture front end
// behind the real host, driven through WebKitWebDriver, and the host process
// itself started, signalled and relaunched as the application would be.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool window_available() {
  return std::getenv("LAUNCHER_TEST_WINDOW") != nullptr;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A child with its standard output on a pipe we read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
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
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  // The next line that starts with `prefix`, or nothing once output ends.
  std::optional<std::string> line_starting(std::string_view prefix) {
    char buffer[4096];
    while (out_ != nullptr && fgets(buffer, sizeof buffer, out_) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // The exit status, or -1 when it did not end normally within `limit`.
  int wait(std::chrono::milliseconds limit = 30s) {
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

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

std::size_t size_t_callback(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class WebDriver {
 public:
  WebDriver() : port_(free_port()), driver_({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}) {
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~WebDriver() { end_session(); }

  bool ready() {
    auto status = request("GET", "/status", std::nullopt);
    return status && status->contains("value");
  }

  bool start_session() {
    Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", LAUNCHER_WEBVIEW_TEST_HOST}, {"args", Json::array({"--automation"})}}}}}}}};
    auto answer = request("POST", "/session", capabilities);
    if (!answer || !(*answer)["value"].contains("sessionId")) {
      ADD_FAILURE() << (answer ? answer->dump() : "no answer");
      return false;
    }
    session_ = (*answer)["value"]["sessionId"];
    // Under automation the host leaves the opening of its page to the driver.
    auto opened =
        request("POST", "/session/" + session_ + "/url", Json{{"url", "launcher://localhost/index.html"}});
    return opened.has_value();
  }

  void end_session() {
    if (session_.empty()) return;
    request("DELETE", "/session/" + session_, std::nullopt);
    session_.clear();
  }

  // Runs `body` as an asynchronous script: it calls `done(value)` once.
  Json run(const std::string& body, Json args = Json::array()) {
    const std::string script = "const done = arguments[arguments.length - 1];\n" + body;
    auto answer =
        request("POST", "/session/" + session_ + "/execute/async", Json{{"script", script}, {"args", args}});
    if (!answer) return Json{{"driver", "no answer"}};
    return (*answer)["value"];
  }

  // Waits until `condition` (an expression) holds in the page.
  bool eventually(const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      if (run("done(Boolean(" + condition + "));") == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int port() const { return port_; }

 private:
  std::optional<Json> request(const std::string& method, const std::string& path,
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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &size_t_callback);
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

  int port_;
  Child driver_;
  std::string session_;
};

// An invocation through the page's shim, settled into {ok, value|error}.
std::string invoke(const std::string& call) {
  return "Promise.resolve().then(() => " + call +
         ").then((value) => done({ok: true, value: value === undefined ? null : value}),"
         " (error) => done({ok: false, error}));";
}

TEST(WebviewWindow, PageRunsUnderThePolicyAndTalksThroughTheBridge) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  WebDriver driver;
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.start_session());
  ASSERT_TRUE(driver.eventually("window.fixtureLoaded && window.fixtureListener"));
  EXPECT_EQ(driver.run("done(location.href);"), "launcher://localhost/index.html");
  EXPECT_EQ(driver.run("done(document.getElementById('status').textContent);"), "Ponte pronta");

  // The policy: no inline script, inline styles, no network of the page's own.
  EXPECT_EQ(
      driver.run("const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                 "document.body.append(s); setTimeout(() => done(window.injected === undefined), 100);"),
      true);
  EXPECT_EQ(
      driver.run("const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                 "document.body.append(d); done(getComputedStyle(d).color);"),
      "rgb(1, 2, 3)");
  EXPECT_EQ(driver.run("fetch('http://127.0.0.1:" + std::to_string(driver.port()) +
                       "/status').then(() => done('fetched'), () => done('refused'));"),
            "refused");

  // Round trips, on the main thread and from another thread, and failures.
  const Json args = {{"text", "ação </script>\"'"}, {"list", {1, 2.5, nullptr, true}}};
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('echo', arguments[0])"), Json::array({args})),
            (Json{{"ok", true}, {"value", args}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('later', {n: 7})")),
            (Json{{"ok", true}, {"value", {{"n", 7}}}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('fail')")),
            (Json{{"ok", false}, {"error", {{"code", "FIXTURE_FAILURE"}, {"message", "Falha de teste."}}}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('nope')")),
            (Json{{"ok", false}, {"error", "unknown command"}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('echo', {big: 'x'.repeat(1024 * 1024)})")),
            (Json{{"ok", false}, {"error", "the message is too large"}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('echo', {big: 'x'.repeat(1000 * 1000)})"))["ok"],
            true);

  // An event reaches the page's listener, payload intact.
  const Json payload = {{"n", 1}, {"text", "</script><b>'\"\\u2028"}};
  EXPECT_EQ(
      driver.run(
          invoke("window.__launcherHost.invoke('emit', {event: 'fixture-event', payload: arguments[0]})"),
          Json::array({payload}))["ok"],
      true);
  ASSERT_TRUE(driver.eventually("window.fixtureEvents.length === 1"));
  EXPECT_EQ(driver.run("done(window.fixtureEvents[0]);"), payload);
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.unlisten(window.fixtureListener)"))["ok"], true);
  driver.run(invoke("window.__launcherHost.invoke('emit', {event: 'fixture-event', payload: 2})"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(driver.run("done(window.fixtureEvents.length);"), 1);

  // The granted window operations work.
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.pickFile({title: 'Escolha'})")),
            (Json{{"ok", true}, {"value", "/fixture/escolhido.bin"}}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.pickFile({multiple: true})"))["value"],
            Json::array({"/fixture/escolhido.bin"}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setTheme('dark')"))["ok"], true);
  EXPECT_TRUE(driver.eventually("matchMedia('(prefers-color-scheme: dark)').matches"));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setTheme('light')"))["ok"], true);
  EXPECT_TRUE(driver.eventually("matchMedia('(prefers-color-scheme: light)').matches"));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setTheme(null)"))["ok"], true);
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setFullscreen(true)"))["ok"], true);
  for (int i = 0; i < 100; ++i) {
    if (driver.run(invoke("window.__launcherHost.isFullscreen()"))["value"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.isFullscreen()"))["value"], true);
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setFullscreen(false)"))["ok"], true);
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.startDragging()"))["ok"], true);

  // Anything outside the grants is refused.
  for (const char* key : {"window.close", "window.set_size", "app.version", "event.emit", "updater.check"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(
        driver.run(invoke("window.webkit.messageHandlers.launcher.postMessage({kind: 'operation', key: '" +
                          std::string(key) +
                          "', args: null}).then((a) => { if (a.ok) return a.value;"
                          " throw a.rejection; })")),
        (Json{{"ok", false}, {"error", "operation not allowed"}}));
  }

  // The page cannot leave the application's documents or open windows.
  driver.run("location.href = 'http://127.0.0.1:" + std::to_string(driver.port()) +
             "/status'; setTimeout(() => done(null), 300);");
  EXPECT_EQ(driver.run("done(location.href);"), "launcher://localhost/index.html");
  EXPECT_EQ(driver.run("done(window.open('launcher://localhost/other') === null);"), true);

  // Local storage outlives the process.
  driver.run("localStorage.setItem('launcher.theme', 'dark'); done(null);");
  if (const char* file = std::getenv("LAUNCHER_WINDOW_SCREENSHOT"); file != nullptr) {
    EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('screenshot', {path: arguments[0]})"),
                         Json::array({file}))["value"],
              true);
  }
  driver.end_session();
  ASSERT_TRUE(driver.start_session());
  ASSERT_TRUE(driver.eventually("window.fixtureLoaded"));
  EXPECT_EQ(driver.run("done(localStorage.getItem('launcher.theme'));"), "dark");
}

std::vector<std::string> host_environment(const std::filesystem::path& data) {
  return {"XDG_DATA_HOME=" + data.string()};
}

std::vector<pid_t> running_hosts() {
  std::vector<pid_t> hosts;
  const std::filesystem::path host = std::filesystem::canonical(LAUNCHER_WEBVIEW_TEST_HOST);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || exe != host) continue;
    try {
      hosts.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  return hosts;
}

// A host the previous test's driver closed may still hold the application id
// on the bus; a new one would then hand over to it and exit. On a loaded
// machine its teardown can take longer than any sensible wait, so after a
// grace period it is ended: only hosts of this build's binary are counted,
// and this process's own tests are the only ones that start them.
bool no_host_left() {
  using namespace std::chrono_literals;
  if (launcher::testing::eventually([] { return running_hosts().empty(); }, 10s)) return true;
  for (const pid_t pid : running_hosts()) kill(pid, SIGKILL);
  return launcher::testing::eventually([] { return running_hosts().empty(); });
}

TEST(WebviewWindow, HostProcessSignalsSecondLaunchAndRelaunch) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  launcher::testing::TempDir data;
  ASSERT_TRUE(no_host_left());
  {
    SCOPED_TRACE("SIGTERM ends the loop with status 0");
    Child first({LAUNCHER_WEBVIEW_TEST_HOST}, host_environment(data.path()));
    ASSERT_TRUE(first.line_starting("ready").has_value());
    Child second({LAUNCHER_WEBVIEW_TEST_HOST}, host_environment(data.path()));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(first.line_starting("second instance").has_value());
    EXPECT_EQ(running_hosts().size(), 1u);
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0);
  }
  {
    SCOPED_TRACE("a relaunch leaves exactly one host");
    Child host({LAUNCHER_WEBVIEW_TEST_HOST, "--relaunch-once"}, host_environment(data.path()));
    const auto relaunching = host.line_starting("relaunching");
    ASSERT_TRUE(relaunching.has_value());
    const auto ready = host.line_starting("ready");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->substr(6), relaunching->substr(12));
    EXPECT_EQ(running_hosts().size(), 1u);
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.wait(), 0);
  }
}

}  // namespace
