#include "testing/open_interposer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace launcher::testing {
namespace {

struct State {
  std::mutex mutex;
  // Read without the mutex on every open, so a binary that counts nothing
  // pays one load per open.
  std::atomic<bool> counting = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t opens = 0;
};

// Never destroyed: an open may still come from a thread that outlives the
// test's own objects, or from the exit of the process.
State& state() {
  static State* const held = new State;
  return *held;
}

void note(int fd, int flags) {
  State& s = state();
  if (fd < 0 || (flags & O_PATH) != 0 || !s.counting.load()) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  std::lock_guard lock(s.mutex);
  if (s.counting.load() && info.st_dev == s.device && info.st_ino == s.inode) ++s.opens;
}

bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int interposed_openat(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = static_cast<int>(::syscall(SYS_openat, static_cast<long>(dirfd), path,
                                            static_cast<long>(flags), static_cast<long>(mode)));
  note(fd, flags);
  return fd;
}

using Fopen = FILE* (*)(const char*, const char*);

FILE* interposed_fopen(const char* name, const char* path, const char* how) {
  // The next definition after this binary's own: the C library's, or a
  // sanitizer's that then calls it.
  const auto next = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  FILE* const file = next(path, how);
  if (file != nullptr) note(::fileno(file), 0);
  return file;
}

}  // namespace

OpenCounter::OpenCounter(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no file to count the opens of");
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.device = info.st_dev;
  s.inode = info.st_ino;
  s.opens = 0;
  s.counting = true;
}

OpenCounter::~OpenCounter() {
  std::lock_guard lock(state().mutex);
  state().counting = false;
}

std::size_t OpenCounter::opens() const {
  std::lock_guard lock(state().mutex);
  return state().opens;
}

}  // namespace launcher::testing

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (launcher::testing::takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return launcher::testing::interposed_openat(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (launcher::testing::takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return launcher::testing::interposed_openat(dirfd, path, flags, mode);
}

// The same calls under their large-file names, which the C library exports
// apart.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" FILE* fopen(const char* path, const char* how) {
  return launcher::testing::interposed_fopen("fopen", path, how);
}

extern "C" FILE* fopen64(const char* path, const char* how) {
  return launcher::testing::interposed_fopen("fopen64", path, how);
}
