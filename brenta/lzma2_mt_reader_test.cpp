#include "brenta/lzma2_mt_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "brenta/test_support.hpp"

namespace brenta {
namespace {

using testing::as_bytes;

// An LZMA2 stream of stored chunks, a dictionary reset opening each segment:
// as many compressed bytes as decoded ones, without an encoder's time.
std::vector<uint8_t> stored_lzma2_segments(const std::string& data, size_t segment) {
  constexpr size_t kChunk = 64 << 10;
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const size_t size = std::min(kChunk, data.size() - at);
    out.push_back(at % segment == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((size - 1) >> 8));
    out.push_back(static_cast<uint8_t>(size - 1));
    out.insert(out.end(), data.begin() + at, data.begin() + at + size);
  }
  out.push_back(0x00);
  return out;
}

// Segments go to workers, several at once, within the pool: a segment holds
// only a few compressed pieces ahead of its worker and what it has decoded and
// not yet delivered, so even segments longer than the whole pool decode in
// parallel, and segments of many compressed pieces have their ring refilled
// as they go.
TEST(Lzma2MtReader, SegmentsDecodeOnSeveralWorkersWithinThePool) {
  constexpr uint32_t kDictionary = 64 << 10;
  constexpr uint64_t kEstimateKib = 64 + 104;
  constexpr uint32_t kSegments = 4;
  struct Case {
    const char* what;
    uint64_t limit_kib;
    size_t segment;
    bool stored;  // stored chunks: as many compressed pieces as decoded MiB
    bool longer_than_pool;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"segments longer than the pool", 4096, 16 << 20, false, true},
           {"segments of many compressed pieces", 16384, 10 << 20, true, false},
       }) {
    SCOPED_TRACE(c.what);
    std::string data;
    for (uint32_t i = 0; i < kSegments; ++i) {
      const std::string block = testing::random_bytes(32 << 10, i + 1);
      for (size_t at = 0; at < c.segment; at += block.size()) data += block;
    }
    std::vector<uint8_t> packed =
        c.stored ? stored_lzma2_segments(data, c.segment)
                 : testing::lzma2_encode_segments(as_bytes(data), c.segment, kDictionary);
    const auto plan = plan_lzma2_threads(kEstimateKib, c.limit_kib, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->pool < c.segment, c.longer_than_pool);

    const uint64_t packed_size = packed.size();
    MemorySource source(std::move(packed));
    Lzma2MtCounters counters;
    Decoder decoder = make_lzma2_mt_decoder(std::make_unique<SharedBoundedReader>(source, 0, packed_size),
                                            kDictionary, data.size(), 4, *plan, &counters);
    std::string out;
    std::vector<uint8_t> buffer(1 << 17);
    for (;;) {
      const auto n = decoder->read(buffer);
      ASSERT_TRUE(n.has_value()) << n.error();
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    decoder.reset();
    EXPECT_TRUE(out == data);
    EXPECT_GT(counters.workers, 2u);
    EXPECT_LE(counters.peak_charged, plan->pool);
  }
}

// A source whose bytes from `refused_from` on cannot be read, as a paused
// installation's package cannot.
class RefusingSource final : public Source {
 public:
  RefusingSource(std::vector<uint8_t> bytes, uint64_t refused_from)
      : inner_(std::move(bytes)), refused_from_(refused_from) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (position_ + buf.size() > refused_from_) return tl::make_unexpected(IoError::other("paused"));
    auto n = inner_.read(buf);
    if (n) position_ += *n;
    return n;
  }
  IoResult<uint64_t> seek(SeekFrom position) override {
    auto at = inner_.seek(position);
    if (at) position_ = *at;
    return at;
  }

 private:
  MemorySource inner_;
  uint64_t refused_from_;
  uint64_t position_ = 0;
};

// A piece refused while a worker is decoding its segment, past what was read
// for it up front, ends the output there with the read's error: everything
// before that segment is delivered first, and nothing after the error.
TEST(Lzma2MtReader, APieceRefusedMidSegmentIsTheErrorAfterTheBytesBeforeIt) {
  constexpr size_t kSegment = 12 << 20;
  constexpr uint32_t kSegments = 3;
  std::string data;
  for (uint32_t i = 0; i < kSegments; ++i) {
    const std::string block = testing::random_bytes(32 << 10, i + 1);
    for (size_t at = 0; at < kSegment; at += block.size()) data += block;
  }
  std::vector<uint8_t> packed = stored_lzma2_segments(data, kSegment);
  const uint64_t packed_size = packed.size();
  // Ten MiB into the second segment: beyond the pieces its worker gets first.
  const uint64_t refused_from = packed_size / kSegments + (10 << 20);
  const auto plan = plan_lzma2_threads(64 + 104, 16384, 0);
  ASSERT_TRUE(plan.has_value());
  RefusingSource source(std::move(packed), refused_from);
  Decoder decoder = make_lzma2_mt_decoder(std::make_unique<SharedBoundedReader>(source, 0, packed_size),
                                          64 << 10, data.size(), 4, *plan);
  std::string out;
  std::vector<uint8_t> buffer(1 << 17);
  IoResult<size_t> n = 0;
  while ((n = decoder->read(buffer)) && *n > 0) out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "paused");
  EXPECT_GE(out.size(), kSegment);
  EXPECT_LT(out.size(), 2 * kSegment);
  EXPECT_TRUE(data.compare(0, out.size(), out) == 0);
  EXPECT_FALSE(decoder->read(buffer).has_value());
}

}  // namespace
}  // namespace brenta
