#include "rovere/rar29.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "rovere/huffman.hpp"
#include "rovere/stream_test_support.hpp"
#include "testing/rar29_encoder.hpp"

namespace rovere {
namespace {

using test::BitWriter;
using test::MemorySource;
using test::StringSink;
using test::TestMember;

// An LZ block whose tables give every symbol of a table one length, so a
// symbol's code is its number: 9 bits for literals and lengths, 6 for
// distance slots, 5 for the rest.
BitWriter lz_block() {
  BitWriter w;
  w.put(0, 2);  // LZ, old tables dropped
  for (int i = 0; i < 20; ++i) w.put(5, 4);
  auto lengths = [&w](int count, unsigned length) {
    for (int i = 0; i < count; ++i) w.put(length, 5);
  };
  lengths(299, 9);
  lengths(60, 6);
  lengths(17, 5);
  lengths(28, 5);
  return w;
}

void end_of_member(BitWriter& w) {
  w.put(256, 9);
  w.put(0, 2);
}

Result<std::string> decode(const std::vector<std::uint8_t>& packed, std::uint64_t size, Limits limits = {}) {
  MemorySource source(packed);
  StringSink sink;
  ROVERE_TRY(decode_rar29(source, packed.size(), size, sink, limits));
  return sink.out;
}

TEST(Rar29, LiteralsAndMatchesOfAnLzBlock) {
  BitWriter w = lz_block();
  for (char c : std::string("abc")) w.put(static_cast<unsigned char>(c), 9);
  w.put(271, 9);  // length slot 0: 3 bytes
  w.put(2, 6);    // distance slot 2: distance 3
  w.put(258, 9);  // the last match again
  w.put(263, 9);  // short distance slot 0 (1 to 4) and 2 bits: distance 1
  w.put(0, 2);
  end_of_member(w);
  EXPECT_EQ(decode(w.bytes, 11).value(), "abcabcabccc");
}

TEST(Rar29, FailuresByKind) {
  BitWriter unknown_filter = lz_block();
  unknown_filter.put('x', 9);
  unknown_filter.put(257, 9);
  unknown_filter.put(0x80 | 7, 8);  // a new filter; the program's size in 16 bits
  unknown_filter.put(8, 16);
  BitWriter code;
  code.put(0, 6);  // filter 0, starting over
  code.put(0, 6);  // block start
  code.put(5, 6);  // a program of 5 bytes none of the standard ones is
  for (unsigned b = 1; b <= 5; ++b) code.put(b, 8);
  code.bytes.resize(8);
  for (auto b : code.bytes) unknown_filter.put(b, 8);
  end_of_member(unknown_filter);

  BitWriter cut = lz_block();
  for (int i = 0; i < 4; ++i) cut.put('y', 9);

  // A PPM block that asks for a new model of (byte + 1) MiB.
  auto ppm = [](std::uint8_t megabytes) {
    return std::vector<std::uint8_t>{0x80 | 0x20 | 5, megabytes, 0, 0, 0, 0};
  };

  struct Case {
    std::string name;
    std::vector<std::uint8_t> packed;
    Limits limits;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown filter program", unknown_filter.bytes, {}, ErrorKind::unsupported},
           {"data cut short", cut.bytes, {}, ErrorKind::corrupt},
           {"256 MiB PPM model", ppm(255), {}, ErrorKind::limit},
           {"PPM model over a small bound",
            ppm(3),
            {.max_window_bytes = 4u << 20, .max_model_bytes = 3u << 20},
            ErrorKind::limit},
           {"window over the bound", lz_block().bytes, {.max_window_bytes = 1u << 20}, ErrorKind::limit},
           {"PPM block without a model", {0x80 | 5, 0, 0, 0, 0}, {}, ErrorKind::corrupt},
       }) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.packed, 100, c.limits);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind);
  }
}

using Encoder = launcher::fixtures::Rar29Encoder;

// What each member of a stream came to: its bytes, or its failure's kind.
std::vector<std::string> outcomes(const std::vector<TestMember>& members) {
  std::vector<std::string> out;
  for (const auto& decoded : test::decode_each(Method::rar29, members)) {
    if (decoded) {
      out.push_back(*decoded);
    } else {
      out.push_back(decoded.error().kind == ErrorKind::corrupt ? "corrupt" : "other failure");
    }
  }
  return out;
}

Encoder lz_stream() {
  Encoder e;
  e.tables(Encoder::Tables::complete());
  return e;
}

// A filter block's initial registers with one of them set.
std::array<std::optional<std::uint32_t>, 7> registers(unsigned index, std::uint32_t value) {
  std::array<std::optional<std::uint32_t>, 7> r{};
  r[index] = value;
  return r;
}

// `size` bytes of 'x', mostly in matches.
void fill(Encoder& e, std::uint32_t size) {
  e.literal('x');
  for (std::uint32_t left = size - 1; left > 0;) {
    if (left < 3) {
      e.literal('x');
      --left;
      continue;
    }
    const std::uint32_t length = std::min<std::uint32_t>(left, 258);
    e.match(length, 1);
    left -= length;
  }
}

