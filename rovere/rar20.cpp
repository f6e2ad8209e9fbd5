// The RAR 2.0 method (unpack versions 20 and 26): LZ77 over a 1 MiB window
// with Huffman-coded symbols, or, block by block, the multimedia mode: one
// to four interleaved channels of bytes, each predicted from its own recent
// bytes by weights that adapt as it goes, and coded as the prediction's
// error. A block's tables are sent as changes to the last ones or anew.
//
// In a solid archive a member continues the stream: tables, mode, audio
// predictors and channel, and the recent match offsets. The bytes a member
// leaves after its last symbol may carry the next member's tables.

#include <array>
#include <cstdlib>
#include <span>

#include "rovere/bit_input.hpp"
#include "rovere/huffman.hpp"
#include "rovere/lz_slots.hpp"
#include "rovere/member_output.hpp"
#include "rovere/step_decoder.hpp"
#include "rovere/stream.hpp"

namespace rovere {
namespace rar20 {
namespace {

constexpr unsigned kMainSymbols = 298;
constexpr unsigned kOffsetSymbols = 48;
constexpr unsigned kLengthSymbols = 28;
constexpr unsigned kAudioSymbols = 257;
constexpr unsigned kLzTableSize = kMainSymbols + kOffsetSymbols + kLengthSymbols;
constexpr unsigned kMaxChannels = 4;
static_assert(kOffsetSymbols <= DistanceSlots::kCount);

// One channel's predictor: its last byte and the last four differences,
// weighted; every 32 bytes the weight whose change would have erred least
// moves by one.
struct AudioChannel {
  int weights[5] = {};
  int deltas[4] = {};
  int last_delta = 0;
  std::uint32_t errors[11] = {};
  std::uint32_t count = 0;
  int last_byte = 0;

  // The byte whose prediction erred by `error`, and what it teaches.
  std::uint8_t decode(unsigned error, int& channel_delta) {
    ++count;
    deltas[3] = deltas[2];
    deltas[2] = deltas[1];
    deltas[1] = last_delta - deltas[0];
    deltas[0] = last_delta;
    const int predicted = ((8 * last_byte + weights[0] * deltas[0] + weights[1] * deltas[1] +
                            weights[2] * deltas[2] + weights[3] * deltas[3] + weights[4] * channel_delta) >>
                           3) &
                          0xFF;
    const int byte = (predicted - static_cast<int>(error)) & 0xFF;

    const int e = static_cast<int>(static_cast<std::int8_t>(error)) * 8;
    const int against[5] = {deltas[0], deltas[1], deltas[2], deltas[3], channel_delta};
    errors[0] += static_cast<std::uint32_t>(std::abs(e));
    for (unsigned k = 0; k < 5; ++k) {
      errors[1 + 2 * k] += static_cast<std::uint32_t>(std::abs(e - against[k]));
      errors[2 + 2 * k] += static_cast<std::uint32_t>(std::abs(e + against[k]));
    }
    channel_delta = last_delta = static_cast<std::int8_t>(byte - last_byte);
    last_byte = byte;

    if ((count & 0x1F) == 0) {
      unsigned best = 0;
      for (unsigned i = 1; i < 11; ++i) {
        if (errors[i] < errors[best]) best = i;
      }
      for (auto& e2 : errors) e2 = 0;
      if (best != 0) {
        int& weight = weights[(best - 1) / 2];
        if (best % 2 == 1) {
          if (weight >= -16) --weight;
        } else if (weight < 16) {
          ++weight;
        }
      }
    }
    return static_cast<std::uint8_t>(byte);
  }
};

// What a stream keeps from one member to the next.
struct Rar20State {
  bool fresh = true;          // no member of the stream has begun: tables come first
  bool tables_ready = false;  // false after tables failed to read
  bool audio = false;
  unsigned channels = 1;
  unsigned channel = 0;
  int channel_delta = 0;
  std::array<AudioChannel, kMaxChannels> audio_channels{};
  std::array<std::uint8_t, kAudioSymbols * kMaxChannels> lengths{};
  Huffman main, offsets, repeat_lengths;
  std::array<Huffman, kMaxChannels> audio_codes;
  std::uint32_t last_offset = 0;
  std::uint32_t last_length = 0;
  std::array<std::uint32_t, 4> old_offsets{};
  unsigned old_index = 0;

  void reset() {
    fresh = true;
    tables_ready = false;
    audio = false;
    channels = 1;
    channel = 0;
    channel_delta = 0;
    audio_channels.fill(AudioChannel{});
    lengths.fill(0);
    last_offset = last_length = 0;
    old_offsets.fill(0);
    old_index = 0;
  }
};

// One member's decoding over the stream's state and window.
class Unpacker {
 public:
  Unpacker(Rar20State& state, Window& window, Source& source, std::uint64_t packed_size, std::uint64_t size,
           Sink& sink)
      : s_(state), in_(source, packed_size), out_(window, sink, size, window.size) {}

  Result<void> run() {
    ROVERE_TRY(in_.fill());
    if (s_.fresh) {
      s_.fresh = false;
      ROVERE_TRY(read_tables());
    }
    if (!s_.tables_ready) return corrupt("the stream's tables were lost");
    ROVERE_TRY(decode_steps(in_, out_, [this] { return s_.audio ? audio_step() : lz_step(); }));
    read_trailing_tables();
    out_.finish();
    return {};
  }

 private:
  Result<void> read_tables();
  Result<void> lz_step();
  Result<void> audio_step();
  void read_trailing_tables();

  Result<void> match(std::uint32_t offset, std::uint32_t length) {
    s_.last_offset = s_.old_offsets[s_.old_index++ & 3] = offset;
    s_.last_length = length;
    return out_.copy_within_member(offset, length);
  }

