// The RAR 5.0 compression method (RAR 5's compression version 0): LZ over a
// window of the member's stated dictionary, in blocks that each say where
// they end and may bring new Huffman tables, with four fixed filters run
// over ranges of the output before it is written.
#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "rovere/bit_input.hpp"
#include "rovere/huffman.hpp"
#include "rovere/member_output.hpp"
#include "rovere/rar50_filters.hpp"
#include "rovere/stream.hpp"

namespace rovere {
namespace rar50 {
namespace {

constexpr unsigned kMainSymbols = 306;  // literals, filter, repeat, 4 old distances, 44 lengths
constexpr unsigned kDistSymbols = 64;
constexpr unsigned kLowDistSymbols = 16;
constexpr unsigned kLengthSymbols = 44;
constexpr unsigned kTableSize = kMainSymbols + kDistSymbols + kLowDistSymbols + kLengthSymbols;

// The smallest dictionary a RAR 5 member states.
constexpr std::uint64_t kMinDictionary = 128 * 1024;
// Room kept free in the window for one step's output: the longest match is
// 4100 bytes.
constexpr std::uint64_t kStepRoom = 8192;
// Output handed on at least this often, so the sink sees steady pieces.
constexpr std::uint64_t kFlushBytes = 1 << 20;
// RAR writes filter blocks of at most 64 KiB; its own decoder takes up to
// 4 MiB. A block must also fit in half the stream's dictionary, so it is
// still whole in the window when every decoder runs it.
constexpr std::uint32_t kMaxFilterBlock = 4 << 20;
constexpr std::size_t kMaxPendingFilters = 8192;

struct PendingFilter {
  std::uint64_t start;  // in the stream
  std::uint32_t length;
  Rar50Filter kind;
  unsigned channels;
};

// What a stream keeps from one member to the next: the tables, the recent
// distances and the last length, and the dictionary its first member
// stated, which every later member's matches stay within.
struct Rar50State {
  Huffman main, dist, low_dist, length;
  bool tables = false;
  std::array<std::uint64_t, 4> old_dist{};
  std::uint32_t last_length = 0;
  std::uint64_t dictionary = 0;
  // Filter blocks are copied here to run; kept for the next member.
  std::vector<std::uint8_t> filter_memory;

  void reset() {
    tables = false;
    old_dist.fill(0);
    last_length = 0;
    dictionary = 0;
  }

  // A solid stream keeps the window its first member sized: a later member
  // may state less, never more.
  Result<void> take_dictionary(std::uint64_t stated, std::uint64_t window_size) {
    if (dictionary == 0) {
      dictionary = stated;
    } else if (stated > dictionary) {
      return corrupt("a solid member's dictionary is larger than its stream's");
    }
    if (dictionary > window_size) return corrupt("dictionary larger than the window");
    return {};
  }
};

// One member's decoding, over the stream's state and window.
class Unpacker {
 public:
  // The stream's dictionary is taken already: every match stays within it.
  Unpacker(Rar50State& state, Window& window, Source& source, const MemberData& member, Sink& sink)
      : s_(state),
        in_(source, member.packed_size),
        window_size_(window.size),
        out_(window, sink, member.unpacked_size, state.dictionary) {}

  Result<void> run();

 private:
  Result<void> read_block_header();
  Result<void> read_tables();
  Result<void> decode_block();
  Result<void> read_filter();
  std::uint32_t filter_number() {
    const unsigned bytes = in_.bits(2) + 1;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= in_.bits(8) << (8 * i);
    return value;
  }
  std::uint32_t slot_length(unsigned slot) {
    if (slot < 8) return slot + 2;
    const unsigned extra = slot / 4 - 1;
    return ((4u | (slot & 3)) << extra) + 2 + in_.bits(extra);
  }
  Result<void> copy(std::uint32_t length, std::uint64_t distance) {
    // Neither before the stream's first byte nor beyond its dictionary: no
    // decoder would agree on what lies there.
    if (!out_.copy(distance, length)) return corrupt("match outside the dictionary");
    return {};
  }
  void remember(std::uint64_t distance) {
    s_.old_dist[3] = s_.old_dist[2];
    s_.old_dist[2] = s_.old_dist[1];
    s_.old_dist[1] = s_.old_dist[0];
    s_.old_dist[0] = distance;
  }

  Result<void> make_room();
  Result<void> flush();
  std::span<const std::uint8_t> run_first_filter();

