/*
 * Turns plans of literals and matches into the packed bit streams of two LZ methods, replaying
 * along the way the adaptive state a reader of those streams keeps, so each code chosen is the one
 * that state calls for. Each writer holds the stream's whole unpacked history and its state across
 * members, and encode_rar20 and encode_rar15 feed the members of a list through one writer in
 * order. The RAR 2.0 writer first turns a block's steps or samples into items, derives Huffman
 * tables from their counts, then writes the tables and the items. The RAR 1.5 writer uses fixed
 * codes and self-ordering lists, and holds back each flag byte until the eight flags it carries
 * are known.
 */
#include "testing/rar15_rar20_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace launcher::fixtures {

// Distance 0 is what marks a step as a literal.
LzStep literal(std::uint8_t byte) {
  return {.distance = 0, .length = 0, .literal = byte};
}

LzStep match(std::uint32_t distance, std::uint32_t length) {
  return {.distance = distance, .length = length, .literal = 0};
}

std::vector<LzStep> literals(std::string_view bytes) {
  std::vector<LzStep> steps;
  for (const char c : bytes) steps.push_back(literal(static_cast<std::uint8_t>(c)));
  return steps;
}

// The member carries the packed bytes, the size and CRC-32 of the unpacked bytes, and method 0x33.
RarMember rar4_compressed(std::string name, const EncodedMember& encoded, std::uint8_t version, bool solid) {
  RarMember m;
  m.name = std::move(name);
  m.data = encoded.packed;
  m.unpacked_size = encoded.data.size();
  m.crc = crc32(encoded.data);
  m.unpack_version = version;
  m.method = 0x33;
  m.solid = solid;
  m.window_bits = version == 15 ? 0 : 4;  // 64 KiB and 1 MiB
  return m;
}

// The writers and their helpers, kept apart from the RAR 2.9 and 5.0
// encoders' helpers of the same names.
namespace rar15_rar20 {
namespace {

[[noreturn]] void refuse(const char* why) {
  throw std::invalid_argument(why);
}

// unar reads a code by looking ten bits ahead of where it starts, and
// fails when that reaches past the member's packed data (as it does on the
// last code of some real members): two spare bytes end every member.
std::string with_room(std::string packed) {
  return packed.append(2, '\0');
}

// Bits, most significant first.
class BitWriter {
 public:
  // Writes bits from count - 1 down to 0, opening a zeroed byte whenever the position reaches a
  // byte boundary; put(5, 3) on an empty writer gives the byte 0xA0.
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (used_ % 8 == 0) bytes_.push_back('\0');
      if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (used_ % 8)));
      ++used_;
    }
  }
  // Resets the position too, so the next put starts a fresh byte in a new string.
  std::string take() {
    used_ = 0;
    return std::exchange(bytes_, {});
  }

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

struct Code {
  std::uint32_t bits = 0;
  unsigned length = 0;
};

// Codes handed out in order of length, then symbol, as RAR reads them.
std::vector<Code> canonical(const std::vector<std::uint8_t>& lengths) {
  // Codes of one length are consecutive and the counter doubles between lengths: for lengths {2,
  // 1, 2}, symbol 1 gets 0, the counter becomes 2, and symbols 0 and 2 get 10 and 11. Symbols of
  // length 0 keep an empty code.
  std::vector<Code> codes(lengths.size());
  std::uint32_t next = 0;
  for (unsigned length = 1; length <= 15; ++length) {
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == length) codes[s] = {next++, length};
    }
    next <<= 1;
  }
  return codes;
}

// Refuses a symbol past the table or with length 0, which has no code to write.
void put(BitWriter& out, const std::vector<Code>& codes, unsigned symbol) {
  if (symbol >= codes.size() || codes[symbol].length == 0) refuse("symbol without a code");
  out.put(codes[symbol].bits, codes[symbol].length);
}

