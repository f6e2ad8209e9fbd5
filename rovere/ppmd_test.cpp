#include "rovere/ppmd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "rovere/rar29.hpp"
#include "rovere/stream_test_support.hpp"

// This test program's operator new counts the allocations of at least a
// given size, so a test can tell a refusal made before an allocation from
// one made after it: both report the same error kind. Plain malloc and free
// underneath; the aligned forms are left alone.
namespace {

std::atomic<std::size_t> large_from{~std::size_t{0}};
std::atomic<std::size_t> large_count{0};

void* allocate(std::size_t size) noexcept {
  if (size >= large_from.load(std::memory_order_relaxed)) large_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace rovere {
namespace {

using test::MemorySource;
using test::StringSink;

// Counts the allocations of at least `bytes` while it lives.
class LargeAllocations {
 public:
  explicit LargeAllocations(std::size_t bytes) : before_(large_count.load()) { large_from.store(bytes); }
  ~LargeAllocations() { large_from.store(~std::size_t{0}); }
  LargeAllocations(const LargeAllocations&) = delete;
  LargeAllocations& operator=(const LargeAllocations&) = delete;
  std::size_t count() const { return large_count.load() - before_; }

 private:
  std::size_t before_;
};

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
      LargeAllocations large(5u << 20);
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
