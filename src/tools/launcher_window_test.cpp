// The desktop executable itself, on a display of its own: the embedded front
// end loads and paints under the page policy, a second copy hands over to the
// first, SIGTERM ends it with 0 after the drain, a copy killed outright leaves
// nothing behind that stops the next start, a failed start-up reports its
// error and exits with 1, and, driven through WebKitWebDriver, every screen
// works in WebKit against the real native side, and the page comes back when
// its web process dies. The page is seen the way a user sees it: the
// screen's pixels.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/fs.hpp"
#include "support/spawn.hpp"
#include "support/sqlite.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/refused_port.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"
#include "testing/webdriver.hpp"

// Last: Xlib's macros (None, Status, True) would reach into every header after it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

bool window_available() {
  return std::getenv("LAUNCHER_TEST_WINDOW") != nullptr;
}

// The front end's main area in the dark and the light theme: neither is the
// window's own background (#30302E) nor the bare screen, so a large field of
// either means the page's script ran and its style sheet applied.
bool is_page_surface(const guint8* pixel) {
  const bool dark = pixel[0] == 0x18 && pixel[1] == 0x18 && pixel[2] == 0x18;
  const bool light = pixel[0] == 0xf9 && pixel[1] == 0xf9 && pixel[2] == 0xf9;
  return dark || light;
}

constexpr std::size_t kPaintedPixels = 200'000;

// What the retry notice shows lightest on the window's own background: its
// button's face and its message (GTK's own theme). A blank view has none.
bool is_notice_light(const guint8* pixel) {
  return pixel[0] >= 0xe0 && pixel[1] >= 0xe0 && pixel[2] >= 0xe0 && !is_page_surface(pixel);
}

// The notice's button alone is over twice this.
constexpr std::size_t kNoticePixels = 2'000;

class Screen {
 public:
  Screen() { gdk_init(nullptr, nullptr); }

  // The whole screen as the X server shows it.
  GdkPixbuf* capture() {
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  }

  static std::size_t surface_pixels(GdkPixbuf* shot) { return count_pixels(shot, is_page_surface); }

  static std::size_t count_pixels(GdkPixbuf* shot, bool (*wanted)(const guint8*)) {
    const int width = gdk_pixbuf_get_width(shot);
    const int height = gdk_pixbuf_get_height(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guint8* data = gdk_pixbuf_read_pixels(shot);
    std::size_t count = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) count += wanted(data + y * stride + x * channels) ? 1 : 0;
    }
    return count;
  }

  // The part of the screen given by `area` (x, y, width, height; the whole
  // screen when empty or not on it).
  GdkPixbuf* capture(const GdkRectangle& area) {
    GdkWindow* root = gdk_get_default_root_window();
    const bool inside = area.width > 0 && area.height > 0 && area.x >= 0 && area.y >= 0 &&
                        area.x + area.width <= gdk_window_get_width(root) &&
                        area.y + area.height <= gdk_window_get_height(root);
    if (!inside) return capture();
    return gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
  }

  // Saves `area` of the screen once two pictures in a row are the same, so
  // the page's transitions have come to rest; after the deadline, the last.
  bool save_settled(const stdfs::path& file, const GdkRectangle& area) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    GdkPixbuf* last = capture(area);
    for (;;) {
      std::this_thread::sleep_for(100ms);
      GdkPixbuf* next = capture(area);
      const bool same = last != nullptr && next != nullptr && same_pixels(last, next);
      if (last != nullptr) g_object_unref(last);
      last = next;
      if (same || std::chrono::steady_clock::now() > give_up) break;
    }
    if (last == nullptr) return false;
    stdfs::create_directories(file.parent_path());
    const bool saved = gdk_pixbuf_save(last, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(last);
    return saved;
  }

  static bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    if (gdk_pixbuf_get_byte_length(a) != gdk_pixbuf_get_byte_length(b)) return false;
    return std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), gdk_pixbuf_get_byte_length(a)) ==
           0;
  }

  // Waits until the page has painted; the picture is saved to `save_to`
  // when given. The deadline only keeps a broken build from hanging.
  bool wait_for_page(const std::optional<stdfs::path>& save_to = std::nullopt) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      GdkPixbuf* shot = capture();
      const bool painted = shot != nullptr && surface_pixels(shot) >= kPaintedPixels;
      if (painted && save_to) {
        stdfs::create_directories(save_to->parent_path());
        EXPECT_TRUE(gdk_pixbuf_save(shot, save_to->c_str(), "png", nullptr, nullptr));
      }
      if (shot != nullptr) g_object_unref(shot);
      if (painted) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
};

