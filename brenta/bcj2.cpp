/*
 * Rebuilds x86 code from four inputs: main-stream bytes are copied until an E8, E9 or 0F 8x branch
 * opcode appears. A range-coded bit then says whether the four bytes after that opcode were taken
 * out. If they were, they are read big-endian from the call stream (E8) or the jump stream (the
 * rest), turned from absolute to relative, and emitted little-endian. read runs three steps in a
 * fixed order: first drain pending address bytes, then decide a just-copied opcode, otherwise copy
 * more main bytes. Each input is refilled through BufferedInput only once its buffer is empty.
 */
#include "brenta/bcj2.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "brenta/byte_order.hpp"

namespace brenta {

namespace {

class BufferedInput {
 public:
  explicit BufferedInput(Decoder reader, size_t capacity) : reader_(std::move(reader)), buffer_(capacity) {}

  // The bytes available now; empty at the end of the stream.
  IoResult<std::span<const uint8_t>> available() {
    // Refills only when every buffered byte is consumed; a zero-byte read marks the end for good,
    // so later calls return empty without reading again.
    if (begin_ == end_ && !ended_) {
      const size_t n = BRENTA_TRY(reader_->read(buffer_));
      begin_ = 0;
      end_ = n;
      ended_ = n == 0;
    }
    return std::span<const uint8_t>(buffer_.data() + begin_, end_ - begin_);
  }
  // n must not exceed the size of the span last returned by available().
  void consume(size_t n) { begin_ += n; }

  // Yields one byte, or nothing at end of stream; read errors pass through.
  IoResult<std::optional<uint8_t>> next() {
    const auto bytes = BRENTA_TRY(available());
    if (bytes.empty()) return std::optional<uint8_t>();
    consume(1);
    return std::optional<uint8_t>(bytes[0]);
  }

 private:
  Decoder reader_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

class Bcj2Reader final : public Reader {
 public:
  Bcj2Reader(Decoder main, Decoder call, Decoder jump, Decoder range_coder, uint64_t output_size)
      : main_(std::move(main), 64 * 1024),
        call_(std::move(call), 4096),
        jump_(std::move(jump), 4096),
        rc_(std::move(range_coder), 4096),
        remaining_(output_size) {
    // 1024 is half of the 2048 scale used in decode_bit, so every context starts at even odds.
    probabilities_.fill(kProbabilityInit);
  }

  IoResult<size_t> read(std::span<uint8_t> out) override {
    size_t produced = 0;
    // Pending address bytes go out before anything else, so they follow their opcode directly in
    // the output.
    while (produced < out.size() && remaining_ > 0) {
      if (pending_used_ < pending_size_) {
        out[produced++] = pending_[pending_used_++];
        --remaining_;
        ++position_;
        continue;
      }
      if (opcode_) {
        BRENTA_TRY(decide());
        continue;
      }
      // copy_main stops just after a branch opcode, so the next turn decides that opcode before
      // more main bytes are copied.
      produced += BRENTA_TRY(copy_main(out.subspan(produced)));
    }
    return produced;
  }

 private:
  static constexpr uint16_t kProbabilityInit = 1024;
  static constexpr uint32_t kTop = 1u << 24;

  static bool is_jump(uint8_t before, uint8_t b) {
    // Matches E8 (call), E9 (jmp) and a two-byte Jcc, 0F followed by 80 to 8F; before is the byte
    // preceding b.
    return (b & 0xFE) == 0xE8 || (before == 0x0F && (b & 0xF0) == 0x80);
  }

  // Copies main-stream bytes up to and including the next branch opcode.
  IoResult<size_t> copy_main(std::span<uint8_t> out) {
    const auto bytes = BRENTA_TRY(main_.available());
    if (bytes.empty()) return tl::make_unexpected(IoError::unexpected_eof("BCJ2 main stream ended early"));
    // Never copies past the remaining output size, even when the main stream holds more.
    const size_t limit = std::min<uint64_t>({out.size(), bytes.size(), remaining_});
    size_t n = 0;
    while (n < limit) {
      const uint8_t b = bytes[n];
      out[n++] = b;
      // previous_ is left at the byte before the opcode, because decide uses it as the E8 context
      // and then sets it itself.
      if (is_jump(previous_, b)) {
        opcode_ = b;
        break;
      }
      previous_ = b;
    }
    main_.consume(n);
    remaining_ -= n;
    position_ += n;
    return n;
  }

