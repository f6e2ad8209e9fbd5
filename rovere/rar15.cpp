// The RAR 1.5 method (unpack version 15): LZ77 over a 64 KiB window with no
// stored tables. Every choice is coded with fixed prefix codes picked by
// running averages of what came before, and literals, match offsets and
// flag bytes are coded as places in lists that adapt as they are used.
// Flag bits say whether the next step is a literal, a long match or a short
// match; after a long run of literals the stream may switch to a mode of
// literals only, with a few short matches of their own.
//
// In a solid archive a member continues all of it (lists, averages, recent
// offsets, the selector form), except its flag byte, that mode and the
// count of repeated matches, which every member starts afresh.

#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "rovere/bit_input.hpp"
#include "rovere/huffman.hpp"
#include "rovere/member_output.hpp"
#include "rovere/step_decoder.hpp"
#include "rovere/stream.hpp"

namespace rovere {
namespace rar15 {
namespace {

// A fixed prefix code given by how many codes each length has, handed out
// in order of length, then symbol.
Huffman fixed_code(std::initializer_list<std::pair<unsigned, unsigned>> counts) {
  std::vector<std::uint8_t> lengths;
  for (const auto& [length, count] : counts)
    lengths.insert(lengths.end(), count, static_cast<std::uint8_t>(length));
  Huffman code;
  code.build(lengths);
  return code;
}

// Short match selectors 0 to 13 as bit strings: the set for a running
// average of selectors below 37, and the set for one above. In the wide
// form that a stream may switch to, "101" becomes "1010", which frees
// "1011" for selector 14.
using SelectorCodes = std::array<std::string_view, 14>;
constexpr std::array<SelectorCodes, 2> kSelectors = {{
    {"0", "101", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100", "1000",
     "10010", "100110", "100111"},
    {"00", "010", "011", "101", "1101", "1110", "11110", "111110", "111111", "1100", "1000", "10010",
     "100110", "100111"},
}};

// For each next byte of the stream, the selector it starts with (low four
// bits) and its code's length (above).
using SelectorTable = std::array<std::uint8_t, 256>;

SelectorTable selector_table(const SelectorCodes& codes, bool wide) {
  SelectorTable table{};
  auto add = [&table](unsigned selector, std::string_view code) {
    unsigned value = 0;
    for (const char bit : code) value = (value << 1) | static_cast<unsigned>(bit == '1');
    const auto length = static_cast<unsigned>(code.size());
    const unsigned first = value << (8 - length);
    for (unsigned next = first; next < first + (1u << (8 - length)); ++next)
      table[next] = static_cast<std::uint8_t>((length << 4) | selector);
  };
  for (unsigned selector = 0; selector < codes.size(); ++selector)
    add(selector, wide && codes[selector] == "101" ? "1010" : codes[selector]);
  if (wide) add(14, "1011");
  return table;
}

struct Codes {
  // Literal, offset and flag places, by how far down its list the running
  // average says a place lies.
  std::array<Huffman, 5> places = {
      fixed_code({{4, 8}, {5, 8}, {6, 8}, {7, 9}, {12, 224}}),
      fixed_code({{5, 4}, {6, 40}, {7, 16}, {8, 16}, {9, 4}, {11, 47}, {12, 130}}),
      fixed_code({{5, 2}, {6, 5}, {7, 46}, {8, 64}, {9, 116}, {10, 24}}),
      fixed_code({{6, 2}, {7, 14}, {8, 202}, {9, 33}, {10, 6}}),
      fixed_code({{8, 255}, {9, 2}}),
  };
  Huffman short_lengths =
      fixed_code({{2, 2}, {3, 1}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {12, 224}});
  Huffman long_lengths =
      fixed_code({{3, 5}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {11, 2}, {12, 220}});
  // By [running average of selectors at 37 or more][wide form].
  std::array<std::array<SelectorTable, 2>, 2> selectors = {{
      {selector_table(kSelectors[0], false), selector_table(kSelectors[0], true)},
      {selector_table(kSelectors[1], false), selector_table(kSelectors[1], true)},
  }};
};

const Codes& codes() {
  static const Codes instance;
  return instance;
}

// A list of 256 byte values in which a value moves up each time its place
// is used. Each entry keeps its value in the high byte and a use count in
// the low one; `next[count]` is the place the next entry used at that count
// moves to. Counts at `limit` start the list's counts over by rank.
class PlaceList {
 public:
  explicit PlaceList(unsigned limit) : limit_(limit) {}

  void start(unsigned (*value_at)(unsigned), bool ranked) {
    for (unsigned i = 0; i < entries_.size(); ++i) entries_[i] = static_cast<std::uint16_t>(value_at(i) << 8);
    next_.fill(0);
    if (ranked) rank();
  }

  // The value at `place`, which then moves up.
  Result<std::uint8_t> take(unsigned place) {
    std::uint16_t entry = entries_[place];
    if ((entry & 0xFF) >= limit_) {
      rank();
      entry = entries_[place];
    }
    const unsigned moved_to = next_[entry & 0xFF]++;
    if (moved_to >= entries_.size()) return corrupt("place list out of order");
    entries_[place] = entries_[moved_to];
    entries_[moved_to] = static_cast<std::uint16_t>(entry + 1);
    return static_cast<std::uint8_t>(entry >> 8);
  }