class Launcher {
 public:
  explicit Launcher(const stdfs::path& data_home, ChildStream errors = ChildStream::inherit) {
    SpawnRequest request;
    request.program = LAUNCHER_EXECUTABLE;
    request.environment = {{"XDG_DATA_HOME", data_home.string()}};
    request.stderr_stream = errors;
    auto child = spawn_child(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().describe());
    if (child) {
      pid_ = child->pid;
      errors_ = std::move(child->stderr_pipe);
    }
  }
  ~Launcher() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool running() const { return pid_ > 0 && !ended_ && ::kill(pid_, 0) == 0; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, -(signal) for a signal, or nothing when it did not end
  // within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Everything written to standard error, once the process has ended.
  std::string errors() {
    if (!errors_) return {};
    return fs::read_all(errors_.get(), std::size_t{16} << 20).value_or("");
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  fs::UniqueFd errors_;
};

stdfs::path application_data(const stdfs::path& data_home) {
  return data_home / "br.com.morvax.launcher";
}

TEST(DesktopWindow, ShowsTheFrontEndHandsOverToTheFirstCopyAndEndsOnSigterm) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  testing::TempDir home;
  Screen screen;
  Launcher first(home.path());
  ASSERT_TRUE(screen.wait_for_page(stdfs::path(LAUNCHER_SCREENSHOT_DIR) / "launcher-window.png"));
  EXPECT_TRUE(stdfs::exists(application_data(home.path()) / "library.sqlite"));

  Launcher second(home.path());
  EXPECT_EQ(second.wait(), 0) << "a second copy hands over and ends";
  EXPECT_TRUE(first.running());

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(DesktopWindow, StartsAgainAfterBeingKilled) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  testing::TempDir home;
  Screen screen;
  {
    Launcher killed(home.path());
    ASSERT_TRUE(screen.wait_for_page());
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), -SIGKILL);
  }
  // The bus lets go of the killed copy's name with its connection; nothing it
  // left on disk may stand in the way of the next start.
  Launcher again(home.path());
  ASSERT_TRUE(screen.wait_for_page());
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_TRUE(CatalogStore::open(application_data(home.path()) / "library.sqlite"));
}

TEST(DesktopWindow, AFailedStartUpReportsTheErrorAndExitsWithOne) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  testing::TempDir home;
  const auto library = application_data(home.path()) / "library.sqlite";
  ASSERT_TRUE(CatalogStore::open(library));
  {
    auto db = sqlite::Connection::open(library.string(), SQLITE_OPEN_READWRITE).value();
    ASSERT_TRUE(db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
  }
  Launcher launcher(home.path(), ChildStream::pipe);
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_NE(launcher.errors().find("DATABASE_VERSION: "), std::string::npos);
}

// --- every screen, driven through WebKitWebDriver ----------------------------

// The library the walk starts with: a few games, two of them on consoles
// whose names are as long as the development catalog's.
CatalogSnapshot walk_catalog() {
  auto consoles = testing::all_consoles();
  for (auto& console : consoles) {
    if (console.slug == "nes") console.name = "Nintendo Entertainment System";
    if (console.slug == "psx") console.name = "PlayStation (Sony Interactive Entertainment)";
  }
  std::vector<CatalogGame> games;
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"Aventura no Castelo", "nes"}, {"Batalha Estelar", "psx"}, {"Corrida Turbo", "snes"},
      {"Dragão de Cristal", "ps2"},   {"Espada Lendária", "gba"}, {"Fuga da Ilha", "nes"},
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    games.push_back(testing::make_game(testing::game_id(i + 1), shown[i].first, shown[i].second,
                                       (i + 1) * 48ull * 1024 * 1024));
  }
  return testing::make_snapshot(std::move(games), std::move(consoles));
}

