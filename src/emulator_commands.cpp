#include "src/emulator_commands.hpp"

#include "src/app_state.hpp"
#include "src/pending/pending_features.hpp"

namespace launcher {

void emulator_package_cancel(AppState& app) {
  app.package_control.send(DownloadControl::cancel);
}

Result<std::string> system_file_import(AppState&, const OperationGuard&, std::string profile_id,
                                       std::string source) {
  return AppState::local([profile_id = std::move(profile_id), source = std::move(source)] {
    return pending::import_system_file(profile_id, source);
  });
}

}  // namespace launcher
