/*
 * Defines copy_file_range with C linkage, so a test binary linking this object calls it in place
 * of the C library's, and it forwards each allowed call to the kernel. RefusedCopies writes the
 * process-wide State under its mutex; interposed_copy reads it, counting passes and refusals.
 */
#include "testing/copy_interposer.hpp"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

namespace launcher::testing {
namespace {

struct State {
  std::mutex mutex;
  std::optional<int> refusal;  // the errno, while a RefusedCopies lives
  int passes_left = 0;
  std::size_t copied_first = 0;  // what the first call past the passes still copies
  int refused = 0;
};

// Never destroyed: a copy may still come from a thread that outlives the
// test's own objects.
State& state() {
  static State* const held = new State;
  return *held;
}

ssize_t interposed_copy(int in_fd, loff_t* in_offset, int out_fd, loff_t* out_offset, std::size_t length,
                        unsigned int flags) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // Example: passes 2, copied_first 100 — two calls that copy bytes pass, the third copies at
    // most 100 bytes, and every later call fails with the stored errno.
    if (s.refusal && s.passes_left <= 0) {
      if (s.copied_first == 0 || length == 0) {
        ++s.refused;
        errno = *s.refusal;
        return -1;
      }
      length = std::min(length, s.copied_first);
      s.copied_first = 0;
    }
  }
  // The raw syscall, since calling copy_file_range by name would come back here; the lock is not
  // held across it.
  const auto copied = static_cast<ssize_t>(
      ::syscall(SYS_copy_file_range, in_fd, in_offset, out_fd, out_offset, length, flags));
  if (copied > 0) {
    std::lock_guard lock(s.mutex);
    // Only calls that moved bytes count as passes.
    if (s.refusal) --s.passes_left;
  }
  return copied;
}

}  // namespace

RefusedCopies::RefusedCopies(int error_number, int passes, std::size_t copied_first) {
  std::lock_guard lock(state().mutex);
  state().refusal = error_number;
  state().passes_left = passes;
  state().copied_first = copied_first;
  state().refused = 0;
}

RefusedCopies::~RefusedCopies() {
  std::lock_guard lock(state().mutex);
  state().refusal.reset();
}

int RefusedCopies::refused() const {
  std::lock_guard lock(state().mutex);
  return state().refused;
}

}  // namespace launcher::testing

extern "C" ssize_t copy_file_range(int in_fd, loff_t* in_offset, int out_fd, loff_t* out_offset,
                                   std::size_t length, unsigned int flags) {
  return launcher::testing::interposed_copy(in_fd, in_offset, out_fd, out_offset, length, flags);
}
