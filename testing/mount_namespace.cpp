/*
 * Runs a test body in a forked child that first takes a mount namespace of its own, makes every
 * existing mount there recursively private, then makes the requested mounts in order. The parent
 * only waits, and returns the child's exit code.
 */
#include "testing/mount_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::testing {

int run_with_mounts(const std::vector<ChildMount>& mounts, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Private, so the mounts below stay in this namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoMountNamespace);
    for (const ChildMount& mount : mounts) {
      // An empty source means a 64 KiB tmpfs at the target; otherwise the source folder is bound
      // onto it.
      const int made = mount.source.empty()
                           ? ::mount("tmpfs", mount.target.c_str(), "tmpfs", 0, "size=64k")
                           : ::mount(mount.source.c_str(), mount.target.c_str(), nullptr, MS_BIND, nullptr);
      if (made != 0) ::_exit(kMountRefused);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0) return -1;
  // The wait is retried when a signal interrupts it.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace launcher::testing