  Rar50State& s_;
  BitInput in_;
  const std::uint64_t window_size_;
  MemberOutput out_;
  std::uint64_t step_limit_ = 0;  // at or past it, room is made before a step
  std::uint64_t block_end_ = 0;   // in bits of the packed data
  bool last_block_ = false;
  std::uint32_t max_filter_ = 0;
  std::deque<PendingFilter> pending_;
};

Result<void> Unpacker::read_block_header() {
  in_.align();
  if (in_.needs_fill()) ROVERE_TRY(in_.fill());
  const unsigned flags = in_.bits(8);
  const unsigned check = in_.bits(8);
  const unsigned size_bytes = ((flags >> 3) & 3) + 1;
  if (size_bytes == 4) return corrupt("bad block header");
  unsigned sum = 0x5A ^ flags;
  std::uint64_t size = 0;
  for (unsigned i = 0; i < size_bytes; ++i) {
    const unsigned byte = in_.bits(8);
    sum ^= byte;
    size |= std::uint64_t{byte} << (8 * i);
  }
  if ((sum & 0xFF) != check) return corrupt("block header checksum");
  // The size counts whole bytes; the last of them holds 1 to 8 bits.
  const std::uint64_t bits = size * 8 + (flags & 7) + 1;
  if (bits < 8) return corrupt("block ends before it begins");
  block_end_ = in_.position() + bits - 8;
  if (block_end_ > in_.packed_bits()) return corrupt("block past the packed data");
  last_block_ = flags & 0x40;
  if (flags & 0x80) ROVERE_TRY(read_tables());
  if (in_.position() > block_end_) return corrupt("tables past their block");
  if (!s_.tables && in_.position() < block_end_) return corrupt("block without tables");
  return {};
}

Result<void> Unpacker::read_tables() {
  Huffman table_code;
  if (!table_code.build(read_table_code(in_))) return corrupt("bad table code");
  std::array<std::uint8_t, kTableSize> table{};
  ROVERE_TRY(read_table(in_, table_code, table, {}));
  const std::span<const std::uint8_t> all(table);
  s_.tables = false;
  if (!s_.main.build(all.subspan(0, kMainSymbols)) ||
      !s_.dist.build(all.subspan(kMainSymbols, kDistSymbols)) ||
      !s_.low_dist.build(all.subspan(kMainSymbols + kDistSymbols, kLowDistSymbols)) ||
      !s_.length.build(all.subspan(kMainSymbols + kDistSymbols + kLowDistSymbols, kLengthSymbols)))
    return corrupt("bad Huffman table");
  s_.tables = true;
  return {};
}

Result<void> Unpacker::read_filter() {
  const std::uint64_t start = out_.pos() + filter_number();
  const std::uint32_t length = filter_number();
  const unsigned kind = in_.bits(3);
  const unsigned channels = kind == 0 ? in_.bits(5) + 1 : 0;
  if (kind > 3) return corrupt("unknown filter");
  if (length == 0 || length > max_filter_) return corrupt("bad filter block size");
  if (!pending_.empty() && start < pending_.back().start + pending_.back().length)
    return corrupt("filter blocks overlap");
  if (pending_.size() >= kMaxPendingFilters) return corrupt("too many pending filters");
  pending_.push_back({start, length, static_cast<Rar50Filter>(kind), channels});
  return {};
}

Result<void> Unpacker::decode_block() {
  while (in_.position() < block_end_) {
    if (out_.pos() >= step_limit_) ROVERE_TRY(make_room());
    if (in_.needs_fill()) ROVERE_TRY(in_.fill());
    const int symbol = s_.main.decode(in_);
    if (symbol < 256) {
      if (symbol < 0) return corrupt("bad literal/length code");
      out_.put(static_cast<std::uint8_t>(symbol));
      continue;
    }
    if (symbol >= 262) {
      std::uint32_t length = slot_length(static_cast<unsigned>(symbol) - 262);
      const int slot = s_.dist.decode(in_);
      if (slot < 0) return corrupt("bad distance code");
      std::uint64_t distance = 1;
      if (slot < 4) {
        distance += static_cast<unsigned>(slot);
      } else {
        const unsigned extra = static_cast<unsigned>(slot) / 2 - 1;
        distance += std::uint64_t{2u | (static_cast<unsigned>(slot) & 1)} << extra;
        if (extra >= 4) {
          distance += std::uint64_t{in_.long_bits(extra - 4)} << 4;
          const int low = s_.low_dist.decode(in_);
          if (low < 0) return corrupt("bad low distance code");
          distance += static_cast<unsigned>(low);
        } else {
          distance += in_.bits(extra);
        }
      }
      if (distance > 0x100) {
        ++length;
        if (distance > 0x2000) {
          ++length;
          if (distance > 0x40000) ++length;
        }
      }
      remember(distance);
      s_.last_length = length;
      ROVERE_TRY(copy(length, distance));
      continue;
    }
    if (symbol == 256) {
      ROVERE_TRY(read_filter());
      continue;
    }
    if (symbol == 257) {
      if (s_.last_length != 0) ROVERE_TRY(copy(s_.last_length, s_.old_dist[0]));
      continue;
    }
    const unsigned index = static_cast<unsigned>(symbol) - 258;
    const std::uint64_t distance = s_.old_dist[index];
    for (unsigned i = index; i > 0; --i) s_.old_dist[i] = s_.old_dist[i - 1];
    s_.old_dist[0] = distance;
    const int slot = s_.length.decode(in_);
    if (slot < 0) return corrupt("bad length code");
    const std::uint32_t length = slot_length(static_cast<unsigned>(slot));
    s_.last_length = length;
    ROVERE_TRY(copy(length, distance));
  }
  if (in_.position() != block_end_) return corrupt("block overruns its end");
  return {};
}

// Takes the first pending filter off and runs it over its block, which
// lies whole in the window; its output is as long as the block.
std::span<const std::uint8_t> Unpacker::run_first_filter() {
  const PendingFilter filter = pending_.front();
  pending_.pop_front();
  if (s_.filter_memory.size() < std::size_t{filter.length} * 2) s_.filter_memory.resize(filter.length * 2u);
  const std::span<std::uint8_t> block(s_.filter_memory.data(), filter.length);
  const std::span<std::uint8_t> scratch(s_.filter_memory.data() + filter.length, filter.length);
  out_.read(filter.start, block);
  // The x86 and ARM filters count from the member's own start.
  return run_rar50_filter(filter.kind, filter.channels, block, scratch, filter.start - out_.start());
}

// Hands on every byte that no pending filter still holds back.
Result<void> Unpacker::flush() {
  return out_.flush(pending_,
                    [this]() -> Result<std::span<const std::uint8_t>> { return run_first_filter(); });
}

Result<void> Unpacker::make_room() {
  const std::uint64_t pos = out_.pos();
  if (pos > out_.end()) return corrupt("member data longer than its size");
  ROVERE_TRY(flush());
  const std::uint64_t flushed = out_.flushed();
  const std::uint64_t room = window_size_ - kStepRoom;
  if (pos - flushed >= room) return corrupt("filter block never completes");
  // A filter block in progress holds the output back until it is whole.
  std::uint64_t next = std::max(pos, flushed + kFlushBytes);
  if (!pending_.empty() && pending_.front().start <= pos)
    next = std::max(next, pending_.front().start + pending_.front().length);
  next = std::min(next, flushed + room);
  if (out_.end() != MemberOutput::kNoEnd) next = std::min(next, out_.end() + 1);
  step_limit_ = std::max(next, pos + 1);
  return {};
}

Result<void> Unpacker::run() {
  max_filter_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxFilterBlock, s_.dictionary / 2));
  ROVERE_TRY(make_room());
  ROVERE_TRY(in_.fill());
  ROVERE_TRY(read_block_header());
  while (true) {
    ROVERE_TRY(decode_block());
    if (last_block_) break;
    ROVERE_TRY(read_block_header());
  }
  if (out_.pos() > out_.end()) return corrupt("member data longer than its size");
  ROVERE_TRY(flush());
  // A filter left pending would reach into the next member, which starts
  // without them.
  if (!pending_.empty()) return corrupt("filter block past the member's end");
  if (out_.end() != MemberOutput::kNoEnd && out_.pos() != out_.end())
    return corrupt("member data ends early");
  out_.finish();
  return {};
}

// The RAR 5.0 method as the archive's decoder sees it: the stream's state
// lives here between members.
class Rar50Decoder final : public MethodDecoder {
 public:
  void reset() override { state_.reset(); }
  Result<void> decode(Window& window, Source& source, const MemberData& member, Sink& sink) override {
    // A member of size 0 is empty whatever its packed bytes say, and leaves
    // the stream as it was: unar never reads them either.
    if (member.unpacked_size == 0) return {};
    ROVERE_TRY(state_.take_dictionary(std::max(member.dictionary_bytes, kMinDictionary), window.size));
    Unpacker unpacker(state_, window, source, member, sink);
    return unpacker.run();
  }

 private:
  Rar50State state_;
};

}  // namespace
}  // namespace rar50

std::unique_ptr<MethodDecoder> make_rar50_decoder(const Limits&) {
  return std::make_unique<rar50::Rar50Decoder>();
}

}  // namespace rovere
