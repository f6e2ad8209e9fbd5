#include "rovere/rar29.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <vector>

#include "rovere/bit_input.hpp"
#include "rovere/filters.hpp"
#include "rovere/huffman.hpp"
#include "rovere/lz_slots.hpp"
#include "rovere/member_output.hpp"
#include "rovere/ppmd.hpp"
#include "rovere/stream.hpp"

namespace rovere {
namespace rar29 {
namespace {

constexpr unsigned kMainSymbols = 299;
constexpr unsigned kDistSymbols = 60;
constexpr unsigned kLowDistSymbols = 17;
constexpr unsigned kRepSymbols = 28;
constexpr unsigned kTableSize = kMainSymbols + kDistSymbols + kLowDistSymbols + kRepSymbols;
static_assert(kDistSymbols == DistanceSlots::kCount);

// The format's window: no match of the method reaches further back, and a
// PPM block's match (up to 16 MiB back) that would is refused rather than
// wrapped.
constexpr std::uint32_t kWindowBytes = 4u << 20;

// A filter program's own bit stream: its bytes, then zeros.
class CodeBits {
 public:
  explicit CodeBits(const std::vector<std::uint8_t>& code) : code_(code) {}
  std::uint32_t peek16() const {
    const std::size_t at = pos_ >> 3;
    const std::uint32_t v = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    return (v >> (8 - (pos_ & 7))) & 0xFFFF;
  }
  void skip(unsigned count) { pos_ += count; }
  std::uint32_t bits(unsigned count) {
    const std::uint32_t v = peek16() >> (16 - count);
    skip(count);
    return v;
  }
  // The format's variable-length number of 4, 8, 16 or 32 bits.
  std::uint32_t number() {
    std::uint32_t data = peek16();
    switch (data & 0xC000) {
      case 0:
        skip(6);
        return (data >> 10) & 0xF;
      case 0x4000:
        if ((data & 0x3C00) == 0) {
          skip(14);
          return 0xFFFFFF00u | ((data >> 2) & 0xFF);
        }
        skip(10);
        return (data >> 6) & 0xFF;
      case 0x8000:
        skip(2);
        data = peek16();
        skip(16);
        return data;
      default:
        skip(2);
        data = peek16() << 16;
        skip(16);
        data |= peek16();
        skip(16);
        return data;
    }
  }

 private:
  std::uint32_t byte(std::size_t at) const { return at < code_.size() ? code_[at] : 0; }
  const std::vector<std::uint8_t>& code_;
  std::size_t pos_ = 0;
};

struct FilterDefinition {
  FilterKind kind;
  std::uint32_t exec_count = 0;
};

struct PendingFilter {
  std::uint64_t start;  // in the member's output
  std::uint32_t length;
  FilterKind kind;
  std::array<std::uint32_t, 7> r;
};

constexpr std::size_t kMaxDefinitions = 1024;
constexpr std::size_t kMaxPending = 8192;
constexpr std::uint32_t kGlobalAddress = 0x3C000;

// What a stream keeps from one member to the next: the tables, the recent
// distances, the PPM model and escape byte, and the filter definitions.
// Filter blocks still pending when a member ends do not carry over.
struct Rar29State {
  Huffman main_, dist_, low_dist_, rep_;
  std::array<std::uint8_t, kTableSize> old_table_{};
  // An LZ block's tables are in force, so a member continuing the stream
  // starts without reading a block header. A PPM block leaves it unset; the
  // end-of-file code unsets it when it announces new tables.
  bool tables_read_ = false;
  std::array<std::uint32_t, 4> old_dist_{};
  std::uint32_t last_length_ = 0;
  std::uint32_t prev_low_dist_ = 0;
  unsigned low_dist_repeat_ = 0;

  bool ppm_block_ = false;
  std::unique_ptr<PpmModel> ppm_;
  int escape_ = 2;

  std::vector<FilterDefinition> definitions_;
  std::vector<std::uint32_t> old_lengths_;
  std::uint32_t last_filter_ = 0;
  std::vector<std::uint8_t> filter_memory_;

  // The last member ended at its stated size with the end-of-file code
  // right behind it, where the next member of the stream begins. Anything
  // else (a match running past the end, more data before the code) leaves
  // no point a next member could continue from.
  bool at_member_boundary_ = true;

