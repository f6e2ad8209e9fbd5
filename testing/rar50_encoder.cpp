/*
 * Turns a Rar50Plan into RAR 5.0 compressed blocks in two passes. The first pass turns each op
 * into tokens (table symbols or raw bit fields) and replays its effect on the recent distances,
 * last length and window. The second pass builds Huffman code lengths from the token counts of
 * each block that brings tables and of the table-less blocks after it, then writes a block header,
 * those tables and the tokens. lengths_, old_, last_length_ and window_ persist until reset, so
 * successive encode calls form one solid stream. Values the format cannot carry throw
 * std::invalid_argument.
 */
#include "testing/rar50_encoder.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace launcher::fixtures {

namespace {

// Symbol counts of the four tables, in the order their lengths are written; kTableStarts places
// them in the flat lengths_ vector: main 0-305, distance 306-369, low distance 370-385, length
// 386-429.
constexpr unsigned kMain = 306;
constexpr unsigned kDist = 64;
constexpr unsigned kLowDist = 16;
constexpr unsigned kLength = 44;
constexpr std::array<unsigned, 4> kTableSizes = {kMain, kDist, kLowDist, kLength};
constexpr std::array<unsigned, 4> kTableStarts = {0, kMain, kMain + kDist, kMain + kDist + kLowDist};
constexpr unsigned kAllSymbols = kMain + kDist + kLowDist + kLength;

// raw marks a token whose value goes out as `count` plain bits; put_tables uses main_table only as
// a "not raw" marker for its 20-symbol alphabet.
enum Table : int { raw = -1, main_table = 0, dist_table = 1, low_table = 2, length_table = 3 };

// One piece of a block's body: a symbol of one of the four tables, or bits
// written as they are.
struct Token {
  int table;
  std::uint32_t value;  // the symbol, or the bits
  unsigned count = 0;   // raw bits only
};

// Packs bits most significant first: each byte fills from its 0x80 bit down, and a zero byte is
// appended whenever the bit count reaches a multiple of 8, so the last byte may be partly used.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes.push_back('\0');
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (bits_ % 8)));
      ++bits_;
    }
  }
  std::uint64_t bits() const { return bits_; }
  std::string bytes;

 private:
  std::uint64_t bits_ = 0;
};

// v must be nonzero, since __builtin_clzll of zero is undefined; the callers pass only v of 4 or
// more.
unsigned top_bit(std::uint64_t v) {
  return 63 - static_cast<unsigned>(__builtin_clzll(v));
}

// Huffman code lengths of at most `limit` bits for the symbols with a
// count; a lone symbol gets a partner so the code stays complete.
std::vector<std::uint8_t> code_lengths(std::vector<std::uint64_t> counts, unsigned limit = 15) {
  std::vector<std::uint8_t> lengths(counts.size(), 0);
  std::vector<unsigned> used;
  for (unsigned i = 0; i < counts.size(); ++i) {
    if (counts[i] != 0) used.push_back(i);
  }
  if (used.empty()) return lengths;
  // A lone symbol gets a 1-bit code and symbol 0, or 1 when the lone one is 0, gets the other;
  // counts needs at least two entries.
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    lengths[used[0] == 0 ? 1 : 0] = 1;
    return lengths;
  }
  // If any leaf lies deeper than `limit`, every count is halved rounding up, so none drops to 0,
  // and the tree is rebuilt; counts that all reach 1 give depths of about log2 of the symbol
  // count, 9 for 306 symbols.
  while (true) {
    // Nodes: leaves first, then the merged ones; parent links give depths.
    std::vector<int> parent(used.size() * 2, -1);
    using Entry = std::pair<std::uint64_t, int>;
    // Min-heap on (count, node): equal counts pop the lower node first, so the lengths are
    // deterministic.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (unsigned i = 0; i < used.size(); ++i) queue.push({counts[used[i]], static_cast<int>(i)});
    int next = static_cast<int>(used.size());
    while (queue.size() > 1) {
      const auto a = queue.top();
      queue.pop();
      const auto b = queue.top();
      queue.pop();
      // Example: counts 5,1,1 merge the two 1s into node 3 (count 2), then node 3 and symbol 0
      // into node 4, giving lengths 1,2,2.
      parent[a.second] = next;
      parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    unsigned deepest = 0;
    for (unsigned i = 0; i < used.size(); ++i) {
      unsigned depth = 0;
      for (int node = static_cast<int>(i); parent[node] != -1; node = parent[node]) ++depth;
      lengths[used[i]] = static_cast<std::uint8_t>(depth);
      deepest = std::max(deepest, depth);
    }
    if (deepest <= limit) return lengths;
    for (const unsigned i : used) counts[i] = (counts[i] + 1) / 2;
  }
}

