#include "src/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "emulators/emulator_manager.hpp"
#include "emulators/package_install.hpp"
#include "platform/linux_running_applications.hpp"
#include "platform/secret_service_store.hpp"
#include "records/data_layout.hpp"
#include "sessions/session_supervisor.hpp"
#include "src/event_forwarding.hpp"
#include "src/update_commands.hpp"
#include "store/store.hpp"
#include "support/runtime_workers.hpp"

namespace launcher {

BuildSettings build_settings() {
  BuildSettings settings;
  settings.catalog_base_url = LAUNCHER_CATALOG_BASE_URL;
  settings.update_channel.endpoint = LAUNCHER_UPDATE_ENDPOINT;
  settings.update_channel.public_key = LAUNCHER_UPDATE_PUBLIC_KEY;
  settings.host_target = build_host_target();
  settings.development = LAUNCHER_DEVELOPMENT_BUILD;
  return settings;
}

void become_supervisor_if_asked(int argc, char** argv) {
  platform::LinuxRunningApplications applications;
  SupervisorSettings settings;
  settings.applications = &applications;
  run_session_supervisor_if_requested(argc, argv, settings);
}

void end_process(int status) {
  if (rt::detached_workers_running() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  std::exit(status);
}

namespace {

Result<SessionManager> start_sessions(const EmulatorManager& emulators,
                                      std::optional<std::filesystem::path> supervisor,
                                      SessionManagerOptions options) {
  if (supervisor)
    return SessionManager::start_with_supervisor(emulators, std::move(*supervisor), std::move(options));
  return SessionManager::start(emulators, std::move(options));
}

}  // namespace

Application::~Application() {
  // Commands still running may ask for a shutdown: the router goes first.
  router_.reset();
  shutdown_.reset();
  drain_targets_.reset();
  state_.reset();
}

Result<std::unique_ptr<Application>> set_up_application(AppHandle& handle,
                                                        const std::filesystem::path& data_root,
                                                        const AppContext& context,
                                                        const BuildSettings& settings, SetupOptions options) {
  auto credentials = options.credentials
                         ? std::move(options.credentials)
                         : std::shared_ptr<CredentialStore>(std::make_shared<platform::NativeVault>());
  auto access = TRY(AccessManager::create(settings.catalog_base_url, std::move(credentials)));
  auto store = TRY(CatalogStore::open(data_root / kDatabaseFile));
  auto downloads = TRY(DownloadManager::create(store, data_root));
  auto emulators = TRY(EmulatorManager::create(store.path(), data_root, settings.host_target));
  // Takes the session lock: a second launcher on the same data stops here.
  auto sessions =
      TRY(start_sessions(emulators, std::move(options.session_supervisor), std::move(options.sessions)));
  // Only once the session lock is held: no other launcher of this data root
  // can be staging now, and nothing of this one stages before the router.
  TRY(remove_staging_leftovers(data_root));

  std::unique_ptr<Application> app(new Application());
  // Subscribed before the start, so the page sees the jobs that the start
  // pauses and everything the first scheduling does.
  app->forwarders_.push_back(
      forward_events(handle, downloads->subscribe(), std::string(kDownloadProgressEvent)));
  app->forwarders_.push_back(forward_events(handle, sessions.subscribe(), std::string(kSessionChangedEvent)));
  TRY(downloads->start());
  app->state_ = std::make_unique<AppState>(
      std::move(store), std::move(access), data_root, std::move(downloads), std::move(sessions),
      application_update_manager(context.plugins, context.version, &handle,
                                 std::move(options.update_options)),
      std::move(emulators));
  app->drain_targets_ = application_drain_targets(*app->state_);
  // An update installation drains exactly as the shutdown does.
  app->state_->drain_operations = [state = app->state_.get(), targets = app->drain_targets_.get()] {
    return drain_operations(*state, *targets);
  };
  app->shutdown_ = std::make_unique<Shutdown>(*app->state_, handle, *app->drain_targets_);
  app->state_->request_shutdown = [shutdown = app->shutdown_.get()] { shutdown->shutdown(); };
  app->router_ = std::make_unique<CommandRouter>(*app->state_, handle);
  return app;
}

}  // namespace launcher