// Huffman code lengths of at most `limit` bits from how often each symbol
// is used: for every symbol, or only for those used.
std::vector<std::uint8_t> code_lengths(std::vector<std::uint64_t> counts, unsigned limit, bool every_symbol) {
  // Adding one to each count gives every unused symbol a code too, so a later block may keep these
  // tables and still use it.
  if (every_symbol) {
    for (auto& c : counts) ++c;
  }
  const std::size_t n = counts.size();
  std::vector<std::uint8_t> lengths(n);
  std::vector<std::size_t> used;
  for (std::size_t s = 0; s < n; ++s) {
    if (counts[s] != 0) used.push_back(s);
  }
  // A lone symbol still needs one bit; with none used, every length stays zero.
  if (used.size() == 1) lengths[used[0]] = 1;
  if (used.size() < 2) return lengths;
  while (true) {
    using Node = std::pair<std::uint64_t, std::size_t>;
    // A min-heap of (count, node): ties go to the lower node number, so equal counts always give
    // the same tree. Leaves are the symbols 0 to n - 1 and merged nodes are numbered from n, hence
    // 2n parents.
    std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
    std::vector<std::size_t> parent(2 * n, 0);
    for (const auto s : used) queue.push({counts[s], s});
    std::size_t next = n;
    while (queue.size() > 1) {
      const auto a = queue.top();
      queue.pop();
      const auto b = queue.top();
      queue.pop();
      parent[a.second] = parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    // The last merge made the root; a symbol's length is the number of steps from it up to the
    // root.
    const std::size_t root = next - 1;
    unsigned longest = 0;
    for (const auto s : used) {
      unsigned depth = 0;
      for (std::size_t at = s; at != root; at = parent[at]) ++depth;
      lengths[s] = static_cast<std::uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= limit) return lengths;
    // Too deep: halve every count, rounding up so none falls to zero, which flattens the tree;
    // then build it again until the longest code fits.
    for (const auto s : used) counts[s] = (counts[s] + 1) / 2;
  }
}

// ---- RAR 2.0 ----

constexpr unsigned kMainSymbols = 298;
// Symbol counts of the LZ tables; the audio table has 256 byte codes plus symbol 256, which ends a
// block.
constexpr unsigned kOffsetSymbols = 48;
constexpr unsigned kLengthSymbols = 28;
constexpr unsigned kAudioSymbols = 257;

constexpr std::array<std::uint32_t, 28> kLengthBase = {0,  1,  2,  3,   4,   5,   6,   7,  8,  10,
                                                       12, 14, 16, 20,  24,  28,  32,  40, 48, 56,
                                                       64, 80, 96, 112, 128, 160, 192, 224};
constexpr std::array<unsigned, 28> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Extra-bit ranges for the length-2 matches, covering d - 1 from 0 to 255.
constexpr std::array<std::uint32_t, 8> kShortBase = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr std::array<unsigned, 8> kShortBits = {2, 2, 3, 4, 5, 6, 6, 6};

// Slots 0 to 3 hold one offset each, slots 4 to 35 come in pairs of 1 to 16 extra bits, and slots
// 36 to 47 take 16 bits each.
unsigned offset_bits(unsigned slot) {
  return slot < 4 ? 0 : slot < 36 ? slot / 2 - 1 : 16;
}

// A value as a slot of a table of bases and extra bits.
struct Slot {
  unsigned slot;
  std::uint32_t extra;
  unsigned bits;
};

// Finds the slot whose range holds value; the highest range ends at 224 + 31 = 255, so nothing
// above 255 has a slot.
std::optional<Slot> length_slot(std::uint32_t value) {
  for (unsigned s = 0; s < kLengthBase.size(); ++s) {
    if (value >= kLengthBase[s] && value < kLengthBase[s] + (1u << kLengthBits[s]))
      return Slot{s, value - kLengthBase[s], kLengthBits[s]};
  }
  return std::nullopt;
}

// Walks the slots adding up their sizes; the 48 slots cover 0 to 1048575. Example: value 299
// passes slots 0 to 15 (256 values) and lands in slot 16, extra 43 in 7 bits.
Slot offset_slot(std::uint32_t value) {
  std::uint32_t base = 0;
  for (unsigned s = 0; s < kOffsetSymbols; ++s) {
    const std::uint32_t next = base + (1u << offset_bits(s));
    if (value < next) return {s, value - base, offset_bits(s)};
    base = next;
  }
  refuse("offset over 1 MiB");
}

// The multimedia predictor of one channel, as the format defines it.
struct Predictor {
  int k[5] = {};
  int d[4] = {};
  int last_delta = 0;
  std::uint32_t dif[11] = {};
  std::uint32_t count = 0;
  int last = 0;

  // The code that yields `byte`, with the predictor moved past it.
  unsigned code_for(std::uint8_t byte, int& channel_delta) {
    // Shifts the delta history, predicts from the last byte and the weighted deltas (channel_delta
    // being the last delta of the channel before), and codes the byte as predicted minus byte,
    // modulo 256.
    ++count;
    d[3] = d[2];
    d[2] = d[1];
    d[1] = last_delta - d[0];
    d[0] = last_delta;
    const int predicted =
        ((8 * last + k[0] * d[0] + k[1] * d[1] + k[2] * d[2] + k[3] * d[3] + k[4] * channel_delta) >> 3) &
        0xFF;
    const unsigned code = static_cast<unsigned>((predicted - byte) & 0xFF);
    // err is the signed code times 8; dif[0] scores keeping the weights, while dif[2i + 1] and
    // dif[2i + 2] score the change that lowers or raises weight i.
    const int err = static_cast<std::int8_t>(code) * 8;
    const int terms[5] = {d[0], d[1], d[2], d[3], channel_delta};
    dif[0] += static_cast<std::uint32_t>(std::abs(err));
    for (int i = 0; i < 5; ++i) {
      dif[2 * i + 1] += static_cast<std::uint32_t>(std::abs(err - terms[i]));
      dif[2 * i + 2] += static_cast<std::uint32_t>(std::abs(err + terms[i]));
    }
    // The byte's delta becomes both this channel's last delta and the one handed to the next
    // channel's predictor.
    channel_delta = last_delta = static_cast<std::int8_t>(byte - last);
    last = byte;
    // Every 32 bytes the lowest score wins: an odd winner lowers its weight and an even one raises
    // it, held within -17 to 16, and the scores start over.
    if (count % 32 == 0) {
      int best = 0;
      for (int i = 1; i < 11; ++i) {
        if (dif[i] < dif[best]) best = i;
      }
      std::fill(std::begin(dif), std::end(dif), 0u);
      if (best > 0) {
        int& weight = k[(best - 1) / 2];
        if (best % 2 == 1 && weight >= -16) --weight;
        if (best % 2 == 0 && weight < 16) ++weight;
      }
    }
    return code;
  }
};

// What a block codes: symbols of its tables, each with extra bits after it.
struct Item {
  unsigned table;  // 0 main, 1 offsets, 2 lengths, 3 + channel: audio
  unsigned symbol;
  std::uint32_t extra = 0;
  unsigned bits = 0;
};

class Rar20Writer {
 public:
  // history_ runs through every member, so begin marks where this member's bytes start; started_,
  // set after the first member, lets later members keep or replace the tables.
  EncodedMember write(const Rar20Member& member) {
    const std::size_t begin = history_.size();
    for (std::size_t b = 0; b < member.blocks.size(); ++b) block(member.blocks[b], b == 0);
    started_ = true;
    return {with_room(out_.take()), history_.substr(begin)};
  }

 private:
  void block(const Rar20Block& block, bool first_of_member) {
    if (block.channels > 4) refuse("more than four channels");
    const bool audio = block.channels > 0;
    if (block.same_tables) {
      // Tables may be kept only at the start of a continuing member, where no end-of-block symbol
      // is needed, and only with the mode and channel count they were built for.
      if (!first_of_member || !started_) refuse("only a continuing member may keep the tables");
      if (audio != audio_ || (audio && block.channels != channels_))
        refuse("the tables are for another mode");
    } else if (started_ || !first_of_member) {
      // The last block's tables announce new ones.
      put(out_, codes_[audio_ ? 3 + channel_ : 0], audio_ ? 256 : 269);
    }
    std::vector<Item> items;
    if (audio) {
      // The channel turn carries on from the block before only while it names a channel of this
      // block; otherwise it starts again at channel 0.
      if (!block.same_tables && channel_ >= block.channels) channel_ = 0;
      for (const char c : block.samples) {
        const auto byte = static_cast<std::uint8_t>(c);
        items.push_back({3 + channel_, predictors_[channel_].code_for(byte, channel_delta_)});
        history_.push_back(c);
        if (++channel_ == block.channels) channel_ = 0;
      }
    } else {
      for (const auto& step : block.steps) lz_step(step, items);
    }
    // Items are gathered first because the tables come from their counts; only then are the tables
    // written, and after them the items.
    if (!block.same_tables) tables(block, items);
    for (const auto& item : items) {
      put(out_, codes_[item.table], item.symbol);
      out_.put(item.extra, item.bits);
    }
  }

  void lz_step(const LzStep& step, std::vector<Item>& items) {
    if (step.distance == 0) {
      items.push_back({0, step.literal});
      history_.push_back(static_cast<char>(step.literal));
      return;
    }
    const std::uint32_t d = step.distance;
    const std::uint32_t length = step.length;
    if (d > history_.size()) refuse("match before the stream");
    // far counts the thresholds the distance passes (8 KiB and 256 KiB); each one shortens the
    // stored length by one.
    const std::uint32_t far = (d >= 0x2000) + (d >= 0x40000);
    bool coded = false;
    // Symbol 256 repeats the previous match exactly, with nothing after it.
    if (d == last_offset_ && length == last_length_) {
      items.push_back({0, 256});
      coded = true;
    }
    // Symbols 257 to 260 reuse the k-th most recent distance, newest first, with the length less 2
    // and the adjustment going through the length table; a length with no slot falls through to
    // the later cases.
    for (unsigned k = 1; k <= 4 && !coded; ++k) {
      if (old_[(old_index_ - k) & 3] != d) continue;
      const std::uint32_t adjust = (d >= 0x101) + far;
      if (length < 2 + adjust) continue;
      if (const auto slot = length_slot(length - 2 - adjust)) {
        items.push_back({0, 256 + k});
        items.push_back({2, slot->slot, slot->extra, slot->bits});
        coded = true;
      }
    }
    // Length-2 matches within 256 bytes use symbols 261 to 268: d = 10 gives d - 1 = 9, in the
    // third range (8 to 15), so symbol 263 with 1 in 3 bits.
    if (!coded && length == 2 && d <= 256) {
      for (unsigned s = 0; s < 8 && !coded; ++s) {
        if (d - 1 >= kShortBase[s] && d - 1 < kShortBase[s] + (1u << kShortBits[s])) {
          items.push_back({0, 261 + s, d - 1 - kShortBase[s], kShortBits[s]});
          coded = true;
        }
      }
    }
    // Otherwise a full match: symbol 270 plus the slot of length - 3 - far, then the offset slot
    // of d - 1. For d = 300 and length 10 that is symbol 277, then offset slot 16 with 43 in 7
    // bits.
    if (!coded) {
      if (length < 3 + far) refuse("match too short for its distance");
      const auto slot = length_slot(length - 3 - far);
      if (!slot) refuse("match too long");
      const Slot offset = offset_slot(d - 1);
      items.push_back({0, 270 + slot->slot, slot->extra, slot->bits});
      items.push_back({1, offset.slot, offset.extra, offset.bits});
    }
    // Every coded match, a repeat included, enters the ring of four recent distances and becomes
    // the one symbol 256 repeats.
    last_offset_ = old_[old_index_++ & 3] = d;
    last_length_ = length;
    // Copies byte by byte, so a match whose distance is less than its length repeats its own
    // output.
    for (std::uint32_t i = 0; i < length; ++i) history_.push_back(history_[history_.size() - d]);
  }

  // The block's header and tables, built from what it codes.
  void tables(const Rar20Block& block, const std::vector<Item>& items) {
    const bool audio = block.channels > 0;
    const unsigned count =
        audio ? kAudioSymbols * block.channels : kMainSymbols + kOffsetSymbols + kLengthSymbols;
    // Header: the multimedia flag, the changes-only flag and, for audio, channels - 1 in two bits.
    out_.put(audio ? 1 : 0, 1);
    out_.put(block.changes_only ? 1 : 0, 1);
    if (audio) out_.put(block.channels - 1, 2);
    // A full table is sent as changes from all zeros; changes_only keeps the previous block's
    // lengths as the base.
    if (!block.changes_only) lengths_.fill(0);

    std::vector<std::uint8_t> fresh;
    if (audio) {
      for (unsigned c = 0; c < block.channels; ++c) {
        std::vector<std::uint64_t> counts(kAudioSymbols);
        counts[256] = 1;  // ends the block
        for (const auto& item : items) {
          if (item.table == 3 + c) ++counts[item.symbol];
        }
        const auto lengths = code_lengths(counts, 15, !block.sparse);
        fresh.insert(fresh.end(), lengths.begin(), lengths.end());
      }
    } else {
      for (const auto& [table, size] : std::vector<std::pair<unsigned, unsigned>>{
               {0, kMainSymbols}, {1, kOffsetSymbols}, {2, kLengthSymbols}}) {
        std::vector<std::uint64_t> counts(size);
        if (table == 0) counts[269] = 1;  // ends the block
        for (const auto& item : items) {
          if (item.table == table) ++counts[item.symbol];
        }
        const auto lengths = code_lengths(counts, 15, !block.sparse);
        fresh.insert(fresh.end(), lengths.begin(), lengths.end());
      }
    }

    // The table as the length code's symbols: a change of 0 to 15, a
    // repeat of the last length (16), or a run of zeros (17, 18).
    std::vector<Item> coded;
    for (unsigned i = 0; i < count;) {
      unsigned run = 1;
      while (i + run < count && fresh[i + run] == fresh[i]) ++run;
      // Zero runs come first: 3 to 10 zeros go as 17 with run - 3 in 3 bits, and 11 to 138 as 18
      // with run - 11 in 7 bits; a longer run goes on in the next item.
      if (fresh[i] == 0 && run >= 3) {
        run = std::min(run, 138u);
        coded.push_back(run <= 10 ? Item{0, 17, run - 3, 3} : Item{0, 18, run - 11, 7});
      } else if (i > 0 && fresh[i] == fresh[i - 1] && run >= 3) {
        // For lengths 5, 5, 5, 5, 5 the first goes as a change and the four after it as one 16
        // with 1 in 2 bits; runs stop at 6.
        run = std::min(run, 6u);
        coded.push_back({0, 16, run - 3, 2});
      } else {
        run = 1;
        // A plain symbol is the new length minus the old one at that place, modulo 16: a 3 over a
        // previous 7 is sent as 12.
        coded.push_back({0, static_cast<unsigned>((fresh[i] - lengths_[i]) & 0xF)});
      }
      i += run;
    }
    // The length code's own 19 lengths go first, four bits each, and then the run-coded table
    // through that code.
    std::vector<std::uint64_t> counts(19);
    for (const auto& item : coded) ++counts[item.symbol];
    const auto lengths_of_lengths = code_lengths(counts, 15, false);
    for (const auto length : lengths_of_lengths) out_.put(length, 4);
    const auto length_codes = canonical(lengths_of_lengths);
    for (const auto& item : coded) {
      put(out_, length_codes, item.symbol);
      out_.put(item.extra, item.bits);
    }
    // Only the first count entries are replaced; the rest keep their older values as the base for
    // a later changes-only block.
    std::copy(fresh.begin(), fresh.end(), lengths_.begin());

    // The new codes replace only the tables of the block's mode; channel c's 257 lengths sit at c
    // * 257 in fresh and become codes_[3 + c].
    audio_ = audio;
    if (audio) {
      channels_ = block.channels;
      for (unsigned c = 0; c < channels_; ++c)
        codes_[3 + c] =
            canonical({fresh.begin() + c * kAudioSymbols, fresh.begin() + (c + 1) * kAudioSymbols});
    } else {
      codes_[0] = canonical({fresh.begin(), fresh.begin() + kMainSymbols});
      codes_[1] = canonical({fresh.begin() + kMainSymbols, fresh.begin() + kMainSymbols + kOffsetSymbols});
      codes_[2] = canonical({fresh.begin() + kMainSymbols + kOffsetSymbols, fresh.end()});
    }
  }

  BitWriter out_;
  // Every byte unpacked so far, all members together, so matches may reach back into earlier
  // members.
  std::string history_;
  bool started_ = false;
  // The last tables' lengths, the base for changes; sized for four audio channels, the largest
  // table.
  std::array<std::uint8_t, kAudioSymbols * 4> lengths_{};
  // Entries 0 to 2 hold the LZ main, offset and length codes; entries 3 to 6 hold one code per
  // audio channel.
  std::array<std::vector<Code>, 7> codes_;
  bool audio_ = false;
  unsigned channels_ = 1;
  // The channel the next sample belongs to, kept across blocks and members.
  unsigned channel_ = 0;
  int channel_delta_ = 0;
  // One predictor per channel, kept for the whole stream.
  std::array<Predictor, 4> predictors_{};
  std::uint32_t last_offset_ = 0;
  std::uint32_t last_length_ = 0;
  // Ring of the four last match distances, written at old_index_ modulo 4.
  std::array<std::uint32_t, 4> old_{};
  unsigned old_index_ = 0;
};

// ---- RAR 1.5 ----

std::vector<std::uint8_t> fixed_lengths(std::initializer_list<std::pair<unsigned, unsigned>> counts) {
  // Expands (length, count) pairs into a list: {{2, 2}, {3, 1}} gives 2, 2, 3.
  std::vector<std::uint8_t> lengths;
  for (const auto& [length, count] : counts)
    lengths.insert(lengths.end(), count, static_cast<std::uint8_t>(length));
  return lengths;
}

struct FixedCodes15 {
  // Each of the five place codes has 257 symbols, since in literals-only mode symbol 0 is an
  // escape and a literal's place moves up by one; the two length codes have 256.
  std::array<std::vector<Code>, 5> places = {
      canonical(fixed_lengths({{4, 8}, {5, 8}, {6, 8}, {7, 9}, {12, 224}})),
      canonical(fixed_lengths({{5, 4}, {6, 40}, {7, 16}, {8, 16}, {9, 4}, {11, 47}, {12, 130}})),
      canonical(fixed_lengths({{5, 2}, {6, 5}, {7, 46}, {8, 64}, {9, 116}, {10, 24}})),
      canonical(fixed_lengths({{6, 2}, {7, 14}, {8, 202}, {9, 33}, {10, 6}})),
      canonical(fixed_lengths({{8, 255}, {9, 2}})),
  };
  std::vector<Code> short_lengths = canonical(
      fixed_lengths({{2, 2}, {3, 1}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {12, 224}}));
  std::vector<Code> long_lengths = canonical(
      fixed_lengths({{3, 5}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {11, 2}, {12, 220}}));
};

const FixedCodes15& fixed_codes15() {
  // Built once on first use and shared by every writer.
  static const FixedCodes15 codes;
  return codes;
}

// Short match selectors, for running averages below 37 and above.
constexpr std::array<std::array<std::string_view, 14>, 2> kSelectors = {{
    {"0", "101", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100", "1000",
     "10010", "100110", "100111"},
    {"00", "010", "011", "101", "1101", "1110", "11110", "111110", "111111", "1100", "1000", "10010",
     "100110", "100111"},
}};

// A list of byte values whose entries move up as they are used.
class Places {
 public:
  // An entry packs its value above a use count held in the low byte; ranked lists start with
  // counts from 7 down to 0 in groups of 32, the others with every count 0.
  Places(unsigned limit, unsigned (*value_at)(unsigned), bool ranked) : limit_(limit) {
    for (unsigned i = 0; i < 256; ++i) entries_[i] = value_at(i) << 8;
    if (ranked) rank();
  }
  // A linear search by value; refuses a value no entry holds.
  unsigned place_of(unsigned value) const {
    for (unsigned i = 0; i < 256; ++i) {
      if ((entries_[i] >> 8) == value) return i;
    }
    refuse("value missing from its list");
  }
  // Once the entry's count reaches limit, every count is reset by rank(). The entry then swaps
  // with the one at next_[count], that pointer moves on, and the entry's count goes up by one.
  void take(unsigned place) {
    unsigned entry = entries_[place];
    if ((entry & 0xFF) >= limit_) {
      rank();
      entry = entries_[place];
    }
    const unsigned to = next_[entry & 0xFF]++;
    entries_[place] = entries_[to];
    entries_[to] = entry + 1;
  }

 private:
  // Counts follow position: entries 0 to 31 get 7, 32 to 63 get 6, and so on down to 0 for 224 to
  // 255, with next_[c] pointing to the start of the group of count c.
  void rank() {
    for (unsigned i = 0; i < 256; ++i) entries_[i] = (entries_[i] & 0xFF00) | (7 - i / 32);
    next_.fill(0);
    for (unsigned c = 0; c < 7; ++c) next_[c] = (7 - c) * 32;
  }
  unsigned limit_;
  std::array<unsigned, 256> entries_{};
  std::array<unsigned, 256> next_{};
};

class Rar15Writer {
 public:
  // Only the per-member state starts over; history, averages, lists, weights and recent distances
  // carry into the next member.
  EncodedMember write(const Rar15Member& member) {
    const std::size_t begin = history_.size();
    pieces_.clear();
    flag_bytes_.clear();
    flag_count_ = 0;
    literals_only_ = false;
    repeats_ = 0;
    for (const auto& step : member.steps) {
      if (step.distance == 0) {
        literal(step.literal);
      } else {
        match(step.distance, step.length);
      }
    }
    // The flag bytes are known only now; they precede the steps they serve.
    BitWriter out;
    std::size_t flag = 0;
    for (const auto& piece : pieces_) {
      // Each placeholder takes the next flag byte and codes its place in flags_ with the third
      // place code, moving it in the list in the same order the bytes come.
      if (piece.flag) {
        const unsigned place = flags_.place_of(flag_bytes_[flag++]);
        flags_.take(place);
        put(out, codes_.places[2], place);
      } else {
        out.put(piece.value, piece.count);
      }
    }
    return {with_room(out.take()), history_.substr(begin)};
  }

 private:
  // Either plain bits to write, or a placeholder for the next flag byte.
  struct Piece {
    bool flag;
    std::uint32_t value;
    unsigned count;
  };

  void bits(std::uint32_t value, unsigned count) { pieces_.push_back({false, value, count}); }
  void code(const std::vector<Code>& codes, unsigned symbol) {
    if (symbol >= codes.size()) refuse("symbol without a code");
    bits(codes[symbol].bits, codes[symbol].length);
  }
  // Opens a new flag byte when the last one is full; flags fill it from the top bit down, and the
  // unused low bits stay 0.
  void flag(bool bit) {
    if (flag_count_ == 0) {
      pieces_.push_back({true, 0, 0});
      flag_bytes_.push_back(0);
      flag_count_ = 8;
    }
    --flag_count_;
    if (bit) flag_bytes_.back() = static_cast<std::uint8_t>(flag_bytes_.back() | (1u << flag_count_));
  }
  void flags_for(bool long_match) {
    // One bit when the step is of the kind the weights expect, two if not.
    const bool expect_match = match_weight_ > literal_weight_;
    // With equal weights, as at the start (0x80 each), a literal is expected, so a literal's flags
    // are 1 and a long match's are 01; short matches send 00 through selector().
    if (long_match != expect_match) flag(false);
    flag(true);
  }
  const std::vector<Code>& literal_codes() const {
    // The running literal average picks one of the five codes; the starting 0x3500 picks the
    // second.
    const unsigned a = literal_average_;
    return codes_.places[a < 0xE00 ? 0 : a < 0x3600 ? 1 : a < 0x5E00 ? 2 : a < 0x7600 ? 3 : 4];
  }

  void literal(std::uint8_t byte) {
    const unsigned place = literals_.place_of(byte);
    // In literals-only mode no flags are sent and place + 1 is coded, keeping symbol 0 as the
    // escape to a match.
    if (literals_only_) {
      code(literal_codes(), place + 1);
    } else {
      flags_for(false);
      code(literal_codes(), place);
      // From the 17th literal in a row on, and only once the current flag byte is full, the writer
      // drops into literals-only mode.
      if (literal_run_++ >= 16 && flag_count_ == 0) literals_only_ = true;
    }
    // Averages decay by 1/256 per step; a weight passing 0xFF falls back to 0x90 and halves the
    // other weight.
    literal_average_ += place;
    literal_average_ -= literal_average_ >> 8;
    literal_weight_ += 16;
    if (literal_weight_ > 0xFF) {
      literal_weight_ = 0x90;
      match_weight_ >>= 1;
    }
    // The byte's entry moves up, so frequent bytes get lower places.
    literals_.take(place);
    history_.push_back(static_cast<char>(byte));
  }

  // Copies byte by byte, so overlapping matches repeat their own output.
  void copy(std::uint32_t d, std::uint32_t length) {
    if (d == 0 || d > history_.size()) refuse("match before the stream");
    for (std::uint32_t i = 0; i < length; ++i) history_.push_back(history_[history_.size() - d]);
  }
  void remember(std::uint32_t d, std::uint32_t length) {
    last_offset_ = old_[old_index_++ & 3] = d;
    last_length_ = length;
  }
  void match(std::uint32_t d, std::uint32_t length) {
    if (d == 0 || d > history_.size()) refuse("match before the stream");
    if (literals_only_) {
      // A 3- or 4-byte match within 8223 bytes, so that d >> 5 is at most 256, goes as escape, bit
      // 0, a bit for length 4, d >> 5 by the third place code and d's low 5 bits. d = 100 gives 3
      // and 4, and such a match stays out of the recent distances.
      if ((length == 3 || length == 4) && d <= 8223) {
        code(literal_codes(), 0);
        bits(0, 1);
        bits(length == 4, 1);
        code(codes_.places[2], d >> 5);
        bits(d & 31, 5);
        copy(d, length);
        return;
      }
      // Any other match first leaves the mode (escape, bit 1) and is then coded as below.
      code(literal_codes(), 0);
      bits(1, 1);
      literals_only_ = false;
      literal_run_ = 0;
    }
    // A repeat of the last match goes by selector 9 the first two times, and from the third time
    // on by a single bit after the flags.
    if (d == last_offset_ && length == last_length_) {
      if (repeats_ == 2) {
        // After two repeats one bit repeats the last match once more.
        literal_run_ = 0;
        flag(false);
        flag(false);
        bits(1, 1);
      } else {
        selector(9);
      }
      copy(d, length);
      return;
    }
    // Matches of 2 to 10 bytes within 256 use selector length - 2, then the place of d - 1 in a
    // list where each use moves the entry one step toward the front.
    if (d <= 256 && length >= 2 && length <= 10) {
      selector(length - 2);
      selector_average_ += length - 2;
      selector_average_ -= selector_average_ >> 4;
      unsigned place = 0;
      while (short_offsets_[place] != d - 1) ++place;
      code(codes_.places[2], place);
      if (place != 0) std::swap(short_offsets_[place], short_offsets_[place - 1]);
      remember(d, length);
      copy(d, length);
      return;
    }
    // Recent distances go by selectors 10 to 13, with the length less 2 and the adjustment through
    // the short length code; raw 255 is never sent with selector 10, since that pair switches to
    // the wide form.
    for (unsigned k = 1; k <= 4; ++k) {
      if (old_[(old_index_ - k) & 3] != d) continue;
      const std::uint32_t adjust = (d > 256) + (d >= max_offset_);
      if (length < 2 + adjust) continue;
      const std::uint32_t raw = length - 2 - adjust;
      if (raw > 255 || (k == 1 && raw == 255)) continue;
      selector(9 + k);
      code(codes_.short_lengths, raw);
      remember(d, length);
      copy(d, length);
      return;
    }
    // Other distances below 32 KiB go as long matches; within 256 bytes the stored length is 8
    // less, and from max_offset_ on one less again.
    if (d <= 0x7FFF) {
      const std::uint32_t adjust = (d >= max_offset_) + (d <= 256 ? 8 : 0);
      if (length >= 3 + adjust && length - 3 - adjust <= 255) {
        long_match(d, length - 3 - adjust);
        copy(d, length);
        return;
      }
    }
    // Distances of 32 to 64 KiB need the wide form, entered once per writer; only last_offset_
    // records them, not the ring.
    if (d >= 0x8000 && d <= 0xFFFF && length >= 5 && length <= 260) {
      if (!wide_) {
        // Selector 10 with the length code 255 switches to the wide form.
        selector(10);
        code(codes_.short_lengths, 255);
        wide_ = true;
      }
      selector(14);
      code(codes_.long_lengths, length - 5);
      bits(d - 0x8000, 15);
      last_offset_ = d;
      last_length_ = length;
      copy(d, length);
      return;
    }
    refuse("match the RAR 1.5 method cannot code");
  }

  // A short match's selector, after its flags and, when two repeats of
  // the last match came before, the bit that says this is none.
  void selector(unsigned selector) {
    literal_run_ = 0;
    flag(false);
    flag(false);
    if (repeats_ == 2) {
      bits(0, 1);
      repeats_ = 0;
    }
    // Selector 9 counts repeats in a row, and any other selector resets the count; two in a row
    // bring in the one-bit repeat.
    repeats_ = selector == 9 ? repeats_ + 1 : 0;
    // The table is picked by the running average of short match lengths, split at 37.
    std::string_view code = selector == 14 ? "1011" : kSelectors[selector_average_ >= 37][selector];
    if (selector == 14 && !wide_) refuse("selector 14 needs the wide form");
    // In the wide form 1011 names selector 14, so the selector coded 101, a prefix of it, gets a
    // trailing 0.
    if (wide_ && code == "101") code = "1010";
    for (const char bit : code) bits(bit == '1', 1);
  }

  void long_match(std::uint32_t d, std::uint32_t raw) {
    literal_run_ = 0;
    flags_for(true);
    match_weight_ += 16;
    if (match_weight_ > 0xFF) {
      match_weight_ = 0x90;
      literal_weight_ >>= 1;
    }
    // The length code depends on the running length average: from 122 the long code, from 64 the
    // short one, and below that a raw under 8 as raw zeros then a 1 (raw 2 is 001), a larger raw
    // as eight zeros and then raw in 8 bits.
    if (length_average_ >= 122) {
      code(codes_.long_lengths, raw);
    } else if (length_average_ >= 64) {
      code(codes_.short_lengths, raw);
    } else if (raw < 8) {
      bits(1, raw + 1);
    } else {
      bits(0, 8);
      bits(raw, 8);
    }
    // The high part d >> 7 (at most 255 here) goes by its place in offsets_, through one of the
    // first three place codes chosen by the offset average, and the low 7 bits follow as they are.
    const unsigned a = offset_average_;
    const unsigned place = offsets_.place_of(d >> 7);
    code(codes_.places[a < 0x700 ? 0 : a < 0x2900 ? 1 : 2], place);
    offsets_.take(place);
    bits(d & 0x7F, 7);
    const std::uint32_t length = raw + 3 + (d >= max_offset_) + (d <= 256 ? 8 : 0);
    // max_offset_ is chosen from the averages before this match updates them, and the near count
    // is checked against the bound in force before it.
    const std::uint32_t old_max = max_offset_;
    max_offset_ =
        near_average_ > 0xB0 || (literal_average_ >= 0x2A00 && length_average_ < 0x40) ? 0x7F00 : 0x2001;
    length_average_ += raw;
    length_average_ -= length_average_ >> 5;
    offset_average_ += place;
    offset_average_ -= offset_average_ >> 8;
    // A shortest long match within the old bound raises the near count; other lengths, except raw
    // 1 and 4, lower it.
    if (raw == 0 && d <= old_max) {
      ++near_average_;
      near_average_ -= near_average_ >> 8;
    } else if (raw != 1 && raw != 4 && near_average_ > 0) {
      --near_average_;
    }
    remember(d, length);
  }

  const FixedCodes15& codes_ = fixed_codes15();
  std::string history_;
  std::vector<Piece> pieces_;
  std::vector<std::uint8_t> flag_bytes_;
  unsigned flag_count_ = 0;
  bool literals_only_ = false;
  unsigned repeats_ = 0;

  // flags_ starts as 0, 255, 254 and so on down to 1; literals_ and offsets_ start in value order,
  // and offsets_ is ranked.
  Places flags_{0xFF, [](unsigned i) { return (256 - i) & 0xFF; }, false};
  Places literals_{0xA1, [](unsigned i) { return i; }, false};
  Places offsets_{0xFF, [](unsigned i) { return i; }, true};
  // The list of short distances less one, in value order at the start.
  std::array<unsigned, 256> short_offsets_ = [] {
    std::array<unsigned, 256> list{};
    for (unsigned i = 0; i < 256; ++i) list[i] = i;
    return list;
  }();
  // Running averages, each a sum that loses a fixed share per update: 1/256 for literals, offsets
  // and the near count, 1/32 for lengths and 1/16 for short selectors.
  unsigned literal_average_ = 0x3500;
  unsigned offset_average_ = 0;
  unsigned length_average_ = 0;
  unsigned selector_average_ = 0;
  unsigned near_average_ = 0;
  unsigned literal_weight_ = 0x80;
  unsigned match_weight_ = 0x80;
  // From this bound on, a distance makes the stored length one shorter; long_match moves it
  // between 0x2001 and 0x7F00.
  std::uint32_t max_offset_ = 0x2001;
  unsigned literal_run_ = 0;
  // Once set it stays set for the rest of the stream.
  bool wide_ = false;
  std::uint32_t last_offset_ = 0;
  std::uint32_t last_length_ = 0;
  std::array<std::uint32_t, 4> old_{};
  unsigned old_index_ = 0;
};

}  // namespace
}  // namespace rar15_rar20

// One writer for the whole list, so each member continues the stream and state of those before it.
std::vector<EncodedMember> encode_rar20(const std::vector<Rar20Member>& members) {
  rar15_rar20::Rar20Writer writer;
  std::vector<EncodedMember> out;
  for (const auto& member : members) out.push_back(writer.write(member));
  return out;
}

std::vector<EncodedMember> encode_rar15(const std::vector<Rar15Member>& members) {
  rar15_rar20::Rar15Writer writer;
  std::vector<EncodedMember> out;
  for (const auto& member : members) out.push_back(writer.write(member));
  return out;
}

}  // namespace launcher::fixtures
