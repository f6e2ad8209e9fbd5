/*
 * Writes the bit stream of the RAR 2.9 LZ method one code at a time, for tests that build members
 * by hand. A caller sends tables() first and only then the literals, matches, repeats and filters
 * coded with them, and ends a block or the member. The codes are canonical Huffman codes built
 * from the lengths tables() is given, and a symbol the current code lacks is refused. Bits gather
 * most significant first in bytes_ until finish_member() hands them over, while the built codes
 * and the list of defined filter programs stay for the next member.
 */
#include "testing/rar29_encoder.hpp"

#include <stdexcept>

namespace launcher::fixtures {

namespace {

constexpr std::uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                          24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                          2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// 4 MiB, the end of the range the 60 distance slots cover.
constexpr std::uint32_t kMaxDistance = 4u << 20;

// The programs as RAR wrote them into archives: E8 and audio from
// SharpCompress's `Rar.solid.rar` and `Rar.Audio_program.rar`, E8E9 and delta
// from libarchive's `test_read_format_rar_filter.rar`.
constexpr std::string_view kE8 =
    "971b012807069808000000d13a101592ec50cb9920b925f0291915530312ae511035592b6004156d4066ab023449043602523e"
    "9700";
constexpr std::string_view kE8E9 =
    "841b0128111069808000000d13a101c689d280ac9762855cc905c92f8148c8aa981895728881aac95b0020ab6a03355811a248"
    "21b01291f4b8";
constexpr std::string_view kDelta = "2f019a4180ec27482f09766dd3ea415b5944e8175ce16c914c4e3f7700";
constexpr std::string_view kAudio =
    "47019a4195e5720dc26482749324b14006d8384400a8013411dca1ba01990cc4033119a4066622604d9a400d668e60d03040"
    "1826c1c8f6e62613789208e850bc5a07c6e9f520a9a0ed3733473966907019a39bcf258380c1bd30166e233493811609b050"
    "183b4dc84c059b88c528e0769390980b37118a59c480424843a947ee43346047d44a0dbbd359a486ee05094026c9342476a0"
    "306a20ea022004a041509e503fe6e128944601bd8b40f0681136c9a1923811419ca89510ee50662b00209511040262ac668c"
    "6aca2640b2671b4b26cc648a6271a2b8";

std::string program_bytes(Rar29Encoder::Program program) {
  std::string_view hex;
  switch (program) {
    case Rar29Encoder::Program::e8:
      hex = kE8;
      break;
    case Rar29Encoder::Program::e8e9:
      hex = kE8E9;
      break;
    case Rar29Encoder::Program::delta:
      hex = kDelta;
      break;
    case Rar29Encoder::Program::audio:
      hex = kAudio;
      break;
  }
  std::string bytes;
  // Decodes the hex text two digits at a time.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The distance slots: each covers 2^bits distances from its base.
struct DistanceSlots {
  std::array<std::uint32_t, 60> base{};
  std::array<std::uint8_t, 60> bits{};
  DistanceSlots() {
    // 4 slots of no extra bits, 2 each for 1 to 15 bits, 14 of 16 bits and 12 of 18 bits: 60 slots
    // covering 0 to 4 MiB - 1.
    static constexpr std::uint8_t kSlotsPerBitCount[19] = {4, 2, 2, 2, 2, 2, 2,  2, 2, 2,
                                                           2, 2, 2, 2, 2, 2, 14, 0, 12};
    std::uint32_t next = 0;
    unsigned slot = 0;
    for (unsigned bit_count = 0; bit_count < 19; ++bit_count) {
      for (unsigned k = 0; k < kSlotsPerBitCount[bit_count]; ++k, ++slot) {
        base[slot] = next;
        bits[slot] = static_cast<std::uint8_t>(bit_count);
        next += 1u << bit_count;
      }
    }
  }
};

// The slot of `value` among bases in increasing order.
template <class Bases>
unsigned slot_of(const Bases& bases, std::size_t count, std::uint32_t value) {
  // The last slot whose base is at most value; values past the last slot's range still land in it,
  // so callers bound them first.
  unsigned slot = 0;
  while (slot + 1 < count && bases[slot + 1] <= value) ++slot;
  return slot;
}

// The shortest lengths that give `count` symbols a complete code: the
// first symbols one bit shorter than the rest.
template <std::size_t N>
void complete_lengths(std::array<std::uint8_t, N>& lengths) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < N) ++bits;
  // For 20 symbols: 5 bits, with 32 - 20 = 12 symbols of 4 bits and 8 of 5, since 12/16 + 8/32 =
  // 1.
  const std::size_t shorter = (std::size_t{1} << bits) - N;
  for (std::size_t i = 0; i < N; ++i) lengths[i] = static_cast<std::uint8_t>(i < shorter ? bits - 1 : bits);
}

// A filter program's own numbers: 4, 8, 16 or 32 bits after a 2-bit tag.
class CodeWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (bits_ % 8)));
      ++bits_;
    }
  }
  // The tag gives the width: 300 goes as 2, then 16 bits.
  void number(std::uint32_t value) {
    if (value < 16) {
      put(0, 2);
      put(value, 4);
    } else if (value < 256) {
      put(1, 2);
      put(value, 8);
    } else if (value < 65536) {
      put(2, 2);
      put(value, 16);
    } else {
      put(3, 2);
      put(value, 32);
    }
  }
  std::string bytes;

 private:
  std::size_t bits_ = 0;
};

}  // namespace

