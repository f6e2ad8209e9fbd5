// Every statx of a test binary that links this object comes through it (a
// binary can hold only one such interposer), so a test can have the look at
// one file or folder refused, as a sandbox that filters the call refuses it.
// With no RefusedStatx alive, each call goes straight to the kernel.
#pragma once

#include <filesystem>

namespace launcher::testing {

// Makes every statx that reaches the file or folder now at `path`, told by
// device and inode whatever name or descriptor it goes through, fail with
// `error_number`, for as long as it lives. One at a time.
class RefusedStatx {
 public:
  RefusedStatx(const std::filesystem::path& path, int error_number);
  ~RefusedStatx();
  RefusedStatx(const RefusedStatx&) = delete;
  RefusedStatx& operator=(const RefusedStatx&) = delete;

  // How many calls were refused so far.
  int refused() const;
};

}  // namespace launcher::testing