  // A new stream: everything but the allocations. The PPM model's memory
  // is kept for a later block of the same size, its contents forgotten.
  void reset() {
    old_table_.fill(0);
    tables_read_ = false;
    old_dist_.fill(0);
    last_length_ = 0;
    prev_low_dist_ = 0;
    low_dist_repeat_ = 0;
    ppm_block_ = false;
    if (ppm_) ppm_->forget();
    escape_ = 2;
    definitions_.clear();
    old_lengths_.clear();
    last_filter_ = 0;
    at_member_boundary_ = true;
  }
};

// One member's decoding, over the stream's state and window.
class Unpacker {
 public:
  Unpacker(Rar29State& state, Window& window, Source& source, std::uint64_t packed_size,
           std::uint64_t unpacked_size, Sink& sink, const Limits& limits)
      : s_(state),
        in_(source, packed_size),
        limits_(limits),
        out_(window, sink, unpacked_size, kWindowBytes) {}

  Result<void> run();

 private:
  enum class Step { more, end_of_member };

  Result<void> read_tables();
  Result<Step> lz_step();
  Result<Step> ppm_step();
  Result<void> read_lz_filter();
  Result<void> read_ppm_filter();
  Result<void> add_filter(unsigned first, const std::vector<std::uint8_t>& code);
  void init_filters();
  Result<int> ppm_char();

  bool end_of_member_follows();

  void remember(std::uint32_t distance, std::uint32_t length) {
    s_.old_dist_[3] = s_.old_dist_[2];
    s_.old_dist_[2] = s_.old_dist_[1];
    s_.old_dist_[1] = s_.old_dist_[0];
    s_.old_dist_[0] = distance;
    s_.last_length_ = length;
  }

  Result<void> flush();
  Result<std::span<const std::uint8_t>> run_filters();