 private:
  // Counts by rank: the first 32 places count 7, the next 32 count 6, and
  // so on down to 0.
  void rank() {
    for (unsigned i = 0; i < entries_.size(); ++i)
      entries_[i] = static_cast<std::uint16_t>((entries_[i] & 0xFF00) | (7 - i / 32));
    next_.fill(0);
    for (unsigned count = 0; count < 7; ++count) next_[count] = static_cast<std::uint16_t>((7 - count) * 32);
  }

  unsigned limit_;
  std::array<std::uint16_t, 256> entries_{};
  std::array<std::uint16_t, 256> next_{};
};

// What a stream keeps from one member to the next.
struct Rar15State {
  PlaceList flag_places{0xFF};
  PlaceList literal_places{0xA1};
  PlaceList offset_places{0xFF};
  std::array<std::uint8_t, 256> short_offsets{};  // moved one place up when used

  unsigned literal_average = 0;   // of literal places
  unsigned offset_average = 0;    // of long match offset places
  unsigned length_average = 0;    // of long match lengths
  unsigned selector_average = 0;  // of short match selectors
  unsigned near_average = 0;      // of long matches that were short and near
  unsigned literal_weight = 0;    // against match_weight: which kind the flags expect
  unsigned match_weight = 0;
  std::uint32_t max_offset = 0;  // offsets at or past it get one more byte
  unsigned literal_run = 0;      // literals since the last match
  bool wide_selectors = false;

  std::uint32_t last_offset = 0;
  std::uint32_t last_length = 0;
  std::array<std::uint32_t, 4> old_offsets{};
  unsigned old_index = 0;

  void reset() {
    flag_places.start([](unsigned i) { return (256 - i) & 0xFF; }, false);
    literal_places.start([](unsigned i) { return i; }, false);
    offset_places.start([](unsigned i) { return i; }, true);
    for (unsigned i = 0; i < short_offsets.size(); ++i) short_offsets[i] = static_cast<std::uint8_t>(i);
    literal_average = 0x3500;
    offset_average = 0;
    length_average = 0;
    selector_average = 0;
    near_average = 0;
    literal_weight = match_weight = 0x80;
    max_offset = 0x2001;
    literal_run = 0;
    wide_selectors = false;
    last_offset = last_length = 0;
    old_offsets.fill(0);
    old_index = 0;
  }
};

// One member's decoding over the stream's state and window.
class Unpacker {
 public:
  Unpacker(Rar15State& state, Window& window, Source& source, std::uint64_t packed_size, std::uint64_t size,
           Sink& sink)
      : s_(state), c_(codes()), in_(source, packed_size), out_(window, sink, size, window.size) {}

  Result<void> run() {
    ROVERE_TRY(in_.fill());
    ROVERE_TRY(decode_steps(in_, out_, [this] { return step(); }));
    out_.finish();
    return {};
  }

 private:
  Result<void> step() {
    if (literals_only_) return literal();
    const bool expect_match = s_.match_weight > s_.literal_weight;
    if (ROVERE_TRY(flag())) return expect_match ? long_match() : literal();
    if (ROVERE_TRY(flag())) return expect_match ? literal() : long_match();
    return short_match();
  }

  Result<bool> flag() {
    if (flag_count_ == 0) {
      const unsigned place = ROVERE_TRY(read_symbol(in_, c_.places[2]));
      if (place > 0xFF) return corrupt("bad flag place");
      flags_ = ROVERE_TRY(s_.flag_places.take(place));
      flag_count_ = 8;
    }
    --flag_count_;
    return ((flags_ >> flag_count_) & 1) != 0;
  }

  const Huffman& literal_code() const {
    const unsigned a = s_.literal_average;
    return c_.places[a < 0xE00 ? 0 : a < 0x3600 ? 1 : a < 0x5E00 ? 2 : a < 0x7600 ? 3 : 4];
  }

  Result<void> literal() {
    const unsigned code = ROVERE_TRY(read_symbol(in_, literal_code()));
    unsigned place = code & 0xFF;
    if (literals_only_) {
      if (code == 0) {
        // Leaves the mode, or a match of 3 or 4 bytes.
        if (in_.bits(1)) {
          literals_only_ = false;
          s_.literal_run = 0;
          return {};
        }
        const std::uint32_t length = in_.bits(1) ? 4 : 3;
        const std::uint32_t high = ROVERE_TRY(read_symbol(in_, c_.places[2]));
        return out_.copy_within_member((high << 5) | in_.bits(5), length);
      }
      place = code - 1;
    } else if (s_.literal_run++ >= 16 && flag_count_ == 0) {
      literals_only_ = true;
    }
    s_.literal_average += place;
    s_.literal_average -= s_.literal_average >> 8;
    s_.literal_weight += 16;
    if (s_.literal_weight > 0xFF) {
      s_.literal_weight = 0x90;
      s_.match_weight >>= 1;
    }
    out_.put(ROVERE_TRY(s_.literal_places.take(place)));
    return {};
  }

