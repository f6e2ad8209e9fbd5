// Volumes attached inside a test's folders, as a disk image left attached or
// a folder the user bound there would be, without touching the machine's own
// mounts: they are made in a child process with a mount namespace of its
// own, and go with it. Needs root (CAP_SYS_ADMIN); a test without it skips.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace launcher::testing {

// What is mounted at `target` (an existing folder): the folder `source`
// bound there when it is set, a small empty tmpfs otherwise.
struct ChildMount {
  std::filesystem::path target;
  std::filesystem::path source = {};
};

// The child's exit code when it could not have a mount namespace of its own.
inline constexpr int kNoMountNamespace = 125;
// The child's exit code when one of the mounts was refused.
inline constexpr int kMountRefused = 126;

// Forks a child that takes a mount namespace of its own (nothing it mounts
// reaches this process), makes `mounts` in order, runs `body` and exits with
// what it returns. The child never returns into the test. Returns its exit
// code, or -1 when it did not exit normally.
int run_with_mounts(const std::vector<ChildMount>& mounts, const std::function<int()>& body);

}  // namespace launcher::testing
