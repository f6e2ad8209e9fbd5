// The desktop application in a window host: the setup hook, the router behind
// the host's command dispatcher, and the window-close, exit-request and
// second-instance hooks of the shutdown.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "host/command_dispatcher.hpp"
#include "host/window_host.hpp"
#include "src/app_context.hpp"
#include "src/startup.hpp"

namespace launcher {

// Hands the host's invocations to the router once setup has made it.
class RouterDispatcher final : public CommandDispatcher {
 public:
  void attach(CommandRouter* router) { router_ = router; }
  void dispatch(std::string_view name, const json::Value& args, Reply reply) override;

 private:
  CommandRouter* router_ = nullptr;
};

// Runs the application's event loop in `host` and returns the status the
// process should end with. The host reports a failed setup (its display text
// on standard error, status 1).
int run_application(WindowHost& host, const AppContext& context, const BuildSettings& settings,
                    const std::filesystem::path& data_root, SetupOptions options = {});

}  // namespace launcher