// Canonical codes: by length, then by symbol, the first code all zeros.
std::vector<std::uint32_t> canonical_codes(const std::uint8_t* lengths, unsigned count) {
  std::vector<std::uint32_t> codes(count, 0);
  std::uint32_t code = 0;
  // Each length hands consecutive codes to its symbols in order, then the next code doubles for
  // the longer length; lengths 2,1,2 give symbol 1 code 0, symbol 0 code 10, symbol 2 code 11.
  // Length-0 symbols keep code 0 and must not be written.
  for (unsigned length = 1; length <= 15; ++length) {
    for (unsigned symbol = 0; symbol < count; ++symbol) {
      if (lengths[symbol] == length) codes[symbol] = code++;
    }
    code <<= 1;
  }
  return codes;
}

void put_filter_number(std::vector<Token>& tokens, std::uint64_t value) {
  if (value > 0xFFFFFFFFu) throw std::invalid_argument("filter number over 32 bits");
  // Two bits hold the byte count minus one, then the bytes go out lowest first: 999 (0x3E7) is 1,
  // then 0xE7, then 0x03.
  const unsigned bytes = value < 0x100 ? 1 : value < 0x10000 ? 2 : value < 0x1000000 ? 3 : 4;
  tokens.push_back({raw, bytes - 1, 2});
  for (unsigned i = 0; i < bytes; ++i)
    tokens.push_back({raw, static_cast<std::uint32_t>((value >> (8 * i)) & 0xFF), 8});
}

// A length of 2 to 4097 as a slot and its extra bits.
void put_length(std::vector<Token>& tokens, int table, unsigned first_symbol, std::uint32_t length) {
  if (length < 2 || length > 4097) throw std::invalid_argument("length outside 2 to 4097");
  const std::uint32_t v = length - 2;
  // Slots 0-7 are lengths 2-9. Above that, the slot holds the top bit's position and the two bits
  // below it, and `extra` low bits follow raw: length 10 is slot 8 plus one bit; length 4097 is
  // slot 43 plus 9 bits, the last of 44 slots and main symbol 305.
  if (v < 8) {
    tokens.push_back({table, first_symbol + v});
    return;
  }
  const unsigned extra = top_bit(v) - 2;
  tokens.push_back({table, first_symbol + 4 * (extra + 1) + ((v >> extra) & 3)});
  tokens.push_back({raw, v & ((1u << extra) - 1), extra});
}

void put_distance(std::vector<Token>& tokens, std::uint64_t distance) {
  if (distance == 0 || distance > (std::uint64_t{1} << 32))
    throw std::invalid_argument("distance outside 1 to 4 GiB");
  const std::uint64_t v = distance - 1;
  // Distances 1-4 are slots 0-3. Above that, the slot holds the top bit's position and the next
  // bit down. Of the `extra` low bits, all but the lowest four go raw, and the lowest four use the
  // low-distance table once extra reaches 4. Distance 1000 (v 999, extra 8) is slot 19, raw 14 in
  // 4 bits, then low symbol 7; 4 GiB gives slot 63.
  if (v < 4) {
    tokens.push_back({dist_table, static_cast<std::uint32_t>(v)});
    return;
  }
  const unsigned extra = top_bit(v) - 1;
  tokens.push_back({dist_table, 2 * (extra + 1) + static_cast<std::uint32_t>((v >> extra) & 1)});
  const std::uint64_t low = v & ((std::uint64_t{1} << extra) - 1);
  if (extra >= 4) {
    if (extra > 4) tokens.push_back({raw, static_cast<std::uint32_t>(low >> 4), extra - 4});
    tokens.push_back({low_table, static_cast<std::uint32_t>(low & 15)});
  } else {
    tokens.push_back({raw, static_cast<std::uint32_t>(low), extra});
  }
}

