#include "rovere/rar29.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rovere/huffman.hpp"

namespace rovere {
namespace {

class MemorySource final : public Source {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

class StringSink final : public Sink {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    out.append(bytes.begin(), bytes.end());
    return {};
  }
  std::string out;
};

// Bits, most significant first, as the format reads them.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t bits_ = 0;
};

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
