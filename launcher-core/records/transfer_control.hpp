// What every long transfer shares with the subsystems around it: the control
// value that pauses or cancels it, the free-space probe, and the download
// events. Downloads and the extractor both speak it, so it lives here rather
// than beside the HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <type_traits>
#include <variant>

#include "records/install_model.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

enum class DownloadControl : std::uint8_t { run = 0, pause = 1, cancel = 2 };

using ControlSender = rt::WatchSender<DownloadControl>;
using ControlReceiver = rt::WatchReceiver<DownloadControl>;

// The error that ends work stopped through its control: DOWNLOAD_CANCELED for
// a cancel, DOWNLOAD_PAUSED otherwise.
LauncherError stopped(DownloadControl control);

// Runs `operation(stop_token)` unless the control already says stop, and
// requests the token's stop as soon as the control is written again or its
// sender is gone. The control is looked at again when the operation returns,
// so a pause or cancel wins over data that arrived at the same moment; a
// change that writes Run also ends the work, as a pause.
template <class F>
auto interruptible(ControlReceiver& control, F&& operation) -> std::invoke_result_t<F, std::stop_token>;

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // Bytes free for the caller on the volume holding `path`.
  virtual IoResult<std::uint64_t> available(const std::filesystem::path& path) const = 0;
};

class SystemDiskSpace final : public DiskSpace {
 public:
  IoResult<std::uint64_t> available(const std::filesystem::path& path) const override;
};

struct DownloadEvent {
  struct ManagerError {
    LauncherError error;
  };
  struct Progress {
    DownloadJob job;
  };
  struct StateChanged {
    DownloadJob job;
  };
  struct Restarted {
    std::string job_id;
    std::string artifact_id;
    std::string reason;
  };
  std::variant<ManagerError, Progress, StateChanged, Restarted> value;

  json::Value to_json() const;
};

inline constexpr std::size_t kDownloadEventCapacity = 512;
using DownloadEvents = rt::BroadcastSender<DownloadEvent>;

// ---------------------------------------------------------------------------

template <class F>
auto interruptible(ControlReceiver& control, F&& operation) -> std::invoke_result_t<F, std::stop_token> {
  const DownloadControl current = control.get_and_mark_seen();
  if (current != DownloadControl::run) return fail(stopped(current));
  std::stop_source stop;
  // Registered before the last look at the value, so no change is missed.
  rt::WakeHook hook = control.on_change([&stop] { stop.request_stop(); });
  if (control.has_changed() || control.is_closed()) return fail(stopped(control.get()));
  auto output = std::forward<F>(operation)(stop.get_token());
  hook.reset();
  if (control.has_changed() || control.is_closed()) return fail(stopped(control.get()));
  return output;
}

}  // namespace launcher
