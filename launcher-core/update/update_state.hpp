// What the user interface reads of the self-update: one record, published by
// the update manager and polled through the update commands.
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

enum class UpdatePhase : std::uint8_t {
  idle = 0,             // nothing offered
  checking = 1,         // a check runs
  available = 2,        // a newer release is offered
  downloading = 3,      // the package transfer runs
  verifying = 4,        // the transfer ended; the signature is being checked
  ready = 5,            // a verified package is held; installation is possible
  installing = 6,       // running work is stopped and the install folder replaced
  failed = 7,           // the last check or download failed, or the channel is broken
  restartRequired = 8,  // installation failed after it began; only closing remains
};

template <>
struct EnumText<UpdatePhase> {
  static constexpr std::array<std::string_view, 9> names = {
      "idle",  "checking",   "available", "downloading",     "verifying",
      "ready", "installing", "failed",    "restartRequired",
  };
};

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;

  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

struct UpdateState {
  std::string current_version;
  bool configured = false;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateRelease> release;
  std::uint64_t downloaded_bytes = 0;
  // The length the update server announced; none when it announced none.
  std::optional<std::uint64_t> total_bytes;
  // What the phase failed or restartRequired reports.
  std::optional<LauncherError> error;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// {"version", "notes"}.
json::Value update_release_to_json(const UpdateRelease& release);
// The keys in field order: currentVersion, configured, phase, release,
// downloadedBytes, totalBytes, error.
json::Value update_state_to_json(const UpdateState& state);

}  // namespace launcher
