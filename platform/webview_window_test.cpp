// The real window under Xvfb (testing/with-window.sh): the fixture front end
// behind the real host, driven through WebKitWebDriver, and the host process
// itself started, signalled and relaunched as the application would be.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tools/script_context_watch.hpp"
#include "support/pidfd.hpp"
#include "testing/eventually.hpp"
#include "testing/process_tree.hpp"
#include "testing/temp_dir.hpp"
#include "testing/webdriver.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using launcher::testing::Child;
using launcher::testing::window_available;

// The test host under WebKitWebDriver.
class WebDriver : public launcher::testing::WebDriver {
 public:
  explicit WebDriver(std::vector<std::string> environment = {})
      : launcher::testing::WebDriver(LAUNCHER_WEBVIEW_TEST_HOST, {"--automation"}, std::move(environment)) {}
  bool start_session() {
    return launcher::testing::WebDriver::start_session("launcher://localhost/index.html");
  }
};

// What the window titled `title` offers the window manager as its icons,
// as xprop reads them: their sides, in the window's order.
std::vector<int> window_icon_sides(const std::string& title) {
  Child xprop({"/usr/bin/xprop", "-len", "4000000", "-name", title, "_NET_WM_ICON"});
  std::vector<int> sides;
  while (const auto line = xprop.line_starting("")) {
    const std::size_t at = line->find("Icon (");
    int width = 0;
    int height = 0;
    if (at != std::string::npos && std::sscanf(line->c_str() + at, "Icon (%d x %d)", &width, &height) == 2 &&
        width == height)
      sides.push_back(width);
  }
  xprop.wait();
  return sides;
}

// The copies of this build's test host running now.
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