// A member continues the stream from where the last one ended: its bytes,
// tables and recent distances; a member that starts a new stream sees
// nothing of an earlier one, and no match reaches before a stream's start.
TEST(Rar29Stream, MatchesReachOnlyIntoTheirOwnStream) {
  Encoder first = lz_stream();
  first.literals("abcdef");
  first.match(3, 4);
  first.end_of_file(false);
  const std::string abcdefcde = first.finish_member();

  Encoder next = first;  // the same stream, from where `first` ended
  next.repeat_last_match();
  next.match(4, 9);
  next.end_of_file(false);
  const std::string continuing = next.finish_member();

  Encoder fresh = lz_stream();
  fresh.match(4, 9);
  fresh.end_of_file(false);
  const std::string reaching_back = fresh.finish_member();

  Encoder before = lz_stream();
  before.literal('a');
  before.match(3, 2);
  const std::string before_the_start = before.finish_member();

  struct Case {
    std::string name;
    std::vector<TestMember> members;
    std::vector<std::string> outcomes;
  };
  for (const auto& c : std::vector<Case>{
           {"continuing", {{abcdefcde, 9, false}, {continuing, 7, true}}, {"abcdefcde", "fcddefc"}},
           {"a new stream", {{abcdefcde, 9, false}, {reaching_back, 4, false}}, {"abcdefcde", "corrupt"}},
           {"before the first byte", {{before_the_start, 4, false}}, {"corrupt"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes(c.members), c.outcomes);
  }
}

// A member of no packed and no unpacked bytes has nothing to read, and
// leaves the stream it stands in as it was.
TEST(Rar29Stream, AnEmptyMemberReadsNothing) {
  Encoder e = lz_stream();
  e.literals("abc");
  e.end_of_file(false);
  const std::string abc = e.finish_member();
  e.match(3, 3);
  e.end_of_file(false);
  EXPECT_EQ(outcomes({{"", 0, false}}), std::vector<std::string>{""});
  EXPECT_EQ(outcomes({{abc, 3, false}, {"", 0, true}, {e.finish_member(), 3, true}}),
            (std::vector<std::string>{"abc", "", "abc"}));
}

// Where a member's stream leaves no point a next member could begin at,
// the next one fails rather than guessing; so do filters that would write
// more or less than their block, or run over more than their memory.
TEST(Rar29Stream, RefusalsOfTheStreamRules) {
  Encoder overlong = lz_stream();
  overlong.literals("abcd");  // one byte more than the member holds
  overlong.end_of_file(false);
  Encoder past_end = lz_stream();
  past_end.literals("ab");
  past_end.match(3, 2);  // one byte past the member's end
  past_end.end_of_file(false);
  // What a member continuing either of them would hold, were it allowed to.
  Encoder next = lz_stream();
  next.end_of_file(false);
  next.finish_member();
  next.literals("efg");
  next.end_of_file(false);
  const std::string efg = next.finish_member();

  // A PPM block with a new 1 MiB model, then one that goes on with it.
  const std::string new_model("\xA5\x00\x00\x00\x00\x00", 6);
  const std::string same_model("\x85\x00\x00\x00\x00", 5);

  Encoder size_register = lz_stream();
  size_register.filter(
      {.program = Encoder::Program::e8, .start = 0, .length = 8, .registers = registers(4, 16)});
  fill(size_register, 32);
  Encoder wide_delta = lz_stream();
  wide_delta.filter(
      {.program = Encoder::Program::delta, .start = 0, .length = 0x20001, .registers = registers(0, 1)});
  fill(wide_delta, 0x20001);

  struct Case {
    std::string name;
    std::vector<TestMember> members;
    std::vector<std::string> outcomes;
  };
  for (const auto& c : std::vector<Case>{
           {"data before the end-of-file code",
            {{overlong.finish_member(), 3, false}, {efg, 3, true}},
            {"abc", "corrupt"}},
           {"a match past the member's end",
            {{past_end.finish_member(), 4, false}, {efg, 3, true}},
            {"abab", "corrupt"}},
           {"a PPM model of another stream",
            {{new_model, 0, false}, {same_model, 4, false}},
            {"", "corrupt"}},
           {"a filter's size register over its block",
            {{size_register.finish_member(), 32, false}},
            {"corrupt"}},
           {"delta over half the filter memory", {{wide_delta.finish_member(), 0x20001, false}}, {"corrupt"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes(c.members), c.outcomes);
  }
}

TEST(Huffman, CanonicalCodesInOrderOfLengthThenSymbol) {
  // Lengths 2, 1, 3, 3 give the codes 10, 0, 110 and 111; symbol 4 has none.
  const std::vector<std::uint8_t> lengths = {2, 1, 3, 3, 0};
  Huffman code;
  code.build(lengths);
  BitWriter w;
  for (const auto& [bits, count] :
       std::vector<std::pair<unsigned, unsigned>>{{0b111, 3}, {0b0, 1}, {0b10, 2}, {0b110, 3}})
    w.put(bits, count);
  MemorySource source(w.bytes);
  BitInput in(source, w.bytes.size());
  ASSERT_TRUE(in.fill().has_value());
  std::vector<int> decoded;
  for (int i = 0; i < 4; ++i) decoded.push_back(code.decode(in));
  EXPECT_EQ(decoded, (std::vector<int>{3, 1, 0, 2}));

  // A code that is not complete fails where a missing code turns up.
  Huffman partial;
  partial.build(std::vector<std::uint8_t>{1});
  BitWriter ones;
  ones.put(1, 1);
  MemorySource ones_source(ones.bytes);
  BitInput ones_in(ones_source, ones.bytes.size());
  ASSERT_TRUE(ones_in.fill().has_value());
  EXPECT_EQ(partial.decode(ones_in), -1);
}

}  // namespace
}  // namespace rovere
