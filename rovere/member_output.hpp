// One member's output, as every method writes it: bytes go into the
// stream's window at the stream's position and on to the sink before the
// window wraps over them, and nothing past the member's stated end reaches
// the sink. A match is checked against what the stream holds and how far
// back its method reaches, so it never reads zeros or stale bytes. Methods
// with filters hand a filtered block on in place of the window's bytes.
// Internal to rovere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>

#include "rovere/stream.hpp"

namespace rovere {

class MemberOutput {
 public:
  // The end of a member whose size is not stated: its stream says where.
  static constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

  // `size`: the member's unpacked size, if stated. `reach`: the farthest
  // back a match of the method may copy from (never past the window).
  MemberOutput(Window& window, Sink& sink, std::optional<std::uint64_t> size, std::uint64_t reach)
      : window_(window),
        sink_(sink),
        data_(window.data()),
        mask_(window.mask),
        reach_(std::min(reach, window.size)),
        start_(window.pos),
        end_(size ? window.pos + *size : kNoEnd),
        pos_(window.pos),
        flushed_(window.pos) {}

  // Where the member begins and ends in the stream, how far it has been
  // decoded and how far handed on.
  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t pos() const { return pos_; }
  std::uint64_t flushed() const { return flushed_; }
  bool full() const { return pos_ >= end_; }

  // Whether the window has less room than one step of the RAR 1.5, 2.0 or
  // 2.9 methods may write (a match or a PPM copy of at most 287 bytes, with
  // some to spare) before the bytes the sink has not taken yet.
  bool crowded() const { return pos_ - flushed_ >= window_.size - kStepRoom; }

  // Called before each step of a method without filters: hands everything
  // on when the window grows crowded.
  Result<void> make_room() {
    if (crowded()) return write_window(pos_);
    return {};
  }

  void put(std::uint8_t byte) { data_[pos_++ & mask_] = byte; }

  // `length` bytes from `distance` back. False, with nothing copied, for a
  // match that reaches before the stream's first byte or past the method's
  // reach. It may run past the member's end: what lies there never reaches
  // the sink.
  [[nodiscard]] bool copy(std::uint64_t distance, std::uint32_t length) {
    if (distance == 0 || distance > pos_ || distance > reach_) return false;
    const std::uint64_t to = pos_ & mask_;
    const std::uint64_t from = (pos_ - distance) & mask_;
    if (to + length <= window_.size && from + length <= window_.size) {
      if (distance >= length) {
        // The two ranges may still meet where the source lies just ahead of
        // the target, around the ring: memmove reads before it writes.
        std::memmove(data_ + to, data_ + from, length);
      } else {
        for (std::uint32_t i = 0; i < length; ++i) data_[to + i] = data_[from + i];
      }
    } else {
      for (std::uint32_t i = 0; i < length; ++i) data_[(to + i) & mask_] = data_[(from + i) & mask_];
    }
    pos_ += length;
    return true;
  }

  // A match as the RAR 1.5 and 2.0 methods code it, which must end inside
  // the member. A match of nothing is nothing, whatever its distance, as
  // both reference decoders treat it.
  Result<void> copy_within_member(std::uint64_t distance, std::uint32_t length) {
    if (length == 0) return {};
    if (length > end_ - pos_) return corrupt("match runs past the member's end");
    if (!copy(distance, length)) return corrupt("match reaches before the stream");
    return {};
  }

  // The stream's bytes from `at` on, which the window still holds, into
  // `into` (a filter block, copied out to run its filter).
  void read(std::uint64_t at, std::span<std::uint8_t> into) const {
    for (std::size_t i = 0; i < into.size();) {
      const std::uint64_t from = (at + i) & mask_;
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - i, window_.size - from));
      std::memcpy(into.data() + i, data_ + from, count);
      i += count;
    }
  }

  // Hands the window's bytes on up to the stream position `to`.
  Result<void> write_window(std::uint64_t to) {
    while (flushed_ < to) {
      const std::uint64_t at = flushed_ & mask_;
      const std::uint64_t count = std::min(to - flushed_, window_.size - at);
      ROVERE_TRY(write(std::span<const std::uint8_t>(data_ + at, static_cast<std::size_t>(count))));
      flushed_ += count;
    }
    return {};
  }

  // Hands on every byte that no pending filter block holds back: the
  // window's bytes up to the first block, and each block once it is whole,
  // in place of which `run_first` (which takes the first block off `blocks`)
  // returns as many filtered bytes. `blocks` lie in stream order, each with
  // its `start` and `length`.
  template <class Block, class RunFirst>
  Result<void> flush(const std::deque<Block>& blocks, RunFirst&& run_first) {
    while (!blocks.empty()) {
      const std::uint64_t start = blocks.front().start;
      if (start < flushed_) return corrupt("filter starts in written data");
      if (flushed_ < start) {
        ROVERE_TRY(write_window(std::min(start, pos_)));
        if (flushed_ < start) return {};
      }
      if (pos_ < start + blocks.front().length) return {};
      const std::span<const std::uint8_t> filtered = ROVERE_TRY(run_first());
      ROVERE_TRY(write(filtered));
      flushed_ += filtered.size();
    }
    return write_window(pos_);
  }

  // Leaves the stream's position after the member's last decoded byte.
  void finish() { window_.pos = pos_; }

 private:
  static constexpr std::uint64_t kStepRoom = 1024;

  // Bytes that stand at `flushed_` in the stream, without what lies past
  // the member's end.
  Result<void> write(std::span<const std::uint8_t> bytes) {
    if (flushed_ >= end_) return {};
    const std::uint64_t room = end_ - flushed_;
    if (bytes.size() > room) bytes = bytes.first(static_cast<std::size_t>(room));
    if (bytes.empty()) return {};
    return sink_.write(bytes);
  }

  Window& window_;
  Sink& sink_;
  std::uint8_t* const data_;
  const std::uint64_t mask_;
  const std::uint64_t reach_;
  const std::uint64_t start_;
  const std::uint64_t end_;
  std::uint64_t pos_;      // bytes the stream has produced
  std::uint64_t flushed_;  // bytes handed on, or dropped past the end
};

}  // namespace rovere