// A message posted straight to the bridge's handler, without the shim,
// settled like invoke().
std::string post_raw(const std::string& message) {
  return "Promise.resolve().then(() => window.webkit.messageHandlers.launcher.postMessage(" + message +
         ")).then((a) => { if (a.ok) return a.value; throw a.rejection; })"
         ".then((value) => done({ok: true, value}), (error) => done({ok: false, error: String(error)}));";
}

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
  // An inline script the policy let through would run during the append.
  EXPECT_EQ(driver.run("const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                       "document.body.append(s); done(window.injected === undefined);"),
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
  // Events reach the page in the order they are sent, so once an event sent
  // after it has arrived, the unlistened one would have too.
  EXPECT_EQ(
      driver.run(invoke(
          "window.__launcherHost.listen('fixture-probe', () => { window.fixtureProbed = true; })"))["ok"],
      true);
  driver.run(invoke("window.__launcherHost.invoke('emit', {event: 'fixture-event', payload: 2})"));
  driver.run(invoke("window.__launcherHost.invoke('emit', {event: 'fixture-probe', payload: null})"));
  ASSERT_TRUE(driver.eventually("window.fixtureProbed === true"));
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
  EXPECT_TRUE(launcher::testing::eventually(
      [&] { return driver.run(invoke("window.__launcherHost.isFullscreen()"))["value"] == true; }, 60s));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.setFullscreen(false)"))["ok"], true);
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.startDragging()"))["ok"], true);

  // The shim offers only the granted operations; naming any other means
  // posting past it, and that is refused whatever it asks for.
  for (const char* key : {"window.close", "window.set_size", "app.version", "event.emit", "updater.check"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(driver.run(post_raw("{kind: 'operation', key: '" + std::string(key) + "', args: null}")),
              (Json{{"ok", false}, {"error", "the sender is not the application"}}));
  }
  EXPECT_EQ(driver.run(post_raw("{kind: 'invoke', name: 'echo', args: {}}")),
            (Json{{"ok", false}, {"error", "the sender is not the application"}}));

  // The window offers the window manager its icon in every size X carries.
  EXPECT_EQ(window_icon_sides("Launcher"), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  // The page cannot leave the application's documents or open windows.
  const std::string loopback = "http://127.0.0.1:" + std::to_string(driver.port()) + "/status";
  // A refused navigation leaves no mark on the page, so each is given a while
  // to happen before the address is read.
  for (const std::string& address :
       {loopback, std::string("data:text/html,fora"), std::string("about:blank")}) {
    SCOPED_TRACE(address);
    driver.run("location.href = arguments[0]; setTimeout(() => done(null), 300);", Json::array({address}));
    EXPECT_EQ(driver.run("done(location.href);"), "launcher://localhost/index.html");
  }
  EXPECT_EQ(driver.run("done(window.open('launcher://localhost/other') === null);"), true);

  // No document but the application's page gets a command answered. Foreign
  // addresses never load into a frame: the policy and the navigation check
  // leave it at its empty start. All the page can still nest is an empty
  // document; sandboxed, it has an origin of its own. Either reaches the
  // handler but not the shim, and what it posts is refused. A load that never
  // comes leaves no mark either, so the foreign frames are given a while.
  const Json calls_before = driver.run(invoke("window.__launcherHost.invoke('calls')"));
  ASSERT_EQ(calls_before["ok"], true);
  const std::string poster =
      "<script>window.webkit.messageHandlers.launcher.postMessage({kind: 'invoke', name: 'echo', args: {}})"
      "</script>";
  EXPECT_EQ(
      driver.run(
          "const frames = [arguments[0], 'data:text/html,' + encodeURIComponent(arguments[1])].map((src) => {"
          "  const f = document.createElement('iframe'); f.src = src; document.body.append(f); return f; });"
          "setTimeout(() => done(frames.map((f) => {"
          "  try { return f.contentDocument === null ? 'nothing' : f.contentDocument.URL; }"
          "  catch (e) { return 'foreign'; } })), 500);",
          Json::array({loopback, poster})),
      (Json::array({"about:blank", "about:blank"})));
  // Each frame holds its empty document once its load event has come.
  ASSERT_EQ(driver.run("let loading = 2;"
                       "for (const [id, sandbox] of [['sandboxed', true], ['nested', false]]) {"
                       "  const f = document.createElement('iframe'); f.id = id;"
                       "  if (sandbox) f.setAttribute('sandbox', 'allow-scripts');"
                       "  f.addEventListener('load', () => { if (--loading === 0) done(true); });"
                       "  document.body.append(f); }"),
            true);
  for (const auto& [frame, origin] :
       {std::pair<std::string, std::string>{"#sandboxed", "null"},
        std::pair<std::string, std::string>{"#nested", "launcher://localhost"}}) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(driver.enter_frame(frame));
    EXPECT_EQ(driver.run("done([location.href, window.origin, typeof window.__launcherHost]);"),
              (Json::array({"about:blank", origin, "undefined"})));
    EXPECT_EQ(driver.run(post_raw("{kind: 'invoke', name: 'echo', args: {}}")),
              (Json{{"ok", false}, {"error", "the sender is not the application"}}));
    EXPECT_EQ(
        driver.run(post_raw("{kind: 'operation', key: 'window.set_fullscreen', args: {fullscreen: true}}")),
        (Json{{"ok", false}, {"error", "the sender is not the application"}}));
    driver.leave_frames();
  }
  EXPECT_EQ(driver.run("done(location.href);"), "launcher://localhost/index.html");
  const Json calls_after = driver.run(invoke("window.__launcherHost.invoke('calls')"));
  EXPECT_EQ(calls_after["value"], calls_before["value"].get<long>() + 1)
      << "only the two counts reached the table";
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.isFullscreen()"))["value"], false);

  // Local storage outlives the process.
  driver.run("localStorage.setItem('launcher.theme', 'dark'); done(null);");
  if (const char* file = std::getenv("LAUNCHER_WINDOW_SCREENSHOT"); file != nullptr) {
    EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('screenshot', {path: arguments[0]})"),
                         Json::array({file}))["value"],
              true);
  }
  // The window's process and those it started: the next session's window
  // finds the application's name free only once all of them have ended.
  const auto hosts = running_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  auto session_processes = launcher::testing::descendants_of(hosts[0]);
  auto host = launcher::open_pidfd(hosts[0]);
  ASSERT_TRUE(host);
  session_processes.push_back(std::move(*host));
  ASSERT_TRUE(driver.end_session());
  for (const auto& process : session_processes) EXPECT_TRUE(launcher::testing::has_ended(process));
  ASSERT_TRUE(driver.start_session());
  ASSERT_TRUE(driver.eventually("window.fixtureLoaded"));
  EXPECT_EQ(driver.run("done(localStorage.getItem('launcher.theme'));"), "dark");
}

