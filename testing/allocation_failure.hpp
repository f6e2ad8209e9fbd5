// Memory running out, on demand: while a RefuseLargeAllocations lives, every
// operator new on its thread for at least the given size throws
// std::bad_alloc, as it would once memory is exhausted. Tests use it to make
// code fail where only an allocation can, inside a C library's callback for
// one. A CountLargeAllocations only counts them and lets them through, so a
// test can tell a refusal made before an allocation from one made after it.
//
// It works by replacing the global operator new and delete of the test
// program with plain malloc and free (the aligned forms are left alone), which
// a program may do; only programs that use this header get the replacement.
#pragma once

#include <cstddef>

namespace launcher::testing {

class RefuseLargeAllocations {
 public:
  explicit RefuseLargeAllocations(std::size_t bytes);
  ~RefuseLargeAllocations();
  RefuseLargeAllocations(const RefuseLargeAllocations&) = delete;
  RefuseLargeAllocations& operator=(const RefuseLargeAllocations&) = delete;

  // Allocations refused on this thread since the object was made.
  std::size_t refused() const;

 private:
  std::size_t previous_limit_;
  std::size_t refused_before_;
};

class CountLargeAllocations {
 public:
  explicit CountLargeAllocations(std::size_t bytes);
  ~CountLargeAllocations();
  CountLargeAllocations(const CountLargeAllocations&) = delete;
  CountLargeAllocations& operator=(const CountLargeAllocations&) = delete;

  // Allocations of at least the size asked for on this thread since the
  // object was made.
  std::size_t count() const;

 private:
  std::size_t previous_limit_;
  std::size_t counted_before_;
};

}  // namespace launcher::testing
