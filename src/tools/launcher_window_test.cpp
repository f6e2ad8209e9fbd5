// The desktop executable itself, on a display of its own: the embedded front
// end loads and paints under the page policy, a second copy hands over to the
// first, SIGTERM ends it with 0 after the drain, a copy killed outright leaves
// nothing behind that stops the next start, and a failed start-up reports its
// error and exits with 1. The page is seen the way a user sees it: the
// screen's pixels.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "store/store.hpp"
#include "support/fs.hpp"
#include "support/spawn.hpp"
#include "support/sqlite.hpp"
#include "testing/temp_dir.hpp"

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

class Screen {
 public:
  Screen() { gdk_init(nullptr, nullptr); }

  // The whole screen as the X server shows it.
  GdkPixbuf* capture() {
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  }

  static std::size_t surface_pixels(GdkPixbuf* shot) {
    const int width = gdk_pixbuf_get_width(shot);
    const int height = gdk_pixbuf_get_height(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guint8* data = gdk_pixbuf_read_pixels(shot);
    std::size_t count = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) count += is_page_surface(data + y * stride + x * channels) ? 1 : 0;
    }
    return count;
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
    std::string text;
    char buffer[4096];
    for (ssize_t n; errors_ && (n = ::read(errors_.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    return text;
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
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;)
    output.append(buffer, n);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("SESSION_SUPERVISOR"), std::string::npos) << output;
  EXPECT_FALSE(stdfs::exists(application_data(home.path())));
}

}  // namespace
}  // namespace launcher
