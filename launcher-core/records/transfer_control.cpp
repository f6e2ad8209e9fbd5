/*
 * Holds the out-of-line parts of the transfer vocabulary: the error for a stopping control value,
 * the system free-space probe, and the JSON form of download events. Each event becomes an object
 * whose "type" tag names the variant, with that variant's fields beside it.
 */
#include "records/transfer_control.hpp"

#include "support/error_json.hpp"
#include "support/fs.hpp"

namespace launcher {

// Every value other than cancel maps to the paused error, run included. This is how interruptible
// reports a write of run that ended the work.
LauncherError stopped(DownloadControl control) {
  if (control == DownloadControl::cancel)
    return LauncherError::make("DOWNLOAD_CANCELED", "Download cancelado.");
  return LauncherError::make("DOWNLOAD_PAUSED", "Download pausado. O progresso foi preservado.");
}

IoResult<std::uint64_t> SystemDiskSpace::available(const std::filesystem::path& path) const {
  return fs::available_bytes(path);
}

json::Value DownloadEvent::to_json() const {
  json::Value out = json::Value::object();
  std::visit(
      [&out](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, ManagerError>) {
          out["type"] = "managerError";
          out["error"] = error_to_json(variant.error);
        } else if constexpr (std::is_same_v<V, Progress>) {
          out["type"] = "progress";
          out["job"] = variant.job.to_json();
        } else if constexpr (std::is_same_v<V, StateChanged>) {
          out["type"] = "stateChanged";
          out["job"] = variant.job.to_json();
        } else {
          out["type"] = "restarted";
          out["jobId"] = variant.job_id;
          out["artifactId"] = variant.artifact_id;
          out["reason"] = variant.reason;
        }
      },
      value);
  return out;
}

}  // namespace launcher