  Rar29State& s_;
  BitInput in_;
  const Limits& limits_;
  MemberOutput out_;
  std::deque<PendingFilter> pending_;
};

Result<void> Unpacker::read_tables() {
  if (in_.needs_fill()) ROVERE_TRY(in_.fill());
  in_.align();
  const std::uint32_t field = in_.peek16();
  if (field & 0x8000) {
    if (!s_.ppm_) s_.ppm_ = std::make_unique<PpmModel>();
    ROVERE_TRY(s_.ppm_->start_block(in_, s_.escape_, limits_.max_model_bytes));
    s_.ppm_block_ = true;
    return {};
  }
  s_.ppm_block_ = false;
  s_.prev_low_dist_ = 0;
  s_.low_dist_repeat_ = 0;
  if (!(field & 0x4000)) s_.old_table_.fill(0);
  in_.skip(2);

  // Unlike RAR 2.0 and 5.0, a code that claims more codes than there are is
  // not refused: it decodes with what it holds.
  Huffman table_code;
  table_code.build(read_table_code(in_));
  std::array<std::uint8_t, kTableSize> table{};
  ROVERE_TRY(read_table(in_, table_code, table, s_.old_table_));
  const std::span<const std::uint8_t> all(table);
  s_.main_.build(all.subspan(0, kMainSymbols));
  s_.dist_.build(all.subspan(kMainSymbols, kDistSymbols));
  s_.low_dist_.build(all.subspan(kMainSymbols + kDistSymbols, kLowDistSymbols));
  s_.rep_.build(all.subspan(kMainSymbols + kDistSymbols + kLowDistSymbols, kRepSymbols));
  s_.old_table_ = table;
  s_.tables_read_ = true;
  return {};
}

Result<Unpacker::Step> Unpacker::lz_step() {
  const int number = s_.main_.decode(in_);
  if (number < 0) return corrupt("bad literal/length code");
  if (number < 256) {
    out_.put(static_cast<std::uint8_t>(number));
    return Step::more;
  }
  if (number >= 271) {
    const unsigned slot = static_cast<unsigned>(number) - 271;
    std::uint32_t length = kLengthBase[slot] + 3u;
    if (const unsigned bits = kLengthBits[slot]) length += in_.bits(bits);
    const int dist_slot = s_.dist_.decode(in_);
    if (dist_slot < 0) return corrupt("bad distance code");
    std::uint32_t distance = kDistanceSlots.base[dist_slot] + 1;
    if (const unsigned bits = kDistanceSlots.bits[dist_slot]) {
      if (dist_slot > 9) {
        if (bits > 4) distance += in_.bits(bits - 4) << 4;
        if (s_.low_dist_repeat_ > 0) {
          --s_.low_dist_repeat_;
          distance += s_.prev_low_dist_;
        } else {
          const int low = s_.low_dist_.decode(in_);
          if (low < 0) return corrupt("bad low distance code");
          if (low == 16) {
            s_.low_dist_repeat_ = 15;
            distance += s_.prev_low_dist_;
          } else {
            distance += static_cast<std::uint32_t>(low);
            s_.prev_low_dist_ = static_cast<std::uint32_t>(low);
          }
        }
      } else {
        distance += in_.bits(bits);
      }
    }
    if (distance >= 0x2000) {
      ++length;
      if (distance >= 0x40000) ++length;
    }
    remember(distance, length);
    if (!out_.copy(distance, length)) return corrupt("match reaches before the stream");
    return Step::more;
  }
  if (number == 256) {
    // The end of a block: "1", new tables follow at once; "0" and a bit,
    // the member ends, and the bit says whether new tables open the next
    // member of the stream.
    const std::uint32_t field = in_.peek16();
    if (field & 0x8000) {
      in_.skip(1);
      s_.tables_read_ = false;
      ROVERE_TRY(read_tables());
      return Step::more;
    }
    s_.tables_read_ = !(field & 0x4000);
    in_.skip(2);
    return Step::end_of_member;
  }
  if (number == 257) {
    ROVERE_TRY(read_lz_filter());
    return Step::more;
  }
  if (number == 258) {
    if (s_.last_length_ != 0 && !out_.copy(s_.old_dist_[0], s_.last_length_))
      return corrupt("match reaches before the stream");
    return Step::more;
  }
  if (number < 263) {
    const unsigned index = static_cast<unsigned>(number) - 259;
    const std::uint32_t distance = s_.old_dist_[index];
    for (unsigned i = index; i > 0; --i) s_.old_dist_[i] = s_.old_dist_[i - 1];
    s_.old_dist_[0] = distance;
    const int slot = s_.rep_.decode(in_);
    if (slot < 0) return corrupt("bad repeat length code");
    std::uint32_t length = kLengthBase[slot] + 2u;
    if (const unsigned bits = kLengthBits[slot]) length += in_.bits(bits);
    s_.last_length_ = length;
    if (!out_.copy(distance, length)) return corrupt("match reaches before the stream");
    return Step::more;
  }
  const unsigned slot = static_cast<unsigned>(number) - 263;
  std::uint32_t distance = kShortBase[slot] + 1u;
  if (const unsigned bits = kShortBits[slot]) distance += in_.bits(bits);
  remember(distance, 2);
  if (!out_.copy(distance, 2)) return corrupt("match reaches before the stream");
  return Step::more;
}

Result<int> Unpacker::ppm_char() {
  const int c = s_.ppm_->decode_char(in_);
  if (c < 0) {
    if (const Error* e = in_.failure()) return tl::make_unexpected(*e);
    return corrupt("bad PPM data");
  }
  return c;
}

Result<Unpacker::Step> Unpacker::ppm_step() {
  const int c = ROVERE_TRY(ppm_char());
  if (c == s_.escape_) {
    const int next = ROVERE_TRY(ppm_char());
    switch (next) {
      case 0:
        ROVERE_TRY(read_tables());
        return Step::more;
      case 2:
        return Step::end_of_member;
      case 3:
        ROVERE_TRY(read_ppm_filter());
        return Step::more;
      case 4: {
        std::uint32_t distance = 0;
        for (int i = 0; i < 3; ++i)
          distance = (distance << 8) | static_cast<std::uint32_t>(ROVERE_TRY(ppm_char()));
        const auto length = static_cast<std::uint32_t>(ROVERE_TRY(ppm_char()));
        if (!out_.copy(distance + 2, length + 32)) return corrupt("match reaches before the stream");
        return Step::more;
      }
      case 5: {
        const auto length = static_cast<std::uint32_t>(ROVERE_TRY(ppm_char()));
        if (!out_.copy(1, length + 4)) return corrupt("match reaches before the stream");
        return Step::more;
      }
      default:
        break;  // the escape byte itself
    }
  }
  out_.put(static_cast<std::uint8_t>(c));
  return Step::more;
}

Result<void> Unpacker::read_lz_filter() {
  const unsigned first = in_.bits(8);
  unsigned length = (first & 7) + 1;
  if (length == 7) {
    length = in_.bits(8) + 7;
  } else if (length == 8) {
    length = in_.bits(16);
  }
  std::vector<std::uint8_t> code(length);
  for (auto& b : code) {
    if (in_.needs_fill()) ROVERE_TRY(in_.fill());
    b = static_cast<std::uint8_t>(in_.bits(8));
  }
  return add_filter(first, code);
}

Result<void> Unpacker::read_ppm_filter() {
  const auto first = static_cast<unsigned>(ROVERE_TRY(ppm_char()));
  unsigned length = (first & 7) + 1;
  if (length == 7) {
    length = static_cast<unsigned>(ROVERE_TRY(ppm_char())) + 7;
  } else if (length == 8) {
    const auto high = static_cast<unsigned>(ROVERE_TRY(ppm_char()));
    length = high * 256 + static_cast<unsigned>(ROVERE_TRY(ppm_char()));
  }
  std::vector<std::uint8_t> code(length);
  for (auto& b : code) b = static_cast<std::uint8_t>(ROVERE_TRY(ppm_char()));
  return add_filter(first, code);
}

void Unpacker::init_filters() {
  s_.definitions_.clear();
  s_.old_lengths_.clear();
  s_.last_filter_ = 0;
  pending_.clear();
}

Result<void> Unpacker::add_filter(unsigned first, const std::vector<std::uint8_t>& code) {
  CodeBits bits(code);
  std::uint32_t index = s_.last_filter_;
  if (first & 0x80) {
    index = bits.number();
    if (index == 0) {
      init_filters();
    } else {
      --index;
    }
  }
  if (index > s_.definitions_.size() || index > s_.old_lengths_.size())
    return corrupt("filter index out of range");
  s_.last_filter_ = index;
  const bool is_new = index == s_.definitions_.size();
  if (is_new) {
    if (index >= kMaxDefinitions) return corrupt("too many filters");
    s_.definitions_.push_back({FilterKind::e8, 0});
    s_.old_lengths_.push_back(0);
  } else {
    ++s_.definitions_[index].exec_count;
  }
  PendingFilter filter{};
  std::uint64_t start = bits.number();
  if (first & 0x40) start += 258;
  filter.start = out_.pos() + start;
  filter.length = (first & 0x20) ? bits.number() : s_.old_lengths_[index];
  s_.old_lengths_[index] = filter.length;
  filter.r = {0, 0, 0, kGlobalAddress, filter.length, s_.definitions_[index].exec_count, 0};
  if (first & 0x10) {
    const unsigned mask = bits.bits(7);
    for (unsigned i = 0; i < 7; ++i) {
      if (mask & (1u << i)) filter.r[i] = bits.number();
    }
  }
  if (is_new) {
    const std::uint32_t size = bits.number();
    if (size == 0 || size >= 0x10000) return corrupt("bad filter program size");
    std::vector<std::uint8_t> program(size);
    for (auto& b : program) b = static_cast<std::uint8_t>(bits.bits(8));
    const auto kind = identify_filter(program);
    if (!kind) return fail(ErrorKind::unsupported, "filter program is not a standard filter");
    s_.definitions_[index].kind = *kind;
  }
  filter.kind = s_.definitions_[index].kind;
  // Data for the program's global area: the standard filters read none.
  if (first & 0x08) {
    const std::uint32_t size = bits.number();
    if (size > 0x2000 - 0x40) return corrupt("filter data too large");
  }
  if (filter.length > kFilterMemory) return corrupt("filter block too large");
  if (pending_.size() >= kMaxPending) return corrupt("too many pending filters");
  pending_.push_back(filter);
  return {};
}

// Runs the first pending filter, and every one queued to run on its output,
// over its block, which lies whole in the window.
Result<std::span<const std::uint8_t>> Unpacker::run_filters() {
  if (s_.filter_memory_.empty()) s_.filter_memory_.resize(kFilterMemory + 4);
  const PendingFilter first = pending_.front();
  pending_.pop_front();
  out_.read(first.start, std::span(s_.filter_memory_.data(), first.length));
  // The x86 and Itanium filters count from the member's own start.
  const std::uint64_t offset = first.start - out_.start();
  auto out = ROVERE_TRY(run_filter(first.kind, s_.filter_memory_, first.length, first.r, offset));
  while (!pending_.empty() && pending_.front().start == first.start &&
         pending_.front().length == out.size()) {
    const PendingFilter next = pending_.front();
    pending_.pop_front();
    std::memmove(s_.filter_memory_.data(), out.data(), out.size());
    out = ROVERE_TRY(run_filter(next.kind, s_.filter_memory_, next.length, next.r, offset));
  }
  // The filtered bytes stand in for the block: a stream that makes them
  // longer or shorter (through the size register) would shift the member.
  if (out.size() != first.length) return corrupt("filter output differs from its block");
  return out;
}

Result<void> Unpacker::flush() {
  return out_.flush(pending_, [this] { return run_filters(); });
}

Result<void> Unpacker::run() {
  if (!s_.at_member_boundary_) return corrupt("the stream's last member did not end at its end-of-file code");
  s_.at_member_boundary_ = false;
  ROVERE_TRY(in_.fill());
  if (!s_.tables_read_) ROVERE_TRY(read_tables());
  while (!out_.full()) {
    if (out_.crowded()) {
      ROVERE_TRY(flush());
      if (out_.crowded()) return corrupt("filter block never completes");
    }
    if (in_.needs_fill()) ROVERE_TRY(in_.fill());
    const Step step = s_.ppm_block_ ? ROVERE_TRY(ppm_step()) : ROVERE_TRY(lz_step());
    if (step == Step::end_of_member) break;
  }
  ROVERE_TRY(flush());
  if (out_.flushed() < out_.end()) return corrupt("member data ends early");
  // Decoding went on into the zeros that stand in for missing data.
  if (in_.past_end() > 0) return corrupt("packed data cut short");
  out_.finish();
  s_.at_member_boundary_ = out_.pos() == out_.end() && end_of_member_follows();
  return {};
}

// RAR's encoder ends every member of a solid stream with the end-of-file
// code, whose last bit the next member needs. The member's own bytes are
// all out by now, so what follows them only decides whether the stream can
// go on; it never fails the member.
bool Unpacker::end_of_member_follows() {
  if (in_.needs_fill() && !in_.fill()) return false;
  if (s_.ppm_block_) {
    const auto c = ppm_char();
    if (!c || *c != s_.escape_) return false;
    const auto next = ppm_char();
    if (!next || *next != 2) return false;
  } else {
    if (s_.main_.decode(in_) != 256) return false;
    const std::uint32_t field = in_.peek16();
    if (field & 0x8000) return false;  // new tables inside the member
    s_.tables_read_ = !(field & 0x4000);
    in_.skip(2);
  }
  return in_.past_end() == 0;
}

// The RAR 2.9 method as the archive's decoder sees it: the stream's state
// lives here between members.
class Rar29Decoder final : public MethodDecoder {
 public:
  explicit Rar29Decoder(const Limits& limits) : limits_(limits) {}
  void reset() override { state_.reset(); }
  Result<void> decode(Window& window, Source& source, const MemberData& member, Sink& sink) override {
    if (!member.unpacked_size) return corrupt("RAR 4 members state their size");
    // An empty file with no packed bytes has nothing to read. One with
    // packed bytes has them read: in a solid stream they may announce new
    // tables for the next member.
    if (member.packed_size == 0 && *member.unpacked_size == 0) return {};
    Unpacker unpacker(state_, window, source, member.packed_size, *member.unpacked_size, sink, limits_);
    return unpacker.run();
  }

 private:
  Limits limits_;
  Rar29State state_;
};

}  // namespace
}  // namespace rar29

std::unique_ptr<MethodDecoder> make_rar29_decoder(const Limits& limits) {
  return std::make_unique<rar29::Rar29Decoder>(limits);
}

Result<void> decode_rar29(Source& source, std::uint64_t packed_size, std::uint64_t unpacked_size, Sink& sink,
                          const Limits& limits) {
  Decoder decoder(window_bytes(Method::rar29, 0), limits);
  return decoder.decode({.method = Method::rar29, .packed_size = packed_size, .unpacked_size = unpacked_size},
                        source, sink);
}

}  // namespace rovere
