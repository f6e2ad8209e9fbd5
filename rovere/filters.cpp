/*
 * Recognises RAR 2.9's standard filter programs by length and CRC32 and runs a native equivalent
 * of each over the filter memory. run_filter is the entry point: it bounds r[4], the size
 * filtered, by the kind's share of kFilterMemory, checks the registers each kind reads, and
 * dispatches. The x86 and Itanium kinds rewrite the block in place and return it from offset 0.
 * Delta, RGB and audio read the block at 0 and write their result just behind it, returning a span
 * at offset size.
 */
#include "rovere/filters.hpp"

#include <cstdlib>

#include "rovere/filter_transforms.hpp"

namespace rovere {

namespace {

std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// The most a filter may run over: the x86 and Itanium filters work in place,
// over the whole memory; delta, RGB and audio write their result behind
// their input, so each has half of it.
std::uint32_t max_filter_size(FilterKind kind) {
  switch (kind) {
    case FilterKind::e8:
    case FilterKind::e8e9:
    case FilterKind::itanium:
      return kFilterMemory;
    case FilterKind::delta:
    case FilterKind::rgb:
    case FilterKind::audio:
      break;
  }
  return kFilterMemory / 2;
}

// Reads count bits starting at bit bit_pos, little-endian, from the four bytes holding the first
// bit; with a shift of at most 7, the 4- and 20-bit fields used here always fit.
std::uint32_t itanium_bits(const std::uint8_t* data, unsigned bit_pos, unsigned count) {
  const std::uint32_t field = get_le32(data + bit_pos / 8) >> (bit_pos & 7);
  return field & (0xFFFFFFFFu >> (32 - count));
}
// Writes the low count bits of value at bit_pos across four bytes. keep clears the field's bits in
// each byte, and shifting it by 8 with ones filling the top moves it on to the next byte while
// preserving the bits around the field.
void itanium_set(std::uint8_t* data, std::uint32_t value, unsigned bit_pos, unsigned count) {
  std::uint8_t* at = data + bit_pos / 8;
  const unsigned shift = bit_pos & 7;
  std::uint32_t keep = ~((0xFFFFFFFFu >> (32 - count)) << shift);
  value <<= shift;
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>((at[i] & keep) | value);
    keep = (keep >> 8) | 0xFF000000u;
    value >>= 8;
  }
}

// IA-64 bundles: the 20-bit immediates of branch slots back to relative.
void itanium(std::uint8_t* data, std::uint32_t size, std::uint64_t file_offset) {
  // Indexed by the bundle's template minus 0x10; each set bit selects a slot to examine.
  static constexpr std::uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  if (size < 21) return;
  // Bundles are 16 bytes, so this is the block's bundle number in the member, advanced once per
  // bundle.
  std::uint32_t bundle = static_cast<std::uint32_t>(file_offset) >> 4;
  // A bundle is processed only while pos + 21 < size, so blocks under 21 bytes pass through
  // unchanged.
  for (std::uint32_t pos = 0; pos < size - 21; pos += 16, ++bundle) {
    std::uint8_t* b = data + pos;
    const int templ = (b[0] & 0x1F) - 0x10;
    if (templ < 0) continue;
    const unsigned mask = kMasks[templ];
    for (unsigned slot = 0; slot <= 2; ++slot) {
      if (!(mask & (1u << slot))) continue;
      // After the bundle's 5-bit template come three 41-bit slots; start is the slot's first bit.
      const unsigned start = slot * 41 + 5;
      if (itanium_bits(b, start + 37, 4) != 5) continue;
      const std::uint32_t target = itanium_bits(b, start + 13, 20);
      // Target minus bundle number, modulo 2^20: target 3 in bundle 5 gives 0xFFFFE.
      itanium_set(b, (target - bundle) & 0xFFFFF, start + 13, 20);
    }
  }
}

// Reads each of the three channels' residuals in turn from mem and writes interleaved pixels to
// mem + size, with rows width bytes apart.
void rgb(std::uint8_t* mem, std::uint32_t size, std::uint32_t width, std::uint32_t red_at) {
  const std::uint8_t* src = mem;
  std::uint8_t* dest = mem + size;
  for (std::uint32_t channel = 0; channel < 3; ++channel) {
    unsigned prev = 0;
    for (std::uint32_t i = channel; i < size; i += 3) {
      unsigned predicted = prev;
      // Before a full row plus one pixel exists, the prediction is simply the channel's previous
      // byte.
      if (i >= width + 3) {
        const std::uint8_t* upper = dest + i - width;
        const unsigned up = upper[0];
        const unsigned up_left = upper[-3];
        const int guess = static_cast<int>(prev + up - up_left);
        const int pa = std::abs(guess - static_cast<int>(prev));
        const int pb = std::abs(guess - static_cast<int>(up));
        const int pc = std::abs(guess - static_cast<int>(up_left));
        // Picks whichever of left, up and upper-left lies nearest left + up - upper-left,
        // preferring left, then up, on ties; with prev 10, up 20 and upper-left 15 the guess is
        // 15, so upper-left wins.
        predicted = (pa <= pb && pa <= pc) ? prev : (pb <= pc ? up : up_left);
      }
      prev = static_cast<std::uint8_t>(predicted - *src++);
      dest[i] = static_cast<std::uint8_t>(prev);
    }
  }
  // Adds green back onto red and blue; red_at (0 to 2) sets where the first triple starts, and i +
  // 2 < size keeps the whole triple in range.
  for (std::uint32_t i = red_at; i + 2 < size; i += 3) {
    const std::uint8_t green = dest[i + 1];
    dest[i] = static_cast<std::uint8_t>(dest[i] + green);
    dest[i + 2] = static_cast<std::uint8_t>(dest[i + 2] + green);
  }
}

// Per channel, predicts each byte from the previous one and the last three deltas weighted by k1
// to k3, and subtracts the stored residual.
void audio(std::uint8_t* mem, std::uint32_t size, std::uint32_t channels) {
  const std::uint8_t* src = mem;
  std::uint8_t* dest = mem + size;
  for (std::uint32_t channel = 0; channel < channels; ++channel) {
    unsigned prev_byte = 0;
    int prev_delta = 0;
    unsigned dif[7] = {};
    int d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
    for (std::uint32_t i = channel, count = 0; i < size; i += channels, ++count) {
      d3 = d2;
      d2 = prev_delta - d1;
      d1 = prev_delta;
      unsigned predicted =
          static_cast<unsigned>(8 * static_cast<int>(prev_byte) + k1 * d1 + k2 * d2 + k3 * d3);
      // The sum is in eighths (prev_byte times 8 plus the weighted deltas), so shifting right by 3
      // and masking yields a byte.
      predicted = (predicted >> 3) & 0xFF;
      const unsigned cur = *src++;
      predicted -= cur;
      dest[i] = static_cast<std::uint8_t>(predicted);
      // Sign-extended change from the previous output: 5 after 250 gives 11.
      prev_delta = static_cast<std::int8_t>(static_cast<std::uint8_t>(predicted - prev_byte));
      prev_byte = predicted & 0xFF;
      const int d = static_cast<std::int8_t>(static_cast<std::uint8_t>(cur)) * 8;
      // Each dif entry accumulates the residual, scaled by 8, combined with one past delta (added
      // or subtracted, one pair per weight); dif[0] accumulates it alone.
      dif[0] += static_cast<unsigned>(std::abs(d));
      dif[1] += static_cast<unsigned>(std::abs(d - d1));
      dif[2] += static_cast<unsigned>(std::abs(d + d1));
      dif[3] += static_cast<unsigned>(std::abs(d - d2));
      dif[4] += static_cast<unsigned>(std::abs(d + d2));
      dif[5] += static_cast<unsigned>(std::abs(d - d3));
      dif[6] += static_cast<unsigned>(std::abs(d + d3));
      // Every 32 samples, starting with the first, the weight paired with the smallest sum moves
      // one step, within -17 to 16; dif[0] moves nothing, ties keep the lower index, and every sum
      // restarts at zero.
      if ((count & 0x1F) == 0) {
        unsigned least = dif[0], which = 0;
        dif[0] = 0;
        for (unsigned j = 1; j < 7; ++j) {
          if (dif[j] < least) {
            least = dif[j];
            which = j;
          }
          dif[j] = 0;
        }
        switch (which) {
          case 1:
            if (k1 >= -16) --k1;
            break;
          case 2:
            if (k1 < 16) ++k1;
            break;
          case 3:
            if (k2 >= -16) --k2;
            break;
          case 4:
            if (k2 < 16) ++k2;
            break;
          case 5:
            if (k3 >= -16) --k3;
            break;
          case 6:
            if (k3 < 16) ++k3;
            break;
          default:
            break;
        }
      }
    }
  }
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // The table is a function-local static, built on the first call.
  static const auto table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The lengths in the table differ, so at most one entry passes the length test and the CRC is
// computed at most once.
std::optional<FilterKind> identify_filter(std::span<const std::uint8_t> program) {
  struct Known {
    std::size_t length;
    std::uint32_t crc;
    FilterKind kind;
  };
  static constexpr Known kKnown[] = {
      {53, 0xAD576887u, FilterKind::e8},       {57, 0x3CD7E57Eu, FilterKind::e8e9},
      {120, 0x3769893Fu, FilterKind::itanium}, {29, 0x0E06077Du, FilterKind::delta},
      {149, 0x1C2C5DC8u, FilterKind::rgb},     {216, 0xBC85E701u, FilterKind::audio},
  };
  for (const auto& known : kKnown) {
    if (program.size() == known.length && crc32(program) == known.crc) return known.kind;
  }
  return std::nullopt;
}

Result<std::span<const std::uint8_t>> run_filter(FilterKind kind, std::span<std::uint8_t> memory,
                                                 std::uint32_t length, const std::array<std::uint32_t, 7>& r,
                                                 std::uint64_t file_offset) {
  std::uint8_t* mem = memory.data();
  // The size the filter runs over is the stream's to set; it is held to the
  // filter's bound before the filter touches memory.
  const std::uint32_t size = r[4];
  // Bounding size by the kind's share keeps mem + 2 * size within memory for delta, RGB and audio.
  if (size > max_filter_size(kind) || length > kFilterMemory || memory.size() < kFilterMemory)
    return corrupt("filter block too large");
  switch (kind) {
    case FilterKind::e8:
    case FilterKind::e8e9:
      // The operand's position in the member as it is, however large the
      // member (RAR 5.0's filter takes it modulo 16 MiB; this one never).
      undo_x86(std::span(mem, size), file_offset, kind == FilterKind::e8e9, X86Position::in_member);
      return std::span<const std::uint8_t>(mem, size);
    case FilterKind::itanium:
      itanium(mem, size, file_offset);
      return std::span<const std::uint8_t>(mem, size);
    case FilterKind::delta:
      // r[0] is the channel count, accepted from 1 to 1024.
      if (r[0] == 0 || r[0] > 1024) return corrupt("bad delta channels");
      undo_delta(std::span<const std::uint8_t>(mem, size), std::span(mem + size, size), r[0]);
      return std::span<const std::uint8_t>(mem + size, size);
    case FilterKind::rgb: {
      // r[0] is the row stride plus 3; if r[0] is below 3, width wraps to a huge value and width >
      // size rejects it. r[1] is red's position, 0 to 2.
      const std::uint32_t width = r[0] - 3;
      if (size < 3 || width > size || r[1] > 2) return corrupt("bad RGB filter");
      rgb(mem, size, width, r[1]);
      return std::span<const std::uint8_t>(mem + size, size);
    }
    case FilterKind::audio:
      // r[0] is the channel count, accepted from 1 to 128.
      if (r[0] == 0 || r[0] > 128) return corrupt("bad audio channels");
      audio(mem, size, r[0]);
      return std::span<const std::uint8_t>(mem + size, size);
  }
  // Reached only for a value outside the enumeration.
  return corrupt("unknown filter");
}

}  // namespace rovere
