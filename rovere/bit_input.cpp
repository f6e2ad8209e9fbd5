#include "rovere/bit_input.hpp"

#include <algorithm>
#include <cstring>

namespace rovere {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
// How far past its end a stream may read before it counts as cut short: the
// range coder's and the Huffman decoder's look-ahead, with room to spare.
constexpr std::uint64_t kMaxPadding = 4096;
}  // namespace

BitInput::BitInput(Source& source, std::uint64_t packed_size)
    : source_(source), packed_bits_(packed_size * 8), left_(packed_size), buf_(kChunk + kLookahead) {}

Result<void> BitInput::fill() {
  const std::size_t kept = end_ - pos_;
  std::memmove(buf_.data(), buf_.data() + pos_, kept);
  base_ += pos_;
  real_end_ -= std::min(real_end_, pos_);
  pos_ = 0;
  end_ = kept;
  while (left_ > 0 && end_ < buf_.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size() - end_));
    const std::size_t got = ROVERE_TRY(source_.read(std::span(buf_.data() + end_, want)));
    if (got == 0) return corrupt("packed data cut short");
    end_ += got;
    left_ -= got;
  }
  if (end_ < kLookahead) {
    if (!ended_) {
      ended_ = true;
      real_end_ = end_;
    }
    const std::size_t zeros = kLookahead - end_;
    padding_ += zeros;
    if (padding_ > kMaxPadding) return corrupt("read past the packed data");
    std::memset(buf_.data() + end_, 0, zeros);
    end_ = kLookahead;
  }
  return {};
}

std::uint8_t BitInput::refill_byte() {
  if (!failed_) {
    auto filled = fill();
    if (!filled) {
      failed_ = true;
      error_ = std::move(filled).error();
    }
  }
  if (failed_) return 0;
  return buf_[pos_++];
}

}  // namespace rovere
