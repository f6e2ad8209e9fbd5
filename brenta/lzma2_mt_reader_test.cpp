#include "brenta/lzma2_mt_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenta/test_support.hpp"

namespace brenta {
namespace {

using testing::as_bytes;

// Segments each longer than the whole pool still go to workers, several at
// once: a segment holds only what it has decoded and not yet delivered, so
// the pool's charge never goes above it.
TEST(Lzma2MtReader, SegmentsLargerThanThePoolDecodeOnSeveralWorkersWithinIt) {
  constexpr uint32_t kDictionary = 64 << 10;
  constexpr uint64_t kEstimateKib = 64 + 104;
  constexpr uint64_t kLimitKib = 4096;
  constexpr size_t kSegment = 16 << 20;
  constexpr uint32_t kSegments = 4;
  std::string data;
  for (uint32_t i = 0; i < kSegments; ++i) {
    const std::string block = testing::random_bytes(32 << 10, i + 1);
    for (size_t at = 0; at < kSegment; at += block.size()) data += block;
  }
  std::vector<uint8_t> packed = testing::lzma2_encode_segments(as_bytes(data), kSegment, kDictionary);
  const auto plan = plan_lzma2_threads(kEstimateKib, kLimitKib, 0);
  ASSERT_TRUE(plan.has_value());
  ASSERT_LT(plan->pool, kSegment);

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

}  // namespace
}  // namespace brenta
