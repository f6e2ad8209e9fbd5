// The emulator's output, kept for the user: stdout.log and stderr.log in the
// session's folder logs/sessions/<id> under the data directory. Each file
// keeps the first 4 MiB of its stream and a marker line when the stream went
// on; the rest is read and dropped, so the emulator never blocks on a full
// pipe. Nothing in the launcher reads these files back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/poll_signal.hpp"

namespace launcher {

inline constexpr std::uint64_t kSessionLogLimit = 4'194'304;
inline constexpr std::string_view kLogLimitMarker = "\n[Launcher: log limitado a 4 MiB]\n";
inline constexpr std::string_view kLogOpenMarker =
    "\n[Launcher: captura encerrada com canais ainda abertos]\n";

LauncherError session_log_open();  // SESSION_LOG_OPEN

struct SessionLogs {
  std::filesystem::path folder;
  fs::UniqueFd stdout_log;
  fs::UniqueFd stderr_log;
};

// Creates the session's log folder where it is missing (links refused:
// UNSAFE_MANAGED_PATH) and both files in it, new, mode 0600. The first
// failure is returned; a file created before it stays on disk, empty. A
// session id that is not a UUID is refused as a broken conversation.
Result<SessionLogs> open_session_logs(const std::filesystem::path& data_root, std::string_view session_id);

// Copies one stream of the emulator into its log file until the pipe ends.
// Once `stop` is raised (the emulator has ended), the copy may run on for
// `drain` at most; a pipe still open then (a process the emulator started
// holds it) is abandoned: the open-channel marker is appended and the result
// is SESSION_LOG_OPEN. The file is flushed to disk before returning, except
// after a read or write failure (FILESYSTEM_ERROR), which returns at once and
// keeps what was written. Both descriptors are closed on return.
Result<void> copy_log(fs::UniqueFd pipe, fs::UniqueFd log_file, PollSignalReceiver stop,
                      std::chrono::milliseconds drain);

// copy_log on a thread of its own, one per stream.
class LogCapture {
 public:
  // Fails only when no thread can be started; nothing is copied then.
  static IoResult<LogCapture> start(fs::UniqueFd pipe, fs::UniqueFd log_file, PollSignalReceiver stop,
                                    std::chrono::milliseconds drain);

  LogCapture(LogCapture&&) noexcept = default;
  LogCapture& operator=(LogCapture&&) = delete;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Joins: raise the stop (or drop its sender) first, or this waits for the
  // pipe to end.
  ~LogCapture();

  // Waits for the capture to end and returns its result; a capture that ended
  // abnormally counts as a broken session (SESSION_SUPERVISOR).
  Result<void> join();

 private:
  LogCapture(std::thread thread, std::shared_ptr<std::optional<Result<void>>> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}

  std::thread thread_;
  std::shared_ptr<std::optional<Result<void>>> result_;
};

}  // namespace launcher