// How many lines of the host's script context log read `line`.
long log_lines(const std::filesystem::path& log, std::string_view line) {
  std::ifstream in(log);
  long count = 0;
  for (std::string read; std::getline(in, read);) count += read == line ? 1 : 0;
  return count;
}

// Replies answered long after their messages, after a reload, many at once
// from several threads: each value must be made in the script context WebKit
// reads it in, which by then is no longer the one the message came in.
TEST(WebviewWindow, LateRepliesAreMadeInTheContextWebKitReadsThemIn) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  launcher::testing::TempDir folder;
  const auto log = folder / "script-contexts.log";
  WebDriver driver({std::string(launcher::platform::kScriptContextLogVariable) + "=" + log.string()});
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.start_session());
  ASSERT_TRUE(driver.eventually("window.fixtureLoaded && window.fixtureListener"));

  // Held for a page that is gone by the time they are answered; "held"
  // answers once they have all arrived, messages keeping their order.
  constexpr int kGone = 3;
  EXPECT_EQ(driver.run("for (let n = 0; n < arguments[0]; ++n) window.__launcherHost.invoke('hold', {n});"
                       "window.__launcherHost.invoke('held').then(done, (error) => done({error}));",
                       Json::array({kGone})),
            kGone);
  driver.run("window.reloaded = false; setTimeout(() => location.reload()); done(null);");
  ASSERT_TRUE(
      driver.eventually("window.reloaded === undefined && window.fixtureLoaded && window.fixtureListener"));

  constexpr int kHeld = 24;
  driver.run(
      "window.answers = [];"
      "for (let n = 0; n < arguments[0]; ++n) {"
      "  window.__launcherHost.invoke('hold', {n, text: 'ação </script>', list: [n, {deep: [String(n)]}]})"
      "    .then((value) => window.answers.push(value), (error) => window.answers.push({error}));"
      "}"
      "done(null);",
      Json::array({kHeld}));
  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('held')")),
            (Json{{"ok", true}, {"value", kGone + kHeld}}));

  // Nothing passes a script value through the window's process now; WebKit
  // lets its context go after its idle time.
  const long dropped = log_lines(log, launcher::platform::kSharedContextDropped);
  ASSERT_TRUE(launcher::testing::eventually(
      [&] { return log_lines(log, launcher::platform::kSharedContextDropped) > dropped; }, 120s));

  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('release')")),
            (Json{{"ok", true}, {"value", kGone + kHeld}}));
  ASSERT_TRUE(driver.eventually("window.answers.length === " + std::to_string(kHeld)));
  Json answers = driver.run("done(window.answers.sort((a, b) => a.n - b.n));");
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kHeld));
  for (int n = 0; n < kHeld; ++n) {
    EXPECT_EQ(answers[n],
              (Json{{"n", n}, {"text", "ação </script>"}, {"list", {n, {{"deep", {std::to_string(n)}}}}}}));
  }

  EXPECT_EQ(driver.run(invoke("window.__launcherHost.invoke('echo', {after: true})")),
            (Json{{"ok", true}, {"value", {{"after", true}}}}));
  EXPECT_EQ(log_lines(log, launcher::platform::kReplyFromAnotherContext), 0);
  EXPECT_EQ(log_lines(log, launcher::platform::kReplyUnchecked), 0);
  EXPECT_GE(log_lines(log, launcher::platform::kReplyInItsContext), kGone + kHeld + 1);
}

std::vector<std::string> host_environment(const std::filesystem::path& data) {
  return {"XDG_DATA_HOME=" + data.string()};
}

// A host an earlier test left running would hold the application id on the
// bus; a new one would then hand over to it and exit. The driver's hosts end
// with their sessions, so one still running after a grace period is ended:
// only hosts of this build's binary are counted, and this process's own
// tests are the only ones that start them.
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
