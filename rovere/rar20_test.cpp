/*
 * Builds RAR 2.0 streams bit by bit and checks the decoded bytes, or the kind of failure. The
 * tables written here give every symbol of a table the same length, so each symbol is sent as its
 * own number. The cases cover literals and matches, a multimedia block, solid members, tables read
 * after a member's last symbol, and broken streams. The last test checks that a continuing member
 * fails once an earlier member of its stream has failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rovere/decoder.hpp"
#include "rovere/stream_test_support.hpp"

namespace rovere {
namespace {

using test::BitWriter;
using test::decode_members;
using test::TestMember;

// Every symbol of a table has the same length, so a symbol's code is its
// number: the table code's in 5 bits, then `main_bits` for literals and
// lengths, 6 for offset slots and 5 for repeat lengths.
void lz_tables(BitWriter& w, unsigned main_bits = 9) {
  w.put(0, 1);  // LZ
  w.put(0, 1);  // new tables, not changes
  // With 19 table-code lengths of 5, each length number is a 5-bit code equal to itself, and since
  // the lengths were just cleared, each number becomes that symbol's length.
  for (int i = 0; i < 19; ++i) w.put(5, 4);
  auto lengths = [&w](int count, unsigned length) {
    for (int i = 0; i < count; ++i) w.put(length, 5);
  };
  lengths(298, main_bits);
  lengths(48, 6);
  lengths(28, 5);
}

// A multimedia block whose channels code each byte's error in 9 bits.
void audio_tables(BitWriter& w, unsigned channels) {
  // Multimedia, then new tables, then the channel count less one in two bits.
  w.put(1, 1);
  w.put(0, 1);
  w.put(channels - 1, 2);
  for (int i = 0; i < 19; ++i) w.put(5, 4);
  // Every channel has 257 symbols; 256 is the one that asks for new tables.
  for (unsigned i = 0; i < channels * 257; ++i) w.put(9, 5);
}

std::vector<std::uint8_t> bits(const std::function<void(BitWriter&)>& write) {
  BitWriter w;
  write(w);
  return w.bytes;
}

// A literal's code is its byte value only because lz_tables gave all 298 main symbols `main_bits`
// bits.
void literals(BitWriter& w, std::string_view text, unsigned main_bits = 9) {
  for (const char c : text) w.put(static_cast<unsigned char>(c), main_bits);
}

TEST(Rar20, HandMadeStreams) {
  struct Case {
    std::string name;
    std::vector<TestMember> members;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"literals and every kind of match",
            {{bits([](BitWriter& w) {
                lz_tables(w);
                literals(w, "abcd");
                w.put(270, 9);  // 3 bytes,
                w.put(3, 6);    // 4 back
                w.put(256, 9);  // the same again
                w.put(261, 9);  // 2 bytes, 1 + 1 back
                w.put(1, 2);
                w.put(258, 9);  // the offset before the last (4),
                w.put(2, 5);    // 4 bytes
              }),
              16}},
            "abcdabcdabababab"},
           {"a multimedia block of two channels, then an LZ block",
            {{bits([](BitWriter& w) {
                // With all weights at zero, a channel predicts its own last byte, so an error of
                // 0xFF adds one: 'A' minus 255, modulo 256, is 'B'. The channels alternate, so the
                // four errors decode to A, a, B, b.
                audio_tables(w, 2);
                // Each channel predicts its last byte: the first from 0.
                for (const unsigned error : {256u - 'A', 256u - 'a', 0xFFu, 0xFFu}) w.put(error, 9);
                w.put(256, 9);  // new tables
                lz_tables(w);
                literals(w, "!");
              }),
              5}},
            "AaBb!"},
           {"a solid member goes on with the stream's tables and window",
            {{bits([](BitWriter& w) {
                lz_tables(w);
                literals(w, "ab");
              }),
              2},
             {bits([](BitWriter& w) {
                w.put(270, 9);
                w.put(1, 6);  // 3 bytes from 2 back
              }),
              3, true}},
            "ababa"},
           {"tables after a member's last symbol are the next member's",
            {{bits([](BitWriter& w) {
                lz_tables(w);
                literals(w, "ab");
                // The member ends after its two bytes, so this 269 and the tables after it are
                // read as trailing tables. The second member then relies on them to read its
                // literal in 10 bits.
                w.put(269, 9);
                lz_tables(w, 10);
              }),
              2},
             {bits([](BitWriter& w) { literals(w, "c", 10); }), 1, true}},
            "abc"},
       }) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_members(Method::rar20, c.members);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().detail;
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Rar20, FailuresByKind) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> packed;
    std::uint64_t size;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"data cut short", bits([](BitWriter& w) {
              // Two literals cannot fill a member of 5 bytes.
              lz_tables(w);
              literals(w, "ab");
            }),
            5, ErrorKind::corrupt},
           {"a table code with more codes than bits", bits([](BitWriter& w) {
              w.put(0, 2);
              // Nineteen codes of length 1 overfill the two codes that one bit holds, so the table
              // code fails to build.
              for (int i = 0; i < 19; ++i) w.put(1, 4);
              for (int i = 0; i < 8; ++i) w.put(0, 8);  // and zeros
            }),
            1, ErrorKind::corrupt},
           {"a table that repeats what is not there", bits([](BitWriter& w) {
              w.put(0, 2);
              for (int i = 0; i < 19; ++i) w.put(5, 4);
              // Symbol 16 as the very first length has no earlier length to repeat.
              w.put(16, 5);
              for (int i = 0; i < 8; ++i) w.put(0, 8);
            }),
            1, ErrorKind::corrupt},
           {"a literal table with more codes than bits", bits([](BitWriter& w) { lz_tables(w, 1); }), 1,
            ErrorKind::corrupt},
           {"a match before the stream", bits([](BitWriter& w) {
              lz_tables(w);
              // As the first symbol, this match would copy from before any output.
              w.put(270, 9);
              w.put(0, 6);
            }),
            3, ErrorKind::corrupt},
           {"a match past the member's end", bits([](BitWriter& w) {
              lz_tables(w);
              literals(w, "a");
              // A match of at least 3 bytes after one literal runs past a member of 2 bytes.
              w.put(270, 9);
              w.put(0, 6);
            }),
            2, ErrorKind::corrupt},
       }) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_members(Method::rar20, {{c.packed, c.size}});
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, c.kind);
  }
}

TEST(Rar20, AMemberOfALostStreamFails) {
  Decoder decoder(window_bytes(Method::rar20, 0));
  const auto first = bits([](BitWriter& w) {
    lz_tables(w);
    literals(w, "ab");
  });
  const auto second = bits([](BitWriter& w) { literals(w, "c"); });
  test::MemorySource cut(first);
  test::StringSink sink;
  // The first member claims three bytes but holds only two literals, so it fails. The continuing
  // member must then fail as corrupt rather than carry on with that stream.
  ASSERT_FALSE(
      decoder.decode({.method = Method::rar20, .packed_size = first.size(), .unpacked_size = 3}, cut, sink));
  test::MemorySource next(second);
  const auto decoded = decoder.decode(
      {.method = Method::rar20, .packed_size = second.size(), .unpacked_size = 1, .continues = true}, next,
      sink);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, ErrorKind::corrupt);
}

}  // namespace
}  // namespace rovere
