// The window of the catalog_query bridge benchmark: the application's own
// setup on the data folder given, behind the real window host, which shows
// the quiet fixture front end (it sends nothing by itself) and lets
// WebKitWebDriver drive it. Test builds only.
//
//   catalog_query_bridge_host --automation --data=<folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/security_policy.hpp"
#include "platform/tools/fixture_assets.hpp"
#include "platform/webview_host.hpp"
#include "src/app_context.hpp"
#include "src/desktop.hpp"
#include "src/startup.hpp"

namespace launcher {
namespace {

int run(const std::vector<std::string>& arguments) {
  std::filesystem::path data;
  bool automation = false;
  for (const std::string& argument : arguments) {
    if (argument.rfind("--data=", 0) == 0) data = argument.substr(7);
    if (argument == "--automation") automation = true;
  }
  if (data.empty()) {
    std::fprintf(stderr, "usage: catalog_query_bridge_host --automation --data=<folder>\n");
    return 2;
  }
  ContextSource source;
  const AppContext context = application_context_or_exit(source);
  BuildSettings settings = build_settings();
  // Nothing here reaches the catalog server; the library is the one given.
  settings.catalog_base_url = "http://127.0.0.1:9";

  platform::WebviewHostConfig config;
  config.application_id = context.identifier + ".bridgebench";
  config.assets = &fixture_assets::asset_table();
  config.policy = std::string(kReleasePolicy);
  config.data_directory = data;
  config.automation = automation;
  platform::WebviewHost host(std::move(config), arguments);
  return run_application(host, context, settings, data);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  launcher::end_process(launcher::run(std::vector<std::string>(argv, argv + argc)));
}
