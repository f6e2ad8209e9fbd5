// Everything the commands need of subsystems that are not part of the
// application yet, in one place: the bodies that answer FEATURE_NOT_AVAILABLE,
// the update manager that knows no update channel, the list of running
// sessions and the shutdown request. Each goes away as its subsystem lands.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/session.hpp"
#include "src/command_call.hpp"
#include "support/error.hpp"
#include "update/update_service.hpp"

namespace launcher {

struct AppState;
class AppHandle;

// FEATURE_NOT_AVAILABLE
LauncherError feature_not_available();

// The body of every command whose subsystem is not built yet: the download
// queue commands, game state, preparation, launch and uninstall, the session
// and emulator commands. It answers FEATURE_NOT_AVAILABLE and does nothing.
Result<json::Value> pending_command(CommandCall& call);

// The running sessions beside the download queue. Without a session manager
// no session can run, so the list is empty.
std::vector<Session> running_sessions(AppState& app);

// What `app_close` asks for. The shutdown routine with its drain is not built
// yet: the request is taken and nothing closes.
void request_shutdown(AppState& app, AppHandle& handle);

// The installation of a verified update after the closing flag was claimed:
// the drain and the bundle replacement are not built yet, so it fails with
// FEATURE_NOT_AVAILABLE before anything is touched.
Result<void> install_verified_update(AppState& app, AppHandle& handle,
                                     std::unique_ptr<VerifiedUpdate> update);

// The running application's version (the project version of the build).
std::string application_version();

// The update manager of a build without an update channel, answering as the
// real one does when none is built in: `configured` false, a check fails with
// UPDATE_NOT_CONFIGURED, a download with UPDATE_NOT_AVAILABLE, an
// installation with UPDATE_NOT_READY, and a cancel settles back to `idle`.
class NoChannelUpdates final : public UpdateService {
 public:
  explicit NoChannelUpdates(std::string current_version = application_version());

  UpdateState state() const override;
  Result<UpdateState> check() override;
  Result<UpdateState> download() override;
  UpdateState cancel() override;
  Result<std::unique_ptr<VerifiedUpdate>> begin_install(const std::function<bool()>& claim_closing) override;
  void installation_failed(LauncherError error) override;

 private:
  // Publishes `error` with phase `failed` and returns it.
  tl::unexpected<LauncherError> fail(LauncherError error);
  template <class Change>
  void publish(Change&& change);

  mutable std::mutex published_mutex_;
  UpdateState published_;
  // The one permit of the update work: check, download and the start of an
  // installation try it, a cancel waits for it.
  std::mutex work_;
};

}  // namespace launcher