  void remember(std::uint32_t offset, std::uint32_t length) {
    s_.last_offset = s_.old_offsets[s_.old_index++ & 3] = offset;
    s_.last_length = length;
  }

  Result<void> long_match() {
    s_.literal_run = 0;
    s_.match_weight += 16;
    if (s_.match_weight > 0xFF) {
      s_.match_weight = 0x90;
      s_.literal_weight >>= 1;
    }
    unsigned raw_length;
    if (s_.length_average >= 122) {
      raw_length = ROVERE_TRY(read_symbol(in_, c_.long_lengths));
    } else if (s_.length_average >= 64) {
      raw_length = ROVERE_TRY(read_symbol(in_, c_.short_lengths));
    } else {
      raw_length = 0;
      while (raw_length < 8 && in_.bits(1) == 0) ++raw_length;
      if (raw_length == 8) raw_length = in_.bits(8);
    }
    const unsigned a = s_.offset_average;
    const unsigned place = ROVERE_TRY(read_symbol(in_, c_.places[a < 0x700 ? 0 : a < 0x2900 ? 1 : 2]));
    if (place > 0xFF) return corrupt("bad offset place");
    const std::uint32_t offset = (std::uint32_t{ROVERE_TRY(s_.offset_places.take(place))} << 7) | in_.bits(7);

    std::uint32_t length = raw_length + 3;
    if (offset >= s_.max_offset) ++length;
    if (offset <= 256) length += 8;
    const std::uint32_t old_max = s_.max_offset;
    s_.max_offset = s_.near_average > 0xB0 || (s_.literal_average >= 0x2A00 && s_.length_average < 0x40)
                        ? 0x7F00
                        : 0x2001;
    s_.length_average += raw_length;
    s_.length_average -= s_.length_average >> 5;
    s_.offset_average += place;
    s_.offset_average -= s_.offset_average >> 8;
    if (raw_length == 0 && offset <= old_max) {
      ++s_.near_average;
      s_.near_average -= s_.near_average >> 8;
    } else if (raw_length != 1 && raw_length != 4 && s_.near_average > 0) {
      --s_.near_average;
    }
    remember(offset, length);
    return out_.copy_within_member(offset, length);
  }

  Result<void> short_match() {
    s_.literal_run = 0;
    if (repeats_ == 2) {
      if (in_.bits(1)) return out_.copy_within_member(s_.last_offset, s_.last_length);
      repeats_ = 0;
    }
    const SelectorTable& table = c_.selectors[s_.selector_average >= 37][s_.wide_selectors];
    const std::uint8_t entry = table[in_.peek16() >> 8];
    in_.skip(entry >> 4);
    const unsigned selector = entry & 0xF;

    if (selector < 9) {
      repeats_ = 0;
      s_.selector_average += selector;
      s_.selector_average -= s_.selector_average >> 4;
      const unsigned place = ROVERE_TRY(read_symbol(in_, c_.places[2])) & 0xFF;
      const std::uint8_t offset = s_.short_offsets[place];
      if (place != 0) {
        s_.short_offsets[place] = s_.short_offsets[place - 1];
        s_.short_offsets[place - 1] = offset;
      }
      remember(offset + 1u, selector + 2);
      return out_.copy_within_member(offset + 1u, selector + 2);
    }
    if (selector == 9) {
      ++repeats_;
      return out_.copy_within_member(s_.last_offset, s_.last_length);
    }
    repeats_ = 0;
    if (selector < 14) {
      const std::uint32_t offset = s_.old_offsets[(s_.old_index - (selector - 9)) & 3];
      std::uint32_t length = ROVERE_TRY(read_symbol(in_, c_.short_lengths)) + 2;
      if (length == 0x101 && selector == 10) {
        s_.wide_selectors = !s_.wide_selectors;
        return {};
      }
      if (offset > 256) ++length;
      if (offset >= s_.max_offset) ++length;
      remember(offset, length);
      return out_.copy_within_member(offset, length);
    }
    // Far and not remembered among the recent offsets.
    const std::uint32_t length = ROVERE_TRY(read_symbol(in_, c_.long_lengths)) + 5;
    const std::uint32_t offset = in_.bits(15) + 0x8000;
    s_.last_offset = offset;
    s_.last_length = length;
    return out_.copy_within_member(offset, length);
  }

  Rar15State& s_;
  const Codes& c_;
  BitInput in_;
  MemberOutput out_;
  // What every member starts afresh.
  unsigned flag_count_ = 0;  // flag bits left in flags_
  std::uint8_t flags_ = 0;
  bool literals_only_ = false;
  unsigned repeats_ = 0;  // short matches in a row that repeated the last one
};

}  // namespace
}  // namespace rar15

std::unique_ptr<MethodDecoder> make_rar15_decoder(const Limits&) {
  return std::make_unique<StepDecoder<rar15::Rar15State, rar15::Unpacker>>();
}

}  // namespace rovere
