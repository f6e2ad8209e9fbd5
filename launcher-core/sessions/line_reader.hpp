// A buffered reader over one end of a pipe, created once per stream and used
// for every read of a conversation, so bytes that arrive early (a stop byte
// right behind a request line) wait in the buffer instead of being lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/runtime_wait.hpp"

namespace launcher {

class LineReader {
 public:
  // Does not own `fd`; the caller keeps it open while the reader is used.
  explicit LineReader(int fd, std::size_t buffer_size = 8192);

  // The bytes up to and including the first line feed, but never more than
  // `limit` bytes in all: empty at end of input; without a final line feed
  // when the stream ended inside the line or the limit came first. Nothing
  // when `deadline` passed before the line was complete; bytes already taken
  // for it are then lost, as the conversation ends there. Bytes that are
  // already buffered win over a deadline that has passed.
  IoResult<std::optional<std::string>> read_line(std::size_t limit,
                                                 std::optional<rt::Deadline> deadline = {});

  // One byte, or nothing at end of input.
  IoResult<std::optional<std::uint8_t>> read_byte();

  // True while bytes wait in the buffer; a caller that polls the descriptor
  // itself must take those first.
  bool has_buffered() const { return start_ < end_; }
  // True when a whole line (up to a line feed) waits in the buffer, so a
  // read_line would not touch the descriptor.
  bool has_line() const;
  // True when the buffer holds no line feed and has no room left: only a
  // read_line can make progress then.
  bool is_full() const;
  // One read of whatever the descriptor has, kept behind the bytes already
  // buffered; nothing is ever dropped. For a caller that polls the
  // descriptor itself and reads only once it is readable. The count read,
  // 0 at end of input (or when the buffer is full).
  IoResult<std::size_t> read_available();

 private:
  // Refills an empty buffer. False at end of input, nothing when the
  // deadline passed first.
  IoResult<std::optional<bool>> fill(const std::optional<rt::Deadline>& deadline);

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace launcher