// The table lengths as RAR 5 writes them: twenty 4-bit lengths of a code for
// the lengths, then the lengths in that code, with runs of zeros and of
// repeats.
void put_tables(BitWriter& out, const std::vector<std::uint8_t>& lengths) {
  std::vector<Token> tokens;
  // The lengths become symbols 0-15 for a length itself, 16 or 17 to repeat the previous one 3-10
  // or 11-138 times (3 or 7 raw bits), and 18 or 19 for 3-10 or 11-138 zeros; runs stop at 138.
  for (unsigned i = 0; i < lengths.size();) {
    const std::uint8_t v = lengths[i];
    unsigned run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v && run < 138) ++run;
    // Zero runs shorter than 3 go out as one 0 per pass of the loop.
    if (v == 0 && run >= 3) {
      if (run >= 11) {
        tokens.push_back({main_table, 19});
        tokens.push_back({raw, run - 11, 7});
      } else {
        tokens.push_back({main_table, 18});
        tokens.push_back({raw, run - 3, 3});
      }
      i += run;
      continue;
    }
    // A nonzero length is written once; 3 or more equal lengths after it become a repeat of it.
    tokens.push_back({main_table, v});
    ++i;
    // Repeats of the length just written.
    unsigned same = 0;
    while (i + same < lengths.size() && lengths[i + same] == v && same < 138) ++same;
    if (v != 0 && same >= 3) {
      if (same >= 11) {
        tokens.push_back({main_table, 17});
        tokens.push_back({raw, same - 11, 7});
      } else {
        tokens.push_back({main_table, 16});
        tokens.push_back({raw, same - 3, 3});
      }
      i += same;
    }
  }
  std::vector<std::uint64_t> counts(20, 0);
  for (const auto& t : tokens) {
    if (t.table != raw) ++counts[t.value];
  }
  const auto pre = code_lengths(counts);
  // The 20 lengths go out in 4 bits each, with 15 as an escape: 15 then zeros-2 is a run of 3 to
  // 17 zero lengths, and 15 then 0 is a real length 15.
  for (unsigned i = 0; i < 20;) {
    unsigned zeros = 0;
    while (i + zeros < 20 && pre[i + zeros] == 0 && zeros < 17) ++zeros;
    if (zeros >= 3) {
      out.put(15, 4);
      out.put(zeros - 2, 4);
      i += zeros;
    } else if (pre[i] == 15) {
      out.put(15, 4);
      out.put(0, 4);
      ++i;
    } else {
      out.put(pre[i], 4);
      ++i;
    }
  }
  const auto codes = canonical_codes(pre.data(), 20);
  for (const auto& t : tokens) {
    if (t.table == raw) {
      out.put(t.value, t.count);
    } else {
      out.put(codes[t.value], pre[t.value]);
    }
  }
}

}  // namespace

Rar50Op Rar50Op::literal(std::string bytes) {
  Rar50Op op;
  op.kind = Kind::literals;
  op.bytes = std::move(bytes);
  return op;
}

Rar50Op Rar50Op::match(std::uint64_t distance, std::uint32_t length) {
  Rar50Op op;
  op.kind = Kind::match;
  op.distance = distance;
  op.length = length;
  return op;
}

Rar50Op Rar50Op::repeat(unsigned index, std::uint32_t length) {
  Rar50Op op;
  op.kind = Kind::repeat;
  op.index = index;
  op.length = length;
  return op;
}

