// One member's output as the RAR 1.5 and 2.0 methods write it: bytes go
// into the stream's window at the stream's position and on to the sink
// before the window wraps over them. Those methods have no filters, so the
// sink takes every byte as it is. A match is checked against what the
// stream holds, and nothing past the member's stated size is produced.
// Internal to rovere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "rovere/stream.hpp"

namespace rovere {

class MemberOutput {
 public:
  MemberOutput(Window& window, Sink& sink, std::uint64_t size)
      : window_(window),
        sink_(sink),
        data_(window.data()),
        mask_(window.mask),
        pos_(window.pos),
        flushed_(window.pos),
        end_(window.pos + size) {}

  bool full() const { return pos_ == end_; }

  // Called before each step: keeps room in the window for the step's
  // output without overwriting bytes the sink has not taken yet.
  Result<void> make_room() {
    if (pos_ - flushed_ >= window_.size - kStepRoom) return flush();
    return {};
  }

  // One byte; the caller has checked that the member is not full.
  void put(std::uint8_t byte) { data_[pos_++ & mask_] = byte; }

  // `length` bytes from `distance` back. A match of nothing is nothing,
  // whatever its distance, as both reference decoders treat it.
  Result<void> copy(std::uint32_t distance, std::uint32_t length) {
    if (length == 0) return {};
    if (length > end_ - pos_) return corrupt("match runs past the member's end");
    if (distance == 0 || distance > pos_ || distance > window_.size)
      return corrupt("match reaches before the stream");
    const std::uint64_t from = (pos_ - distance) & mask_;
    const std::uint64_t to = pos_ & mask_;
    if (distance >= length && window_.size - distance >= length && from + length <= window_.size &&
        to + length <= window_.size) {
      std::memcpy(data_ + to, data_ + from, length);
      pos_ += length;
      return {};
    }
    for (std::uint32_t i = 0; i < length; ++i, ++pos_) data_[pos_ & mask_] = data_[(pos_ - distance) & mask_];
    return {};
  }

  // Hands the rest on and leaves the stream's position after the member.
  Result<void> finish() {
    ROVERE_TRY(flush());
    window_.pos = pos_;
    return {};
  }

 private:
  // Room for the longest step of either method (a match of at most 260
  // bytes), with some to spare.
  static constexpr std::uint64_t kStepRoom = 1024;

  Result<void> flush() {
    while (flushed_ < pos_) {
      const std::uint64_t at = flushed_ & mask_;
      const std::uint64_t count = std::min(pos_ - flushed_, window_.size - at);
      ROVERE_TRY(sink_.write(std::span<const std::uint8_t>(data_ + at, static_cast<std::size_t>(count))));
      flushed_ += count;
    }
    return {};
  }

  Window& window_;
  Sink& sink_;
  std::uint8_t* const data_;
  const std::uint64_t mask_;
  std::uint64_t pos_;      // bytes the stream has produced
  std::uint64_t flushed_;  // bytes handed to the sink
  const std::uint64_t end_;
};

}  // namespace rovere