// Every table is made complete, so every symbol has a code.
Rar29Encoder::Tables Rar29Encoder::Tables::complete() {
  Tables t;
  complete_lengths(t.main);
  complete_lengths(t.distance);
  complete_lengths(t.low_distance);
  complete_lengths(t.repeat_length);
  return t;
}

// Canonical codes, handed out in order of length, then of symbol.
void Rar29Encoder::Code::build(const std::uint8_t* symbol_lengths, std::size_t count) {
  lengths.assign(symbol_lengths, symbol_lengths + count);
  bits.assign(count, 0);
  std::uint32_t next = 0;
  for (unsigned length = 1; length <= 15; ++length) {
    for (std::size_t s = 0; s < count; ++s) {
      if (lengths[s] != length) continue;
      // More codes of one length than that length can hold means the lengths over-fill the code.
      if (next >= (1u << length)) throw std::invalid_argument("code lengths over-subscribed");
      bits[s] = static_cast<std::uint16_t>(next++);
    }
    next <<= 1;
  }
}

// A zeroed byte opens whenever bit_count_ wraps back to 0.
void Rar29Encoder::put(std::uint32_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) {
    if (bit_count_ == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> bit_count_));
    bit_count_ = (bit_count_ + 1) % 8;
  }
}

// Resetting the position makes the next bit start a new byte, leaving the rest of the current one
// zero.
void Rar29Encoder::align() {
  bit_count_ = 0;
}

void Rar29Encoder::symbol(const Code& code, unsigned s) {
  if (!code.has(s)) throw std::invalid_argument("symbol without a code");
  put(code.bits[s], code.lengths[s]);
}

void Rar29Encoder::tables(const Tables& t) {
  align();
  put(0, 1);  // LZ
  put(0, 1);  // the old tables dropped
  // The code of the table's lengths: complete over its 20 symbols, of
  // which only the plain lengths 0 to 15 are used.
  std::array<std::uint8_t, 20> precode_lengths{};
  complete_lengths(precode_lengths);
  for (const auto length : precode_lengths) put(length, 4);
  Code precode;
  precode.build(precode_lengths.data(), precode_lengths.size());
  // The four tables' lengths go as one sequence, each as its own precode symbol, with no run
  // codes.
  std::vector<std::uint8_t> all(t.main.begin(), t.main.end());
  all.insert(all.end(), t.distance.begin(), t.distance.end());
  all.insert(all.end(), t.low_distance.begin(), t.low_distance.end());
  all.insert(all.end(), t.repeat_length.begin(), t.repeat_length.end());
  for (const auto length : all) {
    if (length > 15) throw std::invalid_argument("code length over 15");
    symbol(precode, length);
  }
  // The new codes apply to every symbol after the tables.
  main_.build(t.main.data(), t.main.size());
  distance_.build(t.distance.data(), t.distance.size());
  low_distance_.build(t.low_distance.data(), t.low_distance.size());
  repeat_length_.build(t.repeat_length.data(), t.repeat_length.size());
}

void Rar29Encoder::literal(std::uint8_t byte) {
  symbol(main_, byte);
}

void Rar29Encoder::literals(std::string_view bytes) {
  for (const char c : bytes) literal(static_cast<std::uint8_t>(c));
}

