// The executable's two roles: a session supervisor when started as one (this
// must be decided before anything of GTK or GLib runs), otherwise the desktop
// application.
#include <string>
#include <vector>

#include "platform/webview_host.hpp"
#include "src/app_context.hpp"
#include "src/desktop.hpp"
#include "src/pending/pending_features.hpp"
#include "src/startup.hpp"
#include "src/ui_assets.hpp"

namespace launcher {
namespace {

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
  platform::WebviewHost host(std::move(config), std::vector<std::string>(argv + 1, argv + argc));
  return run_application(host, context, settings, data_root);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  launcher::pending::run_session_supervisor_if_requested(argc, argv);
  return launcher::run(argc, argv);
}