// The copies of this build's launcher running now.
std::vector<pid_t> running_launchers() {
  std::vector<pid_t> found;
  const auto launcher = stdfs::canonical(LAUNCHER_EXECUTABLE);
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    const auto exe = stdfs::read_symlink(entry.path() / "exe", unreadable);
    if (unreadable || exe != launcher) continue;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Scripts the walk runs in the page; each ends by calling done().
std::string click(const std::string& selector) {
  return "const e = document.querySelector(" + json::write(selector).value() +
         "); if (e) e.click(); done(Boolean(e));";
}

std::string click_text(const std::string& selector, const std::string& text) {
  return "const e = Array.from(document.querySelectorAll(" + json::write(selector).value() +
         ")).find((n) => n.textContent.trim() === " + json::write(text).value() +
         "); if (e) e.click(); done(Boolean(e));";
}

std::string exists(const std::string& selector) {
  return "document.querySelector(" + json::write(selector).value() + ")";
}

std::string shows_text(const std::string& text) {
  return "document.body.innerText.includes(" + json::write(text).value() + ")";
}

constexpr const char* kDarkScheme = "matchMedia('(prefers-color-scheme: dark)').matches";

// Every finite animation and transition of the page has ended; endless ones
// (a spinner, a pulse) never do and do not count.
constexpr const char* kAtRest =
    "document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === "
    "Infinity)";

class Walk {
 public:
  Walk(testing::WebDriver& driver, Screen& screen) : driver_(driver), screen_(screen) {}

  // The window alone, once the page is at rest and its pixels are still.
  void shoot(const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(driver_.eventually(kAtRest));
    const auto frame = driver_.run("done([screenX, screenY, outerWidth, outerHeight]);");
    GdkRectangle area{};
    if (frame.is_array() && frame.size() == 4 &&
        std::all_of(frame.begin(), frame.end(), [](const auto& n) { return n.is_number_integer(); })) {
      area = {frame[0].get<int>(), frame[1].get<int>(), frame[2].get<int>(), frame[3].get<int>()};
    }
    EXPECT_TRUE(screen_.save_settled(stdfs::path(LAUNCHER_SCREENSHOT_DIR) / ("walk-" + name + ".png"), area));
  }

  void choose_theme(const std::string& label) {
    EXPECT_EQ(driver_.run(click_text("[role=radiogroup][aria-label=Tema] [role=radio]", label)), true)
        << label;
  }

 private:
  testing::WebDriver& driver_;
  Screen& screen_;
};

TEST(DesktopWindow, EveryScreenWorksInWebKit) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  testing::TempDir home;
  const auto snapshot = walk_catalog();
  {
    auto store = CatalogStore::open(application_data(home.path()) / "library.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply_snapshot(snapshot, "2026-10-05T14:00:00Z"));
  }
  // A development build synchronises with the server at its built-in port:
  // the same catalog is served there, unless a development server already
  // holds the port (its catalog then fills the library instead).
  testing::FakeCatalogServer catalog;
  catalog.set_open(true);
  catalog.set_catalog(snapshot);
  std::optional<testing::HttpServer> server;
  if (LAUNCHER_DEV_CATALOG_BUILD) {
    try {
      server.emplace(catalog.handler(), testing::ServerOptions{nullptr, LAUNCHER_DEV_CATALOG_PORT});
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the catalog port is taken (%s); the walk uses what answers there\n",
                   error.what());
    }
  }
  const std::string picked = "/opt/emuladores/retroarch";
  const auto before = running_launchers();
  Screen screen;
  {
    testing::WebDriver driver(
        LAUNCHER_EXECUTABLE, {"--automation"},
        {"XDG_DATA_HOME=" + home.path().string(), "LAUNCHER_TEST_PICKER_ANSWER=" + picked});
    ASSERT_TRUE(driver.ready());
    ASSERT_TRUE(driver.start_session("launcher://localhost/index.html"));
    Walk walk(driver, screen);

    {
      SCOPED_TRACE("Biblioteca");
      ASSERT_TRUE(driver.eventually(exists(".game-card"), 120s));
      if (server) {
        EXPECT_TRUE(server->wait_for_requests(1, 60s)) << "the start-up synchronisation asks the catalog";
      }
      ASSERT_TRUE(driver.eventually("!document.querySelector('.sync-button.spinning')", 60s));
      walk.shoot("library");
    }
    {
      SCOPED_TRACE("a game's details");
      EXPECT_EQ(driver.run(click(".game-card .game-open")), true);
      // The game's state has arrived once its actions are no longer busy; what
      // they offer depends on whether the catalog serves its manifest.
      ASSERT_TRUE(driver.eventually(exists("[role=dialog][data-state=open] .game-actions[aria-busy=false]")))
          << driver.run("const d = document.querySelector('[role=dialog]'); done(d ? d.innerText : 'none');");
      walk.shoot("details");
      EXPECT_EQ(driver.run(click("[role=dialog] .dialog-close")), true);
      ASSERT_TRUE(driver.eventually("!" + exists("[role=dialog]")));
    }
    {
      SCOPED_TRACE("Downloads");
      EXPECT_EQ(driver.run(click("[data-testid=nav-downloads]")), true);
      ASSERT_TRUE(driver.eventually(exists(".downloads-view [data-testid=downloads-empty]")));
      walk.shoot("downloads");
    }
    {
      SCOPED_TRACE("Configurações: Geral and the window's theme");
      EXPECT_EQ(driver.run(click("[data-testid=nav-settings]")), true);
      ASSERT_TRUE(driver.eventually(exists("[role=radiogroup][aria-label=Tema]")));
      const bool system_dark = driver.run("done(" + std::string(kDarkScheme) + ");") == true;
      // The theme opposite to the system's is forced last, so going back to
      // "Sistema" has to change the window's scheme.
      const std::string same = system_dark ? "Escuro" : "Claro";
      const std::string opposite = system_dark ? "Claro" : "Escuro";
      walk.choose_theme(same);
      walk.choose_theme(opposite);
      EXPECT_TRUE(driver.eventually(std::string(system_dark ? "!" : "") + kDarkScheme))
          << "the forced theme reaches the window";
      EXPECT_EQ(driver.run("done(document.documentElement.dataset.theme);"), system_dark ? "light" : "dark");
      walk.shoot("settings-general-" + std::string(system_dark ? "light" : "dark"));
      walk.choose_theme("Sistema");
      EXPECT_TRUE(driver.eventually(std::string(system_dark ? "" : "!") + kDarkScheme))
          << "\"Sistema\" follows the system's scheme again";
      EXPECT_EQ(driver.run("done(document.documentElement.dataset.theme);"), system_dark ? "dark" : "light");
      walk.shoot("settings-general");
    }
    {
      SCOPED_TRACE("Configurações: Acesso");
      EXPECT_EQ(driver.run(click("[data-testid=settings-section-access]")), true);
      ASSERT_TRUE(driver.eventually(exists(".access-settings .access-status")));
      walk.shoot("settings-access");
    }
    {
      SCOPED_TRACE("Configurações: Atualizações");
      EXPECT_EQ(driver.run(click("[data-testid=settings-section-updates]")), true);
      ASSERT_TRUE(driver.eventually(exists(".update-settings .update-summary")));
      if (!LAUNCHER_UPDATE_CHANNEL_BUILT_IN) {
        EXPECT_TRUE(driver.eventually(shows_text("Canal de atualização ainda não configurado.")));
        EXPECT_EQ(driver.run("const b = Array.from(document.querySelectorAll('.update-settings button'))"
                             ".find((n) => n.textContent.trim() === 'Verificar atualização');"
                             "done(b ? b.disabled : 'missing');"),
                  true);
      }
      walk.shoot("settings-updates");
    }
    {
      SCOPED_TRACE("Configurações: Emuladores and the file picker");
      EXPECT_EQ(driver.run(click("[data-testid=settings-section-emulators]")), true);
      ASSERT_TRUE(driver.eventually(exists(".profile-list [aria-pressed=true]")));
      ASSERT_TRUE(driver.eventually(exists("details.manual-emulator #emulator-executable")));
      EXPECT_EQ(driver.run("document.querySelector('details.manual-emulator').open = true;"
                           "const b = document.querySelector('#emulator-executable').parentElement"
                           ".querySelector('button'); b.click(); done(true);"),
                true);
      EXPECT_TRUE(driver.eventually("document.querySelector('#emulator-executable').value === " +
                                    json::write(picked).value()))
          << "the picker's answer fills the path";
      walk.shoot("settings-emulators");
    }
    EXPECT_EQ(driver.run("done(document.querySelectorAll('.error-notice').length);"), 0);
    EXPECT_TRUE(driver.end_session());
  }
  // The driver ends the window it started; a copy that lingers would keep
  // the application's name on the bus from the tests after this one.
  const auto started_here = [&] {
    std::vector<pid_t> ours;
    for (const pid_t pid : running_launchers()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) ours.push_back(pid);
    }
    return ours;
  };
  if (!testing::eventually([&] { return started_here().empty(); }, 20s)) {
    for (const pid_t pid : started_here()) ::kill(pid, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return started_here().empty(); }, 60s));
  }
}

