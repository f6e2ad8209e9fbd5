// A file that nobody, root included, can remove while this lives: the file
// system's immutable flag (what `chattr +i` sets), so that a removal of the
// folder holding it fails for real. Tests here run as root, to whom a
// folder's permission bits forbid nothing.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace launcher::testing {

class ImmutableFile {
 public:
  explicit ImmutableFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  ~ImmutableFile() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // False where the file system has no such flag or the process may not set
  // it (CAP_LINUX_IMMUTABLE).
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

}  // namespace launcher::testing
