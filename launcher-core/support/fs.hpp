// Low-level file primitives everything under the data directory is built on:
// an owning descriptor, EINTR-safe reads and writes, a flush that really reaches
// the disk, and atomic replacement of a file. The managed-path helpers layer
// their link and type checks on top of these; nothing here follows a policy of
// its own beyond O_CLOEXEC on every descriptor it opens.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace launcher::fs {

// Sole owner of a file descriptor. The destructor closes and ignores the
// outcome, because there is no one left to tell; call close() where a failed
// close must be seen (a write-back error can surface only there).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; returns -1 when empty.
  int release() noexcept;
  // Closes the current descriptor (ignoring errors) and owns `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes and reports. The object is empty afterwards whatever the outcome:
  // the descriptor is gone even when close fails, so it is never retried.
  // EINTR is not a failure (Linux has released the descriptor by then).
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// An open directory stream, closed with the handle.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// openat(2) with O_CLOEXEC always added and EINTR retried. `dirfd` may be
// AT_FDCWD. A path holding a NUL byte is refused with EINVAL instead of being
// cut short at it.
IoResult<UniqueFd> open_at(int dirfd, const std::filesystem::path& path, int flags, mode_t mode = 0);

// What open_entry_at found: the descriptor and the metadata of the opened
// object itself (fstat), never of whatever the name pointed at before.
struct OpenedEntry {
  UniqueFd fd;
  struct stat info {};

  bool is_regular() const { return S_ISREG(info.st_mode); }
};

// Opens `name` below `dirfd` as a folder that others can write to needs it:
// O_NOFOLLOW and O_NONBLOCK are added to `flags`, so a link at the name fails
// the open (ELOOP) and a FIFO or device put there can neither hold the open
// up nor make a later read or write wait. The descriptor is then fstat'ed, and
// that answer, not an earlier look at the name, says what was opened. A regular
// file gets O_NONBLOCK cleared again; anything else is returned as it is, for
// the caller to refuse. `flags` may create (O_CREAT); O_CLOEXEC is always set.
IoResult<OpenedEntry> open_entry_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode = 0);

// The size fstat(2) reports for an open descriptor.
IoResult<std::uint64_t> size_of(int fd);

// The absolute path the system has for an open descriptor right now, every
// link already resolved (what realpath would answer for the object itself,
// even after it was moved).
IoResult<std::filesystem::path> path_of(int fd);

// Writes every byte, looping over partial writes and EINTR. With SIGPIPE not
// ignored, writing to a pipe whose reader has gone kills the process, hence
// ignore_sigpipe() below.
IoResult<void> write_all(int fd, std::span<const std::byte> bytes);
IoResult<void> write_all(int fd, std::string_view bytes);

// One read(2), EINTR retried. 0 means end of file (or an empty buffer).
IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Fills `buffer` from `offset` with pread(2), without moving the file offset;
// IoError::unexpected_end() when the file ends first.
IoResult<void> pread_exact(int fd, std::span<std::byte> buffer, std::uint64_t offset);

// Reads from the current offset to end of file. A file (or pipe) holding more
// than `max_bytes` is refused with an IoError of kind other after reading at
// most max_bytes + 1 bytes, so a hostile or runaway file cannot exhaust memory.
IoResult<std::string> read_all(int fd, std::size_t max_bytes);

// Flushes the file's data and metadata to stable storage. On macOS fsync only
// reaches the drive's cache, so F_FULLFSYNC is used there. A file system that
// cannot do it (F_FULLFSYNC on some network volumes, fsync of a folder on some
// Linux file systems answers EINVAL) is reported as the failure it is.
IoResult<void> full_sync(int fd);

// Flushes the file's data to stable storage, with the metadata needed to read
// it back (its length among them) but not its times, which a full_sync would
// also commit. F_FULLFSYNC on macOS, as full_sync.
IoResult<void> data_sync(int fd);

// Asks the kernel to start writing `length` bytes of the file from `offset`
// (a length of 0: to the end of the file) back to the disk now, without waiting, so a sync that follows finds
// less left to write. Only a hint: nothing is promised until a sync, and a failure shows there.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Opens the folder read-only (O_DIRECTORY) and full-syncs it, making a rename
// or creation inside it durable. The descriptor form reopens "." beneath
// `dirfd`, so it also works for an O_PATH descriptor or AT_FDCWD.
IoResult<void> sync_directory(const std::filesystem::path& directory);
IoResult<void> sync_directory(int dirfd);

// Replaces the file `name` in the folder `dirfd` with `bytes`, so a reader (and
// a crash) sees either the old content or the new, never a mixture:
// a hidden temporary beside the target (".<name>.<random>.tmp", created with
// O_CREAT|O_EXCL|O_NOFOLLOW), write, full_sync, close, renameat over the target,
// full_sync of the folder. Until the rename the temporary is removed on any
// failure and the target is untouched; a failure of the final folder sync is
// still reported although the new content is already in place.
//
// `name` must be a single component: not empty, not "." or "..", no '/' and no
// NUL. `mode` goes through the umask, like any creation. A symbolic link or
// file at `name` is itself replaced, never written through; a folder there
// makes the rename fail.
Result<void> atomic_replace_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode = 0644);
// The path form opens the parent folder (following links, as any path does)
// and replaces its last component.
Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);
// The same with the underlying errno kept, for callers that tell a full disk
// (ENOSPC) apart from other failures.
IoResult<void> atomic_replace_at_io(int dirfd, std::string_view name, std::string_view bytes,
                                    mode_t mode = 0644);

// Space an unprivileged writer may still use on the file system holding
// `path` (statvfs f_bavail * f_frsize).
IoResult<std::uint64_t> available_bytes(const std::filesystem::path& path);

// Sets SIGPIPE to ignored for the whole process, so writes to a closed pipe or
// socket fail with EPIPE instead of killing it. Idempotent; call it early at
// start-up, before threads exist.
void ignore_sigpipe();

}  // namespace launcher::fs
