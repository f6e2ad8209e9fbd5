// The one place that stands in for what the application does not have yet:
// the shutdown's fallbacks for a state that no setup completed. A stand-in
// that would have to do work answers FEATURE_NOT_AVAILABLE and changes
// nothing; none pretends to succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "records/transfer_control.hpp"
#include "sessions/session.hpp"
#include "store/store.hpp"
#include "support/error.hpp"

namespace launcher {

struct AppState;
class AppHandle;

// FEATURE_NOT_AVAILABLE
LauncherError feature_not_available();

namespace pending {

// ---- Shutdown ----
// What `app_close` asks for. The shutdown with its drain is not built yet:
// the request is taken and nothing closes, unless a drain already finished
// (an update installation that failed), when the process ends at once.
void request_shutdown(AppState& app, AppHandle& handle);

}  // namespace pending

// The running application's version (the project version of the build).
std::string application_version();

}  // namespace launcher
