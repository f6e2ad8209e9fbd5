// Every copy_file_range of a test binary that links this object comes
// through it, so a test can have the call refused as some kernels, file
// systems and sandboxes refuse it. With no RefusedCopies alive, each call
// goes straight to the kernel.
#pragma once

#include <cstddef>

namespace launcher::testing {

// Makes every copy_file_range fail with `error_number` once `passes` of them
// have succeeded, for as long as it lives: a refusal is for good, as it is
// where the call is not supported. With `copied_first`, the first call past
// the passes copies at most that many bytes of its range before the
// refusals start, so a piece is refused after the kernel copied part of it.
// One at a time.
class RefusedCopies {
 public:
  RefusedCopies(int error_number, int passes, std::size_t copied_first = 0);
  ~RefusedCopies();
  RefusedCopies(const RefusedCopies&) = delete;
  RefusedCopies& operator=(const RefusedCopies&) = delete;

  // How many calls were refused so far.
  int refused() const;
};

}  // namespace launcher::testing
