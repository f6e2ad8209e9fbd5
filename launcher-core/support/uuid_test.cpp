/*
 * Tests the UUID text round trip and the two random sources. A table runs each text through parse
 * with four option sets, covering good, wrong-case, wrong-version and misshaped input. A second
 * test pins the byte order and the canonical rewrite. The generation tests draw many values and
 * check their format, variant and distinctness, and check that every bit of random_u64 takes both
 * values.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

namespace launcher::uuid {
namespace {

TEST(UuidParse, AcceptsOnlyTheHyphenatedLayout) {
  const ParseOptions lower{};
  const ParseOptions any{.hex_case = HexCase::any};
  const ParseOptions lower_v4{.require_v4 = true};
  const ParseOptions any_v4{.hex_case = HexCase::any, .require_v4 = true};
  struct Case {
    std::string_view text;
    ParseOptions options;
    bool accepted;
  };
  // Each row gives a text, the options it is parsed with and whether parse must accept it; the
  // four option sets cover both HexCase values, with and without require_v4.
  for (auto [text, options, accepted] : std::initializer_list<Case>{
           {"123e4567-e89b-42d3-a456-426614174000", lower, true},
           {"123e4567-e89b-42d3-a456-426614174000", lower_v4, true},
           {"123E4567-E89B-42D3-A456-426614174000", lower, false},
           {"123E4567-E89B-42D3-A456-426614174000", any, true},
           {"123E4567-E89B-42D3-A456-426614174000", any_v4, true},
           {"123e4567-E89b-42d3-a456-426614174000", lower, false},
           {"123e4567-E89b-42d3-a456-426614174000", any, true},
           {"00000000-0000-0000-0000-000000000000", lower, true},
           {"00000000-0000-0000-0000-000000000000", lower_v4, false},
           {"c232ab00-9414-11ec-b3c8-9f6bdeced846", lower, true},  // version 1
           {"c232ab00-9414-11ec-b3c8-9f6bdeced846", lower_v4, false},
           {"123e4567-e89b-42d3-c456-426614174000", lower_v4, true},   // Microsoft variant
           {"123e4567-e89b-42d3-0456-426614174000", lower_v4, true},   // NCS variant
           {"123e4567-e89b-52d3-a456-426614174000", lower_v4, false},  // version 5
           {"123e4567-e89b-a2d3-a456-426614174000", any_v4, false},
           {"123e4567e-89b-42d3-a456-426614174000", lower, false},  // hyphens moved
           {"123e4567-e89b-42d3-a4564-26614174000", lower, false},
           {"123e4567_e89b_42d3_a456_426614174000", lower, false},
           {"123e4567-e89b-42d3-a456-42661417400", lower, false},    // 35 characters
           {"123e4567-e89b-42d3-a456-4266141740000", lower, false},  // 37 characters
           {"123e4567-e89b-42d3-a456-42661417400g", lower, false},
           {"123e4567-e89b-42d3-a456-42661417400G", any, false},
           {"123e4567-e89b-42d3-a456-4266141740 0", any, false},
           {"+23e4567-e89b-42d3-a456-426614174000", any, false},
           {"{123e4567-e89b-42d3-a456-426614174000}", any, false},
           {"urn:uuid:123e4567-e89b-42d3-a456-426614174000", any, false},
           {"123e4567e89b42d3a456426614174000", any, false},
           {"", any, false},
       }) {
    // The trace names the row, because the EXPECT inside the loop would otherwise not say which of
    // the many cases failed; hex_case is printed as its integer value.
    SCOPED_TRACE(::testing::Message()
                 << text << " case=" << static_cast<int>(options.hex_case) << " v4=" << options.require_v4);
    EXPECT_EQ(parse(text, options).has_value(), accepted);
  }
}

TEST(UuidParse, ReadsBytesAndWritesCanonicalText) {
  // The input is upper case and ends in F, so the last byte, 0x0f, also checks that text() keeps
  // the leading zero digit.
  const auto uuid = parse("123E4567-E89B-42D3-A456-42661417400F", {.hex_case = HexCase::any});
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->bytes, (std::array<uint8_t, 16>{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56,
                                                  0x42, 0x66, 0x14, 0x17, 0x40, 0x0f}));
  EXPECT_EQ(uuid->text(), "123e4567-e89b-42d3-a456-42661417400f");
  EXPECT_EQ(uuid->version(), 4);
  // A lower-case parse of the canonical text must give an equal Uuid; the defaulted <=> compares
  // all 16 bytes.
  EXPECT_EQ(parse("123e4567-e89b-42d3-a456-42661417400f"), uuid);
  // The version comes from the high nibble of byte 6: here that byte is 0x11, which gives version
  // 1.
  EXPECT_EQ(parse("c232ab00-9414-11ec-b3c8-9f6bdeced846")->version(), 1);
}

TEST(UuidGenerate, GivesDistinctCanonicalVersion4Values) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid uuid = generate_v4();
    const std::string text = uuid.text();
    SCOPED_TRACE(text);
    const auto parsed = parse(text, {.require_v4 = true});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, uuid);
    // Offset 19 is the first digit of byte 8; with its top bits forced to binary 10, that digit
    // can only be 8 through b.
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
    // insert returns false for a value already in the set, so any repeat among the 1000 draws
    // fails here.
    EXPECT_TRUE(seen.insert(uuid).second);
  }
}

TEST(UuidRandom, CoversAllBits) {
  uint64_t seen_ones = 0;
  uint64_t seen_zeros = 0;
  // Over 200 draws, each of the 64 bits must be seen both set and clear; a bit stuck at one value
  // leaves a hole in one of the two masks.
  for (int i = 0; i < 200; ++i) {
    const uint64_t value = random_u64();
    seen_ones |= value;
    seen_zeros |= ~value;
  }
  EXPECT_EQ(seen_ones, ~uint64_t{0});
  EXPECT_EQ(seen_zeros, ~uint64_t{0});
}

}  // namespace
}  // namespace launcher::uuid
