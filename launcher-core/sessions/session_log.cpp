#include "sessions/session_log.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <string>
#include <system_error>

#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "sessions/session_protocol.hpp"
#include "support/runtime_blocking.hpp"
#include "support/runtime_wait.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

constexpr std::size_t kCopyBuffer = 8 * 1024;
constexpr std::size_t kSpliceChunk = 1024 * 1024;

// Where the copy stands; the pipe is read without blocking and poll(2) waits
// for it and for the stop signal together.
class Capture {
 public:
  Capture(int pipe, int file, const PollSignalReceiver& stop, std::chrono::milliseconds drain)
      : pipe_(pipe), file_(file), stop_(stop), drain_(drain) {}

  // Success once the pipe ended; abandoned() tells whether it was given up
  // instead.
  Result<void> run() {
    std::array<std::byte, kCopyBuffer> buffer;
    for (;;) {
      note_stop();
      if (drain_over()) {
        abandoned_ = true;
        return {};
      }
      const std::size_t wanted =
          discarding_ ? buffer.size() : std::min<std::uint64_t>(buffer.size(), kSessionLogLimit - copied_);
      const ssize_t count = discard_by_splice() ? splice_away() : ::read(pipe_, buffer.data(), wanted);
      if (count < 0 && errno == EINVAL && discard_by_splice()) {
        sink_.reset();  // this pipe cannot be spliced: read and drop instead
        continue;
      }
      if (count > 0) {
        TRY(keep(std::span(buffer.data(), static_cast<std::size_t>(count))));
        continue;
      }
      if (count == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(errors::filesystem());
      TRY(wait_for_data());
    }
  }

  bool abandoned() const { return abandoned_; }

 private:
  Result<void> keep(std::span<const std::byte> bytes) {
    if (discarding_) return {};
    if (!fs::write_all(file_, bytes)) return fail(errors::filesystem());
    copied_ += bytes.size();
    if (copied_ == kSessionLogLimit) {
      if (!fs::write_all(file_, kLogLimitMarker)) return fail(errors::filesystem());
      discarding_ = true;
      // Nothing but the pipe's end matters from here on. Splicing the rest
      // into /dev/null drops it inside the kernel, so a chatty emulator
      // costs no copying at all; without /dev/null it is read and dropped.
      if (auto sink = fs::open_at(AT_FDCWD, "/dev/null", O_WRONLY)) sink_ = std::move(*sink);
    }
    return {};
  }

  bool discard_by_splice() const { return discarding_ && sink_; }

  ssize_t splice_away() {
    return ::splice(pipe_, nullptr, sink_.get(), nullptr, kSpliceChunk, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
  }

  // The drain time starts when the capture first learns of the stop. A time
  // too far ahead to represent means no limit.
  void note_stop() {
    if (stopped_ || !stop_.raised()) return;
    stopped_ = true;
    const rt::Deadline now = rt::Clock::now();
    if (drain_ < std::chrono::duration_cast<std::chrono::milliseconds>(rt::Deadline::max() - now))
      drain_until_ = now + drain_;
  }

  bool drain_over() const { return drain_until_ && rt::Clock::now() >= *drain_until_; }

  Result<void> wait_for_data() {
    std::array<pollfd, 2> entries{{{pipe_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
    // Once stopped, only the pipe and the drain time matter.
    const nfds_t count = stopped_ ? 1 : 2;
    int timeout = -1;
    if (drain_until_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*drain_until_ - rt::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
    }
    if (::poll(entries.data(), count, timeout) < 0 && errno != EINTR) return fail(errors::filesystem());
    return {};
  }

  int pipe_;
  int file_;
  const PollSignalReceiver& stop_;
  std::chrono::milliseconds drain_;
  std::uint64_t copied_ = 0;
  bool discarding_ = false;
  fs::UniqueFd sink_;
  bool stopped_ = false;
  std::optional<rt::Deadline> drain_until_;
  bool abandoned_ = false;
};

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errors::filesystem());
  return {};
}

}  // namespace

LauncherError session_log_open() {
  return LauncherError::make(
      "SESSION_LOG_OPEN",
      "A sessão terminou, mas os canais de log permaneceram abertos. A captura foi encerrada "
      "após 1 segundo.");
}

Result<SessionLogs> open_session_logs(const std::filesystem::path& data_root, std::string_view session_id) {
  if (!uuid::parse(session_id)) return fail(supervisor::protocol_error());
  SessionLogs logs;
  const ManagedDirectory folder = TRY(managed_directory(data_root, session_logs_folder(session_id)));
  logs.folder = folder.path;
  logs.stdout_log = TRY(create_regular(folder, kStdoutLogFile));
  logs.stderr_log = TRY(create_regular(folder, kStderrLogFile));
  return logs;
}

Result<void> copy_log(fs::UniqueFd pipe, fs::UniqueFd log_file, PollSignalReceiver stop,
                      std::chrono::milliseconds drain) {
  TRY(set_nonblocking(pipe.get()));
  Capture capture(pipe.get(), log_file.get(), stop, drain);
  TRY(capture.run());
  // Closing our end is what lets a writer still holding the pipe see EPIPE.
  pipe.reset();
  if (capture.abandoned() && !fs::write_all(log_file.get(), kLogOpenMarker))
    return fail(errors::filesystem());
  if (!fs::full_sync(log_file.get())) return fail(errors::filesystem());
  if (capture.abandoned()) return fail(session_log_open());
  return {};
}

IoResult<LogCapture> LogCapture::start(fs::UniqueFd pipe, fs::UniqueFd log_file, PollSignalReceiver stop,
                                       std::chrono::milliseconds drain) {
  auto result = std::make_shared<std::optional<Result<void>>>();
  try {
    std::thread thread([result, pipe = std::move(pipe), log_file = std::move(log_file),
                        stop = std::move(stop), drain]() mutable {
      *result = rt::run_blocking(
          [&] { return copy_log(std::move(pipe), std::move(log_file), std::move(stop), drain); },
          supervisor::protocol_error());
    });
    return LogCapture(std::move(thread), std::move(result));
  } catch (const std::system_error& error) {
    return tl::make_unexpected(IoError::from_errno(error.code().value()));
  }
}

LogCapture::~LogCapture() {
  if (thread_.joinable()) thread_.join();
}

Result<void> LogCapture::join() {
  if (thread_.joinable()) thread_.join();
  if (!result_ || !*result_) return fail(supervisor::protocol_error());
  return **result_;
}

}  // namespace launcher
