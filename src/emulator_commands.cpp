#include "src/emulator_commands.hpp"

#include "src/app_state.hpp"

namespace launcher {

void emulator_package_cancel(AppState& app) {
  app.package_control.send(DownloadControl::cancel);
}

}  // namespace launcher
