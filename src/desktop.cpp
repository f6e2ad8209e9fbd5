#include "src/desktop.hpp"

#include <utility>

namespace launcher {

void RouterDispatcher::dispatch(std::string_view name, const json::Value& args, Reply reply) {
  if (!router_) {
    // The host serves no command before setup; this is only a guard.
    reply(CommandReply{CommandReply::Kind::rejection, "the application is not ready"});
    return;
  }
  router_->dispatch(name, args, Responder(std::move(reply)));
}

int run_application(WindowHost& host, const AppContext& context, const BuildSettings& settings,
                    const std::filesystem::path& data_root, SetupOptions options) {
  std::unique_ptr<Application> app;
  RouterDispatcher dispatcher;

  WindowHostHooks hooks;
  hooks.dispatcher = &dispatcher;
  hooks.setup = [&](AppHandle& handle) -> Result<void> {
    auto made = set_up_application(handle, data_root, context, settings, std::move(options));
    if (!made) return fail(made.error());
    app = std::move(*made);
    dispatcher.attach(&app->router());
    return {};
  };
  hooks.close_requested = [&] {
    if (app) app->shutdown().window_close_requested();
  };
  // Before the state exists nothing runs that a drain would have to wait
  // for: the exit goes through at once.
  hooks.exit_requested = [&] { return !app || app->shutdown().exit_requested(); };
  hooks.second_instance = [&] { second_instance_started(host.handle()); };

  int status = host.run(std::move(hooks));
  dispatcher.attach(nullptr);
  app.reset();
  return status;
}

}  // namespace launcher
