/*
 * Undoes the Delta filter over another Decoder: each byte read gets the output byte `distance`
 * places back added, modulo 256, from a zeroed 256-byte history.
 */
#include "brenta/delta_filter.hpp"

#include <array>
#include <cstdint>

namespace brenta {

namespace {

class DeltaReader final : public Reader {
 public:
  DeltaReader(Decoder input, size_t distance) : input_(std::move(input)), distance_(distance) {}

  IoResult<size_t> read(std::span<uint8_t> out) override {
    const size_t n = BRENTA_TRY(input_->read(out));
    for (size_t i = 0; i < n; ++i) {
      // position_ counts down: distance 1 at position 255 reads slot 0, written the step before.
      out[i] = static_cast<uint8_t>(out[i] + history_[(distance_ + position_) & 0xFF]);
      history_[position_-- & 0xFF] = out[i];
    }
    return n;
  }

 private:
  Decoder input_;
  size_t distance_;
  std::array<uint8_t, 256> history_{};
  uint8_t position_ = 0;
};

}  // namespace

Decoder make_delta_decoder(Decoder input, size_t distance) {
  return std::make_unique<DeltaReader>(std::move(input), distance);
}

}  // namespace brenta
