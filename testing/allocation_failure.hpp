// Memory running out, on demand: while a RefuseLargeAllocations lives, every
// operator new on its thread for at least the given size throws
// std::bad_alloc, as it would once memory is exhausted. Tests use it to make
// code fail where only an allocation can, inside a C library's callback for
// one.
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

}  // namespace launcher::testing
