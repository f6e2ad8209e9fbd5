/*
 * Replaces libc's fsync and fdatasync for the whole binary with C-linkage definitions that both
 * run interposed_sync. That function reads one never-freed State under its mutex. FailingSyncs
 * sets the suffix and pass count it refuses by, and SyncRecorder turns on recording of each
 * successful sync's device and inode.
 */
#include "testing/sync_interposer.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace launcher::testing {
namespace {

struct Identity {
  dev_t device;
  ino_t inode;
  friend auto operator<=>(const Identity&, const Identity&) = default;
};

struct State {
  std::mutex mutex;
  bool recording = false;
  std::set<Identity> synced;
  std::optional<std::string> failing_suffix;
  int passes_left = 0;
  std::uint64_t last_synced_length = 0;
};

// Never destroyed: a sync may still come from a thread that outlives the
// test's own objects.
State& state() {
  static State* const held = new State;
  return *held;
}

bool path_ends_with(int fd, std::string_view suffix) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink does not terminate its result, hence the explicit length; the kernel appends "
  // (deleted)" to the targets of unlinked files, so those never match.
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with(suffix);
}

int interposed_sync(int fd, long call) {
  State& s = state();
  bool failing = false;
  {
    std::lock_guard lock(s.mutex);
    failing = s.failing_suffix && path_ends_with(fd, *s.failing_suffix);
    // The count is compared before it is decremented: passes = 2 lets two matching syncs through
    // (at 2 and 1) and refuses the third (at 0) and every later one.
    if (failing && s.passes_left-- <= 0) {
      errno = EIO;
      return -1;
    }
  }
  // Calls the kernel directly, since calling fsync here would re-enter this function; the lock is
  // not held during the flush.
  const int done = static_cast<int>(::syscall(call, fd));
  if (done != 0) return done;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return done;
  std::lock_guard lock(s.mutex);
  if (s.recording) s.synced.insert(Identity{info.st_dev, info.st_ino});
  // Records the length only for files matching the failing suffix, after a sync that went through.
  if (failing) s.last_synced_length = static_cast<std::uint64_t>(info.st_size);
  return done;
}

}  // namespace

SyncRecorder::SyncRecorder() {
  std::lock_guard lock(state().mutex);
  state().synced.clear();
  state().recording = true;
}

SyncRecorder::~SyncRecorder() {
  std::lock_guard lock(state().mutex);
  state().recording = false;
  state().synced.clear();
}

bool SyncRecorder::synced(const std::filesystem::path& path) const {
  struct stat info {};
  // lstat, so a symlink at `path` is judged by itself and not by its target.
  if (::lstat(path.c_str(), &info) != 0) return false;
  std::lock_guard lock(state().mutex);
  return state().synced.count(Identity{info.st_dev, info.st_ino}) != 0;
}

FailingSyncs::FailingSyncs(std::string suffix, int passes) {
  std::lock_guard lock(state().mutex);
  state().passes_left = passes;
  state().last_synced_length = 0;
  state().failing_suffix = std::move(suffix);
}

FailingSyncs::~FailingSyncs() {
  std::lock_guard lock(state().mutex);
  state().failing_suffix.reset();
}

std::uint64_t FailingSyncs::last_synced_length() const {
  std::lock_guard lock(state().mutex);
  return state().last_synced_length;
}

}  // namespace launcher::testing

extern "C" int fsync(int fd) {
  return launcher::testing::interposed_sync(fd, SYS_fsync);
}

extern "C" int fdatasync(int fd) {
  return launcher::testing::interposed_sync(fd, SYS_fdatasync);
}
