#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rovere/decoder.hpp"
#include "rovere/stream_test_support.hpp"

namespace rovere {
namespace {

using test::BitWriter;
using test::decode_members;
using test::TestMember;

using Counts = std::vector<std::pair<unsigned, unsigned>>;

// RAR 1.5's fixed codes, as how many codes each length has.
const Counts kPlaces1 = {{5, 4}, {6, 40}, {7, 16}, {8, 16}, {9, 4}, {11, 47}, {12, 130}};
const Counts kPlaces2 = {{5, 2}, {6, 5}, {7, 46}, {8, 64}, {9, 116}, {10, 24}};

// Writes `symbol`'s code, handed out in order of length, then symbol.
void put_code(BitWriter& w, const Counts& counts, unsigned symbol) {
  std::uint32_t code = 0;
  unsigned first = 0;
  unsigned length = 0;
  for (const auto& [l, n] : counts) {
    code <<= l - length;
    length = l;
    if (symbol < first + n) {
      w.put(code + (symbol - first), length);
      return;
    }
    code += n;
    first += n;
  }
  FAIL() << "no code for " << symbol;
}

// A stream's first flag byte 0x80 lies at place 128 of its list; the flag
// 1 is then a literal, and 'x' lies at place 'x' of the literal list.
std::vector<std::uint8_t> first_literal_x() {
  BitWriter w;
  put_code(w, kPlaces2, 128);
  put_code(w, kPlaces1, 'x');
  return w.bytes;
}

// Once used, both values lie at place 0 of their lists.
std::vector<std::uint8_t> same_flags_and_literal_again() {
  BitWriter w;
  put_code(w, kPlaces2, 0);
  put_code(w, kPlaces1, 0);
  return w.bytes;
}

TEST(Rar15, ASolidMemberGoesOnWithTheLists) {
  const auto decoded =
      decode_members(Method::rar15, {{first_literal_x(), 1}, {same_flags_and_literal_again(), 1, true}});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().detail;
  EXPECT_EQ(*decoded, "xx");
}

TEST(Rar15, FailuresByKind) {
  BitWriter flag_place_256;
  put_code(flag_place_256, kPlaces2, 256);
  struct Case {
    std::string name;
    std::vector<TestMember> members;
    Limits limits;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           // Place 0 of a fresh flag list holds 0: a short match, 1 back.
           {"a match before the stream", {{same_flags_and_literal_again(), 2}}, {}, ErrorKind::corrupt},
           {"a flag byte at no place", {{flag_place_256.bytes, 1}}, {}, ErrorKind::corrupt},
           {"data cut short", {{first_literal_x(), 2}}, {}, ErrorKind::corrupt},
           {"a window over the caller's limit",
            {{first_literal_x(), 1}},
            {.max_window_bytes = 32 << 10},
            ErrorKind::limit},
       }) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_members(Method::rar15, c.members, c.limits);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace rovere
