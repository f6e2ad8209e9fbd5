/*
 * Replaces the global allocation and deallocation operators so that every request passes through
 * one function that counts requests at or above one size and fails those at or above another. Both
 * limits and both running totals are kept per thread. A guard sets its limit when constructed and
 * puts back the earlier one when destroyed, so nested guards must end in reverse order. A guard's
 * result is the difference from the running total it saw when it was made.
 */
#include "testing/allocation_failure.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace launcher::testing {
namespace {

// Plain values, so the first allocation of a new thread needs no set-up.
thread_local std::size_t refuse_from = std::numeric_limits<std::size_t>::max();
thread_local std::size_t refused_count = 0;
thread_local std::size_t count_from = std::numeric_limits<std::size_t>::max();
thread_local std::size_t counted = 0;

}  // namespace

RefuseLargeAllocations::RefuseLargeAllocations(std::size_t bytes)
    : previous_limit_(refuse_from), refused_before_(refused_count) {
  // The maximum size_t default means nothing is refused until a guard lowers the limit.
  refuse_from = bytes;
}

RefuseLargeAllocations::~RefuseLargeAllocations() {
  refuse_from = previous_limit_;
}

std::size_t RefuseLargeAllocations::refused() const {
  return refused_count - refused_before_;
}

CountLargeAllocations::CountLargeAllocations(std::size_t bytes)
    : previous_limit_(count_from), counted_before_(counted) {
  count_from = bytes;
}

CountLargeAllocations::~CountLargeAllocations() {
  count_from = previous_limit_;
}

std::size_t CountLargeAllocations::count() const {
  return counted - counted_before_;
}

namespace {

// A request is counted before the refusal check, so one at or above both limits is both counted
// and refused.
void* allocate(std::size_t size) noexcept {
  if (size >= count_from) ++counted;
  if (size >= refuse_from) {
    ++refused_count;
    return nullptr;
  }
  // malloc(0) may return null, which operator new would turn into bad_alloc, so one byte is asked
  // for instead.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace
}  // namespace launcher::testing

void* operator new(std::size_t size) {
  void* memory = launcher::testing::allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) {
  // Forwarding makes array requests obey the same limits and throw the same way.
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return launcher::testing::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return launcher::testing::allocate(size);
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
