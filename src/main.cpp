// The launcher's process entry. A session supervisor is the same executable
// started with its own option; it must be told apart before anything of the
// desktop application (threads, windows, GTK or GLib, the library) is set up.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview_host.hpp"
#include "src/app_context.hpp"
#include "src/desktop.hpp"
#include "src/startup.hpp"
#include "src/ui_assets.hpp"
#include "support/fs.hpp"

namespace launcher {
namespace {

#ifdef LAUNCHER_TEST_HOOKS
// Test builds only: the window smoke test has WebKitWebDriver start the
// window (it passes --automation), names the file the picker answers with,
// and may widen the time in which a second death of the page's process
// counts as a repeat, so a slow machine's page load cannot stretch past it.
void apply_test_hooks(platform::WebviewHostConfig& config, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") config.automation = true;
  }
  if (const char* picked = std::getenv("LAUNCHER_TEST_PICKER_ANSWER"); picked != nullptr) {
    config.picker_answer = [path = std::string(picked)] {
      return std::optional<std::vector<std::string>>(std::vector<std::string>{path});
    };
  }
  if (const char* seconds = std::getenv("LAUNCHER_TEST_CRASH_WINDOW_SECONDS"); seconds != nullptr) {
    config.crash_window = std::chrono::seconds(std::strtol(seconds, nullptr, 10));
  }
}
#endif

int run(int argc, char** argv) {
  ContextSource source;
  BuildSettings settings = build_settings();
  source.update_channel = settings.update_channel;
  AppContext context = application_context_or_exit(source);

  platform::WebviewHostConfig config;
  config.application_id = context.identifier;
  config.title = context.main_window().title;
  config.width = context.main_window().width;
  config.height = context.main_window().height;
  config.min_width = context.main_window().min_width;
  config.min_height = context.main_window().min_height;
  config.assets = &ui_assets::asset_table();
  // Both kinds of build serve the embedded front end; a development build
  // only lets the page show images of the servers on this machine.
  config.policy =
      settings.development ? context.development_security_policy : context.content_security_policy;
  config.icon_rgba = context.window_icon;
  const auto data_root = platform::application_data_directory(context.identifier);
  config.data_directory = data_root;
#ifdef LAUNCHER_TEST_HOOKS
  apply_test_hooks(config, argc, argv);
#endif
  // The whole argument vector, the program's name first: a relaunch passes
  // it again as it came.
  platform::WebviewHost host(std::move(config), std::vector<std::string>(argv, argv + argc));
  return run_application(host, context, settings, data_root);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  launcher::become_supervisor_if_asked(argc, argv);
  // A supervisor that ended early must cost the write to its input an EPIPE,
  // never the whole launcher.
  launcher::fs::ignore_sigpipe();
  launcher::end_process(launcher::run(argc, argv));
}