// --- the page's web process dying -------------------------------------------

// The web processes WebKit runs for the process `parent` (the kernel keeps 15
// characters of a name); one that has ended but is not yet reaped is gone.
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (stat.substr(open + 1, close - open - 1) == "WebKitWebProces" && ppid == parent && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// Whether `condition` holds at every look for `span`: a negative proof, for
// what must not happen by itself.
bool holds_throughout(const std::function<bool()>& condition, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// How many lines of `file` hold `text`.
std::size_t lines_holding(const stdfs::path& file, std::string_view text) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Whether a socket listens on 127.0.0.1:`port`, as the kernel lists them.
bool listening_on(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") return true;
  }
  return false;
}

// Return pressed and let go on the X server's keyboard, the pointer resting
// at (x, y): with no window manager, keys go to the window under the pointer.
bool press_return_at(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const KeyCode key = XKeysymToKeycode(display, XK_Return);
  const bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) != 0 &&
                    XTestFakeKeyEvent(display, key, True, CurrentTime) != 0 &&
                    XTestFakeKeyEvent(display, key, False, CurrentTime) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

// The driver ends its session when the page's web process dies, and only a
// driver attached to a browser it did not start can open the next one on the
// same window: the launcher is started here with its remote inspector open.
TEST(DesktopWindow, ThePageComesBackWhenItsWebProcessDies) {
  if (!window_available()) GTEST_SKIP() << "needs testing/with-window.sh";
  testing::TempDir home;
  {
    auto store = CatalogStore::open(application_data(home.path()) / "library.sqlite");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply_snapshot(walk_catalog(), "2026-10-05T14:00:00Z"));
  }
  const auto errors = home / "launcher-errors.log";
  const std::uint16_t inspector = testing::unused_loopback_port();
  // However slowly this machine loads the page again, the second death
  // below must count as coming soon after the first.
  testing::Child launcher({LAUNCHER_EXECUTABLE, "--automation"},
                          {"XDG_DATA_HOME=" + home.path().string(),
                           "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
                           "LAUNCHER_TEST_CRASH_WINDOW_SECONDS=3600"},
                          errors.string());
  ASSERT_TRUE(testing::eventually([&] { return listening_on(inspector); }, 120s));
  Screen screen;
  {
    testing::WebDriver driver(testing::WebDriver::RunningBrowser{"127.0.0.1:" + std::to_string(inspector)});
    ASSERT_TRUE(driver.ready());
    ASSERT_TRUE(driver.start_session("launcher://localhost/index.html"));
    ASSERT_TRUE(driver.eventually(exists(".game-card"), 120s));
    const auto frame = driver.run("done([screenX, screenY, outerWidth, outerHeight]);");
    ASSERT_TRUE(frame.is_array() && frame.size() == 4) << frame.dump();
    const GdkRectangle area{frame[0].get<int>(), frame[1].get<int>(), frame[2].get<int>(),
                            frame[3].get<int>()};

    // The page showing is marked first: the library without the mark is a
    // page loaded anew, and nothing but the launcher loaded it.
    const std::string new_library = "!window.beforeItsProcessDied && " + exists(".game-card");
    std::vector<pid_t> killed;
    const auto kill_web_process = [&] {
      if (driver.run("window.beforeItsProcessDied = true; done(true);") != true) return false;
      const auto processes = web_processes_of(launcher.pid());
      for (const pid_t pid : processes) ::kill(pid, SIGKILL);
      killed.insert(killed.end(), processes.begin(), processes.end());
      return !processes.empty() && testing::eventually([&] { return driver.session_ended(); }, 60s);
    };
    // A page loaded again starts a web process of its own.
    const auto new_web_process = [&] {
      const auto processes = web_processes_of(launcher.pid());
      return std::any_of(processes.begin(), processes.end(), [&](pid_t pid) {
        return std::find(killed.begin(), killed.end(), pid) == killed.end();
      });
    };
    constexpr std::string_view kLoadedAgain = "the page's web process crashed; loading the page again";
    constexpr std::string_view kRetryOffered = "the page's web process crashed again soon after";
    {
      SCOPED_TRACE("its web process dies: the page is loaded again");
      ASSERT_TRUE(kill_web_process());
      ASSERT_TRUE(testing::eventually([&] { return lines_holding(errors, kLoadedAgain) == 1; }, 60s));
      ASSERT_TRUE(driver.attach_session());
      ASSERT_TRUE(driver.eventually(new_library, 120s));
    }
    {
      SCOPED_TRACE("it dies again soon after: the window offers to try again");
      ASSERT_TRUE(kill_web_process());
      ASSERT_TRUE(testing::eventually([&] { return lines_holding(errors, kRetryOffered) == 1; }, 60s));
      // A negative proof, the only kind there is for "not by itself": for a
      // few seconds the launcher starts no web process, so nothing loads the
      // page behind the notice. A page loaded at once would start one well
      // within that time, even here.
      EXPECT_TRUE(holds_throughout([&] { return !new_web_process(); }, 3s))
          << "the page was loaded again before the retry was pressed";
      const auto picture = stdfs::path(LAUNCHER_SCREENSHOT_DIR) / "web-process-retry.png";
      EXPECT_TRUE(screen.save_settled(picture, area));
      // What the window shows is the notice: neither the page nor a blank view.
      GdkPixbuf* shot = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
      EXPECT_NE(shot, nullptr);
      if (shot != nullptr) {
        EXPECT_LT(Screen::surface_pixels(shot), kPaintedPixels);
        EXPECT_GE(Screen::count_pixels(shot, is_notice_light), kNoticePixels);
        g_object_unref(shot);
      }
      // The notice's button has the keyboard.
      ASSERT_TRUE(press_return_at(area.x + area.width / 2, area.y + area.height / 2));
      ASSERT_TRUE(driver.attach_session());
      ASSERT_TRUE(driver.eventually(new_library, 120s));
    }
    EXPECT_EQ(lines_holding(errors, kLoadedAgain), 1u) << "the second death loaded nothing by itself";
    EXPECT_EQ(lines_holding(errors, "Webview host:"), 2u);
    driver.end_session();
  }
  ::kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.wait(60s), 0);
}

// Started as a session supervisor the executable never reaches the desktop
// application: with no display at all it still answers on standard output
// (here: a request without its folder is a protocol error) and exits with 1.
TEST(DesktopWindow, TheSupervisorOptionNeverReachesTheWindow) {
  testing::TempDir home;
  SpawnRequest request;
  request.program = LAUNCHER_EXECUTABLE;
  request.args = {"--launcher-session-supervisor"};
  request.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", home.path().string()}};
  request.stdout_stream = ChildStream::pipe;
  auto child = spawn_child(request);
  ASSERT_TRUE(child);
  const auto read = fs::read_all(child->stdout_pipe.get(), std::size_t{1} << 20);
  const int status = testing::reaped_status(child->pid);
  ASSERT_TRUE(read.has_value());
  const std::string& output = *read;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("SESSION_SUPERVISOR"), std::string::npos) << output;
  EXPECT_FALSE(stdfs::exists(application_data(home.path())));
}

}  // namespace
}  // namespace launcher