  Rar20State& s_;
  BitInput in_;
  MemberOutput out_;
};

Result<void> Unpacker::read_tables() {
  s_.tables_ready = false;
  if (in_.needs_fill()) ROVERE_TRY(in_.fill());
  s_.audio = in_.bits(1) != 0;
  if (in_.bits(1) == 0) s_.lengths.fill(0);
  unsigned count = kLzTableSize;
  if (s_.audio) {
    s_.channels = in_.bits(2) + 1;
    if (s_.channel >= s_.channels) s_.channel = 0;
    count = kAudioSymbols * s_.channels;
  }

  std::array<std::uint8_t, 19> code_lengths{};
  for (auto& length : code_lengths) length = static_cast<std::uint8_t>(in_.bits(4));
  // A code whose lengths ask for more codes than there are: the reference
  // decoder refuses such a table as it reads it.
  Huffman lengths_code;
  if (!lengths_code.build(code_lengths)) return corrupt("over-full table code");

  // Changes apply in place: entries past this block's tables keep theirs.
  auto& lengths = s_.lengths;
  for (unsigned i = 0; i < count;) {
    if (in_.needs_fill()) ROVERE_TRY(in_.fill());
    const unsigned number = ROVERE_TRY(read_symbol(in_, lengths_code));
    if (number < 16) {
      lengths[i] = static_cast<std::uint8_t>((lengths[i] + number) & 0xF);
      ++i;
    } else if (number == 16) {
      if (i == 0) return corrupt("table repeats nothing");
      for (unsigned n = in_.bits(2) + 3; n > 0 && i < count; --n, ++i) lengths[i] = lengths[i - 1];
    } else {
      for (unsigned n = number == 17 ? in_.bits(3) + 3 : in_.bits(7) + 11; n > 0 && i < count; --n)
        lengths[i++] = 0;
    }
  }

  const std::span<const std::uint8_t> all(lengths);
  if (s_.audio) {
    for (unsigned c = 0; c < s_.channels; ++c) {
      if (!s_.audio_codes[c].build(all.subspan(c * kAudioSymbols, kAudioSymbols)))
        return corrupt("over-full table");
    }
  } else {
    // A failed table leaves tables_ready unset: what the others hold then
    // is never used.
    if (!s_.main.build(all.subspan(0, kMainSymbols)) ||
        !s_.offsets.build(all.subspan(kMainSymbols, kOffsetSymbols)) ||
        !s_.repeat_lengths.build(all.subspan(kMainSymbols + kOffsetSymbols, kLengthSymbols)))
      return corrupt("over-full table");
  }
  s_.tables_ready = true;
  return {};
}

Result<void> Unpacker::lz_step() {
  const unsigned number = ROVERE_TRY(read_symbol(in_, s_.main));
  if (number < 256) {
    out_.put(static_cast<std::uint8_t>(number));
    return {};
  }
  if (number >= 270) {
    const unsigned slot = number - 270;
    std::uint32_t length = kLengthBase[slot] + 3u;
    if (const unsigned bits = kLengthBits[slot]) length += in_.bits(bits);
    const unsigned offset_slot = ROVERE_TRY(read_symbol(in_, s_.offsets));
    std::uint32_t offset = kDistanceSlots.base[offset_slot] + 1;
    if (const unsigned bits = kDistanceSlots.bits[offset_slot]) offset += in_.bits(bits);
    if (offset >= 0x2000) ++length;
    if (offset >= 0x40000) ++length;
    return match(offset, length);
  }
  if (number == 269) return read_tables();
  if (number == 256) return match(s_.last_offset, s_.last_length);
  if (number < 261) {
    const std::uint32_t offset = s_.old_offsets[(s_.old_index - (number - 256)) & 3];
    const unsigned slot = ROVERE_TRY(read_symbol(in_, s_.repeat_lengths));
    std::uint32_t length = kLengthBase[slot] + 2u;
    if (const unsigned bits = kLengthBits[slot]) length += in_.bits(bits);
    if (offset >= 0x101) ++length;
    if (offset >= 0x2000) ++length;
    if (offset >= 0x40000) ++length;
    return match(offset, length);
  }
  const unsigned slot = number - 261;
  std::uint32_t offset = kShortBase[slot] + 1u;
  if (const unsigned bits = kShortBits[slot]) offset += in_.bits(bits);
  return match(offset, 2);
}

Result<void> Unpacker::audio_step() {
  const unsigned number = ROVERE_TRY(read_symbol(in_, s_.audio_codes[s_.channel]));
  if (number == 256) return read_tables();
  out_.put(s_.audio_channels[s_.channel].decode(number, s_.channel_delta));
  if (++s_.channel == s_.channels) s_.channel = 0;
  return {};
}

// RAR may end a member with the tables of the next member's first block:
// where five bytes or more are left, a table change there is read. They are
// no part of this member, so failing to read them only loses the stream.
void Unpacker::read_trailing_tables() {
  if (in_.bytes_left() < 5) return;
  auto read = [this]() -> Result<void> {
    if (in_.needs_fill()) ROVERE_TRY(in_.fill());
    const Huffman& code = s_.audio ? s_.audio_codes[s_.channel] : s_.main;
    const int number = code.decode(in_);
    if (number == (s_.audio ? 256 : 269)) ROVERE_TRY(read_tables());
    return {};
  };
  if (!read() || in_.past_end() > 0) s_.tables_ready = false;
}

}  // namespace
}  // namespace rar20

std::unique_ptr<MethodDecoder> make_rar20_decoder(const Limits&) {
  return std::make_unique<StepDecoder<rar20::Rar20State, rar20::Unpacker>>();
}

}  // namespace rovere
