// What the self-update publishes for the page to poll: the phase of the
// update work, the release on offer, the transfer's progress and the error
// of the last failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/enum_text.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// The numbers 0 to 8 are the phases' order.
enum class UpdatePhase : std::uint8_t {
  idle = 0,
  checking = 1,
  available = 2,
  downloading = 3,
  verifying = 4,
  ready = 5,
  installing = 6,
  failed = 7,
  restart_required = 8,
};

template <>
struct EnumText<UpdatePhase> {
  static constexpr std::array<std::string_view, 9> names = {"idle",        "checking",  "available",
                                                            "downloading", "verifying", "ready",
                                                            "installing",  "failed",    "restartRequired"};
};

// The release the last successful check offered.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;

  // {"version","notes"}
  json::Value to_json() const;
  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

struct UpdateState {
  std::string current_version;
  // A valid update channel is built in.
  bool configured = false;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateRelease> release;
  std::uint64_t downloaded_bytes = 0;
  // As the update server announced it; absent when it announced none.
  std::optional<std::uint64_t> total_bytes;
  // Set in `failed` and `restartRequired`.
  std::optional<LauncherError> error;

  // {"currentVersion","configured","phase","release","downloadedBytes",
  // "totalBytes","error"}, null for what is absent.
  json::Value to_json() const;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

LauncherError update_busy();            // UPDATE_BUSY
LauncherError update_not_configured();  // UPDATE_NOT_CONFIGURED
LauncherError update_not_available();   // UPDATE_NOT_AVAILABLE
LauncherError update_not_ready();       // UPDATE_NOT_READY

}  // namespace launcher
