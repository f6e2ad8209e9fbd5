#include "rovere/ppmd.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rovere/rar29.hpp"
#include "rovere/stream_test_support.hpp"
#include "testing/allocation_failure.hpp"

namespace rovere {
namespace {

using test::MemorySource;
using test::StringSink;

TEST(PpmModel, ABoundRefusesTheModelBeforeItIsAllocated) {
  // A PPM block asking for a new model of 5 MiB, under bounds on each side
  // of it: refused with no allocation of its size, or allocated once.
  const std::vector<std::uint8_t> packed = {0x80 | 0x20 | 5, 4, 0, 0, 0, 0};
  struct Case {
    std::uint64_t max_model_bytes;
    bool refused;
    std::size_t allocations;
  };
  for (const auto& c : {Case{4u << 20, true, 0}, Case{8u << 20, false, 1}}) {
    SCOPED_TRACE(c.max_model_bytes);
    MemorySource source(packed);
    StringSink sink;
    Result<void> decoded;
    std::size_t allocations = 0;
    {
      launcher::testing::CountLargeAllocations large(5u << 20);
      decoded = decode_rar29(source, packed.size(), 0, sink, {.max_model_bytes = c.max_model_bytes});
      allocations = large.count();
    }
    EXPECT_EQ(allocations, c.allocations);
    if (c.refused) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, ErrorKind::limit);
    } else {
      EXPECT_TRUE(decoded.has_value());
    }
  }
}

}  // namespace
}  // namespace rovere