void Rar29Encoder::match(std::uint32_t length, std::uint32_t distance) {
  static const DistanceSlots slots;
  if (distance == 0 || distance > kMaxDistance) throw std::invalid_argument("distance out of range");
  // Distances from 8 KiB and from 256 KiB each make a match one byte longer than its stored
  // length.
  const std::uint32_t bonus = (distance >= 0x2000) + (distance >= 0x40000);
  if (length < 3 + bonus || length > 258 + bonus) throw std::invalid_argument("match length out of range");
  // Length 10 at distance 5000 stores 7: slot 7 with no extra bits, so main symbol 278.
  const std::uint32_t stored = length - bonus - 3;
  const unsigned length_slot = slot_of(kLengthBase, 28, stored);
  symbol(main_, 271 + length_slot);
  put(stored - kLengthBase[length_slot], kLengthBits[length_slot]);

  const std::uint32_t d = distance - 1;
  // Distance 5000: d = 4999 falls in slot 24 (base 4096, 11 bits); its extra 903 goes as 903 >> 4
  // = 56 in 7 bits, and 7 through the low distance table.
  const unsigned slot = slot_of(slots.base, 60, d);
  symbol(distance_, slot);
  const std::uint32_t extra = d - slots.base[slot];
  const unsigned bits = slots.bits[slot];
  if (bits == 0) return;
  if (slot <= 9) {
    put(extra, bits);
    return;
  }
  // The low four bits of the far slots come through a table of their own.
  if (bits > 4) put(extra >> 4, bits - 4);
  symbol(low_distance_, extra & 0xF);
}

void Rar29Encoder::repeat_last_match() {
  symbol(main_, 258);
}

// Symbols 259 to 262 name one of four recent distances; the length less 2 takes a slot in the
// repeat length table.
void Rar29Encoder::repeat_distance(unsigned index, std::uint32_t length) {
  if (index > 3) throw std::invalid_argument("recent distance out of range");
  if (length < 2 || length > 257) throw std::invalid_argument("match length out of range");
  symbol(main_, 259 + index);
  const std::uint32_t stored = length - 2;
  const unsigned slot = slot_of(kLengthBase, 28, stored);
  symbol(repeat_length_, slot);
  put(stored - kLengthBase[slot], kLengthBits[slot]);
}

void Rar29Encoder::filter(const Filter& f) {
  // A program gets its number from its first use in this encoder; later filters with it only name
  // it.
  unsigned number = 0;
  while (number < defined_.size() && defined_[number] != f.program) ++number;
  const bool is_new = number == defined_.size();
  if (is_new) defined_.push_back(f.program);

  bool any_register = false;
  unsigned mask = 0;
  for (unsigned i = 0; i < 7; ++i) {
    if (f.registers[i]) {
      any_register = true;
      mask |= 1u << i;
    }
  }
  CodeWriter code;
  code.number(number + 1);  // 0 would drop every definition
  code.number(f.start);
  code.number(f.length);
  if (any_register) {
    code.put(mask, 7);
    for (unsigned i = 0; i < 7; ++i) {
      if (f.registers[i]) code.number(*f.registers[i]);
    }
  }
  // Only a program's first use carries its size and its bytes.
  if (is_new) {
    const std::string program = program_bytes(f.program);
    code.number(static_cast<std::uint32_t>(program.size()));
    for (const char c : program) code.put(static_cast<std::uint8_t>(c), 8);
  }

  // The first byte: a numbered filter with its length, maybe registers,
  // then how long the code is.
  const unsigned first = 0x80 | 0x20 | (any_register ? 0x10 : 0);
  const std::size_t size = code.bytes.size();
  symbol(main_, 257);
  // The low three bits give the code's size: size - 1 up to 6 bytes; 6 and then a byte of size - 7
  // up to 262; else 7 and then 16 bits. 10 bytes give first | 6 and then 3.
  if (size <= 6) {
    put(first | static_cast<unsigned>(size - 1), 8);
  } else if (size <= 262) {
    put(first | 6, 8);
    put(static_cast<std::uint32_t>(size - 7), 8);
  } else {
    put(first | 7, 8);
    put(static_cast<std::uint32_t>(size), 16);
  }
  for (const char c : code.bytes) put(static_cast<std::uint8_t>(c), 8);
}

// Symbol 256 with a 1 bit; end_of_file() sends 0 there instead, then whether tables follow.
void Rar29Encoder::end_of_block() {
  symbol(main_, 256);
  put(1, 1);
}

void Rar29Encoder::end_of_file(bool tables_next) {
  symbol(main_, 256);
  put(0, 1);
  put(tables_next ? 1 : 0, 1);
}

// Hands over the member's bytes and starts the next member at a byte boundary; the codes and
// defined programs stay.
std::string Rar29Encoder::finish_member() {
  std::string member;
  member.swap(bytes_);
  bit_count_ = 0;
  return member;
}

}  // namespace launcher::fixtures
