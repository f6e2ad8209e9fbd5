/*
 * Implements LineReader, which keeps unread bytes of a pipe in buffer_[start_, end_). fill
 * replaces an empty buffer with one read, first waiting with poll when a deadline is given.
 * read_available compacts the buffer and appends for callers that poll themselves. read_line and
 * read_byte take from the front and refill only when the buffer is empty, so bytes read ahead for
 * one call serve the next.
 */
#include "sessions/line_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "support/fs.hpp"

namespace launcher {
namespace {

// Milliseconds to hand poll(2): rounded up, so a wait never ends just before
// the deadline and spins.
int poll_timeout(rt::Deadline deadline) {
  const auto left = deadline - rt::Clock::now();
  // A deadline already passed gives 0, so poll only checks readiness once.
  if (left <= rt::Clock::duration::zero()) return 0;
  // Rounding up turns 1.2 ms left into 2 ms, and any fraction of a millisecond into 1 instead of
  // 0.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(millis, std::numeric_limits<int>::max()));
}

// True once the descriptor has something to read (or has reached its end).
IoResult<bool> readable_before(int fd, rt::Deadline deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      // A timeout counts only once the clock shows the deadline passed, since a timeout clamped to
      // INT_MAX can end first.
      if (rt::Clock::now() >= deadline) return false;
      continue;
    }
    // EINTR loops with a recomputed timeout; any other error is returned.
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno());
  }
}

}  // namespace

LineReader::LineReader(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

IoResult<std::optional<bool>> LineReader::fill(const std::optional<rt::Deadline>& deadline) {
  if (deadline) {
    auto readable = readable_before(fd_, *deadline);
    if (!readable) return tl::make_unexpected(readable.error());
    // Returns an empty optional for the deadline and leaves start_ and end_ untouched.
    if (!*readable) return std::optional<bool>{};
  }
  auto count = fs::read_some(fd_, std::as_writable_bytes(std::span(buffer_)));
  if (!count) return tl::make_unexpected(count.error());
  start_ = 0;
  end_ = *count;
  // A zero-byte read means end of input and gives false, leaving the buffer empty.
  return std::optional<bool>(*count > 0);
}

IoResult<std::optional<std::string>> LineReader::read_line(std::size_t limit,
                                                           std::optional<rt::Deadline> deadline) {
  std::string line;
  // With a limit of 0 the loop never runs, and an empty string returns without reading.
  while (line.size() < limit) {
    if (!has_buffered()) {
      auto filled = fill(deadline);
      if (!filled) return tl::make_unexpected(filled.error());
      if (!*filled) return std::optional<std::string>{};
      // End of input ends the line early. What was gathered is returned, which is empty if nothing
      // was.
      if (!**filled) break;
    }
    // The search stops at the limit, so a line feed past it waits for the next call. With limit 5
    // and "abcdefg\n" buffered, the result is "abcde".
    const std::size_t wanted = std::min(end_ - start_, limit - line.size());
    const char* begin = buffer_.data() + start_;
    const void* feed = std::memchr(begin, '\n', wanted);
    const std::size_t taken =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1 : wanted;
    line.append(begin, taken);
    start_ += taken;
    if (feed != nullptr) break;
  }
  return std::optional<std::string>(std::move(line));
}

bool LineReader::has_line() const {
  return has_buffered() && std::memchr(buffer_.data() + start_, '\n', end_ - start_) != nullptr;
}

bool LineReader::is_full() const {
  // A full buffer whose data starts midway is not full: read_available can still compact it.
  return start_ == 0 && end_ == buffer_.size() && !has_line();
}

IoResult<std::size_t> LineReader::read_available() {
  if (start_ > 0) {
    // Moves the unread bytes to the front so the free room after end_ is as large as it can be.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buffer_.size()) return std::size_t{0};
  auto count = fs::read_some(fd_, std::as_writable_bytes(std::span(buffer_).subspan(end_)));
  if (!count) return tl::make_unexpected(count.error());
  end_ += *count;
  return *count;
}

IoResult<std::optional<std::uint8_t>> LineReader::read_byte() {
  if (!has_buffered()) {
    auto filled = fill(std::nullopt);
    if (!filled) return tl::make_unexpected(filled.error());
    // fill without a deadline always gives a value, so only its bool is tested here.
    if (!**filled) return std::optional<std::uint8_t>{};
  }
  // The post-increment hands out the front byte and consumes it.
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(buffer_[start_++]));
}

}  // namespace launcher
