// The setup of the running application: every long-lived object of the
// native side, created in a fixed order once the event loop is ready, and
// kept together until the process ends. The desktop host and the command
// harness run the same setup.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/credential_store.hpp"
#include "host/app_handle.hpp"
#include "records/host_target.hpp"
#include "sessions/session_manager.hpp"
#include "src/app_context.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/event_forwarding.hpp"
#include "src/shutdown.hpp"
#include "support/error.hpp"

namespace launcher {

// What the build fixes besides the context.
struct BuildSettings {
  // The catalog server's base address.
  std::string catalog_base_url;
  UpdateChannelSettings update_channel;
  HostTarget host_target = HostTarget::unsupported;
  // A development build: it talks to the development catalog server on this
  // machine, and its page may show that server's images.
  bool development = false;
};

// The values of this build (CMake cache).
BuildSettings build_settings();

// The first call of a process entry whose executable also serves as the
// session supervisor (the application, the command harness): a process
// started as one runs its session with this platform's running applications
// and ends here, before anything of the application (threads, GTK, the
// library) is set up; any other process returns at once.
void become_supervisor_if_asked(int argc, char** argv);

// The last call of a process entry that set the application up (the
// application, the command harness): ends the process with `status`. An
// installation a failed download manager let go may still be running, and
// must not meet the static destructors: then the process ends at once, its
// standard streams flushed, and the next start settles what the installation
// leaves as it does after a kill.
[[noreturn]] void end_process(int status);

// Where setup reaches outside the data root; the defaults are the
// application's (the user's Secret Service, the running executable as the
// session supervisor, the emulator subsystem's launch commands).
struct SetupOptions {
  std::shared_ptr<CredentialStore> credentials;
  std::optional<std::filesystem::path> session_supervisor;
  SessionManagerOptions sessions;
  // The update clients' limits and extra trust (a test channel's own CA).
  UpdateManagerOptions update_options;
};

// Everything setup made, torn down in reverse order: the router first (its
// running commands are joined), then the shutdown task, then the state.
class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  AppState& state() { return *state_; }
  CommandRouter& router() { return *router_; }
  Shutdown& shutdown() { return *shutdown_; }

 private:
  friend Result<std::unique_ptr<Application>> set_up_application(AppHandle&, const std::filesystem::path&,
                                                                 const AppContext&, const BuildSettings&,
                                                                 SetupOptions);
  Application() = default;

  // Joined last: each ends once its manager, owned by the state, is gone.
  std::vector<EventForwarder> forwarders_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<DrainTargets> drain_targets_;
  std::unique_ptr<Shutdown> shutdown_;
  std::unique_ptr<CommandRouter> router_;
};

// The setup hook: the data root is the platform's per-application data
// folder (only its path; the constructors create what they need). Any failed
// step ends setup with that step's error, and whatever was made before it
// is released (threads joined) before this returns.
Result<std::unique_ptr<Application>> set_up_application(AppHandle& handle,
                                                        const std::filesystem::path& data_root,
                                                        const AppContext& context,
                                                        const BuildSettings& settings,
                                                        SetupOptions options = {});

}  // namespace launcher
