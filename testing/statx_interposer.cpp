#include "testing/statx_interposer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace launcher::testing {
namespace {

struct State {
  std::mutex mutex;
  // Read without the mutex on every call, so a binary that refuses nothing
  // pays one load per call.
  std::atomic<bool> armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  int error_number = 0;
  int refused = 0;
};

// Never destroyed: a call may still come from a thread that outlives the
// test's own objects, or from the exit of the process.
State& state() {
  static State* const held = new State;
  return *held;
}

// The flags fstatat shares with statx; the others only tell statx how fresh
// its answer must be.
constexpr int kLookFlags = AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_NO_AUTOMOUNT;

bool refuses(int dirfd, const char* path, int flags) {
  State& s = state();
  if (!s.armed.load() || path == nullptr) return false;
  struct stat info {};
  if (::fstatat(dirfd, path, &info, flags & kLookFlags) != 0) return false;
  std::lock_guard lock(s.mutex);
  if (!s.armed.load() || info.st_dev != s.device || info.st_ino != s.inode) return false;
  ++s.refused;
  errno = s.error_number;
  return true;
}

int interposed_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* into) {
  if (refuses(dirfd, path, flags)) return -1;
  return static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, into));
}

}  // namespace

RefusedStatx::RefusedStatx(const std::filesystem::path& path, int error_number) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("nothing to refuse the look at");
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.device = info.st_dev;
  s.inode = info.st_ino;
  s.error_number = error_number;
  s.refused = 0;
  s.armed = true;
}

RefusedStatx::~RefusedStatx() {
  std::lock_guard lock(state().mutex);
  state().armed = false;
}

int RefusedStatx::refused() const {
  std::lock_guard lock(state().mutex);
  return state().refused;
}

}  // namespace launcher::testing

extern "C" int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict into) noexcept {
  return launcher::testing::interposed_statx(dirfd, path, flags, mask, into);
}
