// The desktop host on GTK 3 and WebKitGTK: one GtkApplication (its id makes
// it single-instance over the session bus), the window "main" with its
// webview, the application scheme serving the embedded front end under the
// content security policy, the bridge of commands, events and the granted
// window operations, the page brought back when its web process dies, and
// the relaunch after an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/app_handle.hpp"
#include "host/web_assets.hpp"
#include "host/window_host.hpp"

namespace launcher::platform {

// Everything that differs between the application and the tests' hosts; the
// defaults are the application's.
struct WebviewHostConfig {
  std::string application_id = "br.com.morvax.launcher";
  std::string title = "Launcher";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 640;
  const AssetTable* assets = nullptr;
  std::string policy;
  // The webview keeps its local storage below it.
  std::filesystem::path data_directory;
  // 32 by 32 pixels, four bytes each, rows top to bottom; empty: none. The
  // window gets it in every size of kWindowIconSides (platform/window_icon.hpp).
  std::vector<std::uint8_t> icon_rgba;
  // When the page's web process dies again within this time of the page's
  // last load after such a death, the window stops loading it again and
  // offers the user to try again.
  std::chrono::seconds crash_window = std::chrono::minutes(1);
  // Test builds only: let WebKitWebDriver drive the window, and answer the
  // file picker without showing it.
  bool automation = false;
  std::function<std::optional<std::vector<std::string>>()> picker_answer;
};

// The scheme the front end is served under, and the page the window opens.
inline constexpr std::string_view kAppScheme = "launcher";
inline constexpr std::string_view kAppOrigin = "launcher://localhost";
inline constexpr std::string_view kEntryAddress = "launcher://localhost/index.html";

// The largest message the page may post: a command's arguments are small.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

// `$XDG_DATA_HOME/<application id>` (or its default below the home folder).
std::filesystem::path application_data_directory(std::string_view application_id);

// Whether `uri` is a document of the application scheme.
bool is_application_address(std::string_view uri);

class WebviewHost final : public WindowHost {
 public:
  // Records the absolute path of the running executable for a relaunch;
  // `arguments`, the process's whole argument vector (its program name
  // first), are passed to it again.
  WebviewHost(WebviewHostConfig config, std::vector<std::string> arguments);
  ~WebviewHost() override;
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  AppHandle& handle() override;
  int run(WindowHostHooks hooks) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace launcher::platform