  IoResult<uint8_t> rc_byte() {
    const auto b = BRENTA_TRY(rc_.next());
    if (!b) return tl::make_unexpected(IoError::unexpected_eof("BCJ2 range coder stream ended early"));
    return *b;
  }

  IoResult<bool> decode_bit(uint16_t& probability) {
    if (!rc_started_) {
      // The first bit primes code_ with five bytes; the first byte is shifted out of the 32-bit
      // code.
      for (int i = 0; i < 5; ++i) code_ = code_ << 8 | BRENTA_TRY(rc_byte());
      rc_started_ = true;
    }
    // Probabilities are on an 11-bit scale; with probability 1024, bound is about half of range.
    // Bit 0 keeps bound as range and moves the probability 1/32 of the way toward 2048, while bit
    // 1 takes the rest and moves it toward 0.
    const uint32_t bound = (range_ >> 11) * probability;
    bool bit = false;
    if (code_ < bound) {
      range_ = bound;
      probability = static_cast<uint16_t>(probability + ((2048 - probability) >> 5));
    } else {
      range_ -= bound;
      code_ -= bound;
      probability = static_cast<uint16_t>(probability - (probability >> 5));
      bit = true;
    }
    // Shifts in one byte when range falls below 2^24.
    if (range_ < kTop) {
      range_ <<= 8;
      code_ = code_ << 8 | BRENTA_TRY(rc_byte());
    }
    return bit;
  }

  // Whether the opcode just copied was converted, and if so its target.
  IoResult<void> decide() {
    const uint8_t b = *opcode_;
    opcode_.reset();
    // E8 contexts are chosen by the byte before the opcode (256 slots); every E9 shares slot 256
    // and every Jcc shares slot 257.
    uint16_t& probability = b == 0xE8   ? probabilities_[previous_]
                            : b == 0xE9 ? probabilities_[256]
                                        : probabilities_[257];
    // Bit 0 means the opcode was not converted, so the bytes after it are ordinary main bytes.
    if (!BRENTA_TRY(decode_bit(probability))) {
      previous_ = b;
      return {};
    }
    BufferedInput& source = b == 0xE8 ? call_ : jump_;
    std::array<uint8_t, 4> target{};
    for (uint8_t& byte : target) {
      const auto next = BRENTA_TRY(source.next());
      if (!next) return tl::make_unexpected(IoError::invalid_data("BCJ2 address stream ended early"));
      byte = *next;
    }
    // position_ already counts the opcode, so position_ + 4 is the offset just after the address;
    // absolute 0x1000 at position_ 0x10 gives 0x1000 - 0x14 = 0xFEC.
    const uint32_t dest = load32be(target.data()) - static_cast<uint32_t>(position_ + 4);
    store32le(pending_.data(), dest);
    pending_size_ = 4;
    pending_used_ = 0;
    // The last address byte emitted becomes the context for the next opcode check and for the next
    // E8.
    previous_ = static_cast<uint8_t>(dest >> 24);
    return {};
  }

  BufferedInput main_;
  BufferedInput call_;
  BufferedInput jump_;
  BufferedInput rc_;
  // remaining_ counts bytes still to emit; position_ counts bytes already emitted.
  uint64_t remaining_;
  uint64_t position_ = 0;
  uint8_t previous_ = 0;
  // Set between copying a branch opcode and deciding it.
  std::optional<uint8_t> opcode_;
  std::array<uint8_t, 4> pending_{};
  size_t pending_size_ = 0;
  size_t pending_used_ = 0;
  std::array<uint16_t, 258> probabilities_{};
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  bool rc_started_ = false;
};

}  // namespace

// The returned reader takes ownership of all four decoders.
Decoder make_bcj2_decoder(Decoder main, Decoder call, Decoder jump, Decoder range_coder,
                          uint64_t output_size) {
  return std::make_unique<Bcj2Reader>(std::move(main), std::move(call), std::move(jump),
                                      std::move(range_coder), output_size);
}

}  // namespace brenta
