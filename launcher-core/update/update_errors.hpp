// The errors of the self-update, each code with its message once. Every one
// that leaves the update manager begins with "UPDATE_" (APP_CLOSING, the one
// other, is the application's own); the updater library's English texts never
// reach the user.
#pragma once

#include <string_view>

#include "support/error.hpp"

namespace launcher::update_errors {

LauncherError busy();                 // UPDATE_BUSY
LauncherError configuration();        // UPDATE_CONFIGURATION
LauncherError not_configured();       // UPDATE_NOT_CONFIGURED
LauncherError check_failed();         // UPDATE_CHECK_FAILED
LauncherError response_too_large();   // UPDATE_RESPONSE_TOO_LARGE
LauncherError url_invalid();          // UPDATE_URL_INVALID
LauncherError canceled();             // UPDATE_CANCELED
LauncherError not_available();        // UPDATE_NOT_AVAILABLE
LauncherError download_failed();      // UPDATE_DOWNLOAD_FAILED
LauncherError verification_failed();  // UPDATE_VERIFICATION_FAILED
LauncherError not_ready();            // UPDATE_NOT_READY
LauncherError install_failed();       // UPDATE_INSTALL_FAILED
// UPDATE_SHUTDOWN_FAILED, its message ending with the drain's message.
LauncherError shutdown_failed(std::string_view drain_message);

}  // namespace launcher::update_errors