Rar50Op Rar50Op::last() {
  Rar50Op op;
  op.kind = Kind::last_length;
  return op;
}

// Only filter 0 writes `channels`.
Rar50Op Rar50Op::filter_block(unsigned filter, std::uint64_t offset, std::uint32_t length,
                              unsigned channels) {
  Rar50Op op;
  op.kind = Kind::filter;
  op.filter = filter;
  op.offset = offset;
  op.length = length;
  op.channels = channels;
  return op;
}

// With lengths_ empty, the next plan's first block must bring tables; the recent distances and the
// last length restart from zero.
void Rar50Encoder::reset() {
  lengths_.clear();
  std::fill(std::begin(old_), std::end(old_), 0);
  last_length_ = 0;
  window_.clear();
}

std::string Rar50Encoder::encode(const Rar50Plan& plan) {
  // A copy through the window as the decoder makes it; bytes a match names
  // before the stream's start are zeros here (the decoder refuses them).
  const auto copy = [this](std::uint64_t distance, std::uint32_t length) {
    // Distance 0, a recent distance never set, also appends zeros.
    if (distance == 0 || distance > window_.size()) {
      window_.append(length, '\0');
      return;
    }
    // A match longer than its distance repeats its first `distance` bytes;
    // what is copied so far is whole periods, so each piece may double.
    const std::size_t from = window_.size() - distance;
    // Example: distance 3 and length 10 copy pieces of 3, 6 and 1 bytes; a piece never exceeds the
    // distance + done bytes after `from`.
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t whole = (distance + done) / distance * distance;
      const std::uint64_t piece = std::min<std::uint64_t>(length - done, whole);
      window_ += window_.substr(from, piece);
      done += piece;
    }
  };
  // All blocks are tokenized first, so a block's tables can count the symbols of the table-less
  // blocks after it.
  std::vector<std::vector<Token>> bodies;
  for (const auto& block : plan.blocks) {
    std::vector<Token> tokens;
    for (const auto& op : block.ops) {
      switch (op.kind) {
        case Rar50Op::Kind::literals:
          for (const char c : op.bytes) tokens.push_back({main_table, static_cast<std::uint8_t>(c)});
          window_ += op.bytes;
          break;
        case Rar50Op::Kind::match: {
          const std::uint64_t d = op.distance;
          // Each of the thresholds 0x100, 0x2000 and 0x40000 that the distance passes adds one to
          // the length the decoder applies, so op.length minus that bonus is written: distance
          // 0x40001 with length 300 writes 297.
          const std::uint32_t bonus = (d > 0x100) + (d > 0x2000) + (d > 0x40000);
          if (op.length < bonus + 2) throw std::invalid_argument("match too short for its distance");
          put_length(tokens, main_table, 262, op.length - bonus);
          put_distance(tokens, d);
          // The new distance enters at the front and the oldest drops out; last_length_ keeps the
          // full length, bonus included.
          std::copy_backward(std::begin(old_), std::end(old_) - 1, std::end(old_));
          old_[0] = d;
          last_length_ = op.length;
          copy(d, op.length);
          break;
        }
        case Rar50Op::Kind::repeat: {
          if (op.index > 3) throw std::invalid_argument("repeat index over 3");
          tokens.push_back({main_table, 258 + op.index});
          put_length(tokens, length_table, 0, op.length);
          const std::uint64_t d = old_[op.index];
          // The chosen distance moves to the front and those before it shift back: 400,300,200,100
          // with index 3 give 100,400,300,200.
          for (unsigned i = op.index; i > 0; --i) old_[i] = old_[i - 1];
          old_[0] = d;
          last_length_ = op.length;
          copy(d, op.length);
          break;
        }
        case Rar50Op::Kind::last_length:
          tokens.push_back({main_table, 257});
          // Symbol 257 leaves the four distances as they are; before any match, last_length_ is 0
          // and nothing is copied.
          if (last_length_ != 0) copy(old_[0], last_length_);
          break;
        case Rar50Op::Kind::filter:
          // The window takes nothing for a filter: it holds the bytes as stored, not what the
          // filter makes of them.
          tokens.push_back({main_table, 256});
          put_filter_number(tokens, op.offset);
          put_filter_number(tokens, op.length);
          tokens.push_back({raw, op.filter & 7, 3});
          if (op.filter == 0) tokens.push_back({raw, op.channels - 1, 5});
          break;
      }
    }
    bodies.push_back(std::move(tokens));
  }

  std::string out;
  for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
    const Rar50Block& block = plan.blocks[b];
    BitWriter body;
    if (block.new_tables) {
      std::array<std::vector<std::uint64_t>, 4> counts;
      // every_symbol starts each count at 1, so every symbol gets a code for table-less blocks,
      // even in a later member.
      for (int t = 0; t < 4; ++t) counts[t].assign(kTableSizes[t], block.every_symbol ? 1 : 0);
      // Counting runs up to, but not into, the next block that brings tables.
      for (std::size_t k = b; k < plan.blocks.size() && (k == b || !plan.blocks[k].new_tables); ++k) {
        for (const auto& token : bodies[k]) {
          if (token.table != raw) ++counts[token.table][token.value];
        }
      }
      lengths_.assign(kAllSymbols, 0);
      for (int t = 0; t < 4; ++t) {
        const auto lengths = code_lengths(counts[t]);
        std::copy(lengths.begin(), lengths.end(), lengths_.begin() + kTableStarts[t]);
      }
      put_tables(body, lengths_);
    } else if (lengths_.empty()) {
      throw std::invalid_argument("a block without tables before any");
    }
    std::array<std::vector<std::uint32_t>, 4> codes;
    for (int t = 0; t < 4; ++t) codes[t] = canonical_codes(lengths_.data() + kTableStarts[t], kTableSizes[t]);
    for (const auto& token : bodies[b]) {
      if (token.table == raw) {
        body.put(token.value, token.count);
        continue;
      }
      const std::uint8_t length = lengths_[kTableStarts[token.table] + token.value];
      // A symbol the reused tables never counted has no code, as in a later member's table-less
      // block after tables built without every_symbol.
      if (length == 0) throw std::invalid_argument("symbol missing from the block's tables");
      body.put(codes[token.table][token.value], length);
    }
    const std::uint64_t size = (body.bits() + 7) / 8;
    // last_bits is 1-8, and 8 for an empty body: 1001 bits give size 126 with 1 bit in its last
    // byte, while 1000 give 125 and 8.
    const unsigned last_bits = body.bits() == 0 ? 8 : static_cast<unsigned>(body.bits() - 8 * (size - 1));
    if (size >= (1u << 24)) throw std::invalid_argument("block over 16 MiB");
    const unsigned size_bytes = size < 0x100 ? 1 : size < 0x10000 ? 2 : 3;
    // Bits 0-2 are last_bits minus 1, bits 3-4 the size's byte count minus 1; 0x40 marks the
    // member's last block and 0x80 a block with tables.
    unsigned flags = (last_bits - 1) | ((size_bytes - 1) << 3);
    if (b + 1 == plan.blocks.size()) flags |= 0x40;
    if (block.new_tables) flags |= 0x80;
    // The check is 0x5A xored with the flags and every size byte; it sits second, so header[1] is
    // a placeholder until the size bytes are known.
    unsigned check = 0x5A ^ flags;
    std::string header(1, static_cast<char>(flags));
    header.push_back('\0');
    for (unsigned i = 0; i < size_bytes; ++i) {
      const auto byte = static_cast<unsigned>((size >> (8 * i)) & 0xFF);
      check ^= byte;
      header.push_back(static_cast<char>(byte));
    }
    header[1] = static_cast<char>(check & 0xFF);
    out += header + body.bytes;
  }
  return out;
}

std::string encode_rar50(const Rar50Plan& plan) {
  // A fresh encoder, so the plan's first block must bring tables.
  Rar50Encoder encoder;
  return encoder.encode(plan);
}

}  // namespace launcher::fixtures
