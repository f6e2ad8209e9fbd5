/*
 * Wraps POSIX file calls so they retry on EINTR and report failures as IoError values built from
 * errno, and open_at adds O_CLOEXEC to every open. The read helpers (read_some, pread_exact,
 * read_all) and the write and sync helpers are composed by atomic_replace_at_io. It writes a
 * randomly named hidden temporary beside the target, syncs and closes it, renames it over the
 * target, then syncs the folder. UniqueFd owns one descriptor at a time, and TemporaryEntry
 * removes the temporary on any failure before the rename. atomic_replace and atomic_replace_at
 * report failures as FILESYSTEM_ERROR.
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

namespace launcher::fs {

namespace {

// read_all asks for at most this many bytes per read, growing the string by up to one chunk each
// time.
constexpr std::size_t read_chunk = 64 * 1024;
// Linux and macOS both cap one name at 255 bytes.
constexpr std::size_t name_max = 255;
// How many random names create_temporary_beside tries before an EEXIST collision is returned to
// the caller.
constexpr int temporary_name_attempts = 8;

tl::unexpected<IoError> os_error(int error_number) {
  return tl::make_unexpected(IoError::from_errno(error_number));
}
tl::unexpected<IoError> last_os_error() {
  return os_error(errno);
}

// A NUL inside a path would end the C string that the system call sees, so callers reject such a
// path with EINVAL rather than opening a shorter one.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A name the replacement may create directly in dirfd must be non-empty, not "." or "..", and free
// of slashes and NULs. The temporary and the target are then always siblings in that one folder.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !holds_nul(name);
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence, which macOS
// would refuse as a file name.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // Otherwise the cut walks back from the byte at limit while that byte is a continuation byte
  // (10xxxxxx). For example, in "abcéd" with limit 4, byte 4 is é's second byte, so the cut moves
  // to 3 and gives "abc".
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Takes at most 16 random bytes from getentropy and writes each as two lowercase hex digits, so 8
// bytes give 16 characters.
IoResult<std::string> random_hex(std::size_t bytes_count) {
  std::array<unsigned char, 16> bytes{};
  bytes_count = std::min(bytes_count, bytes.size());
  if (getentropy(bytes.data(), bytes_count) != 0) return last_os_error();
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes_count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// The name is built as "." + prefix of name + "." + 16 hex digits + ".tmp". The overhead is 22
// bytes, so the name is cut to 233 bytes and the whole is 1+233+1+16+4 = 255 bytes.
IoResult<std::string> temporary_name_for(std::string_view name) {
  auto random = random_hex(8);
  if (!random) return tl::make_unexpected(random.error());
  constexpr std::string_view suffix = ".tmp";
  const std::size_t overhead = 2 + random->size() + suffix.size();  // two dots
  std::string temporary = ".";
  temporary.append(utf8_prefix(name, name_max - overhead)).append(".").append(*random).append(suffix);
  return temporary;
}

// The temporary file of a replacement, removed unless the rename consumed it.
class TemporaryEntry {
 public:
  TemporaryEntry(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  // Unlinks by name relative to dirfd. The descriptor is borrowed, so it must outlive this object.
  ~TemporaryEntry() {
    if (armed_) ::unlinkat(dirfd_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  // Called once the rename has succeeded, because the name then no longer refers to a temporary of
  // ours.
  void disarm() { armed_ = false; }

 private:
  int dirfd_;
  std::string name_;
  bool armed_ = true;
};

struct CreatedTemporary {
  UniqueFd fd;
  std::string name;
};

// O_EXCL fails rather than reuse an existing entry, and O_NOFOLLOW refuses a link. Only EEXIST
// leads to a fresh random name, and after eight collisions the last error is returned.
IoResult<CreatedTemporary> create_temporary_beside(int dirfd, std::string_view name, mode_t mode) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  for (int attempt = 0;; ++attempt) {
    auto temporary = temporary_name_for(name);
    if (!temporary) return tl::make_unexpected(temporary.error());
    auto fd = open_at(dirfd, *temporary, flags, mode);
    if (fd) return CreatedTemporary{std::move(*fd), std::move(*temporary)};
    const bool collided = fd.error().kind() == IoError::Kind::os && fd.error().error_number() == EEXIST;
    if (!collided || attempt + 1 == temporary_name_attempts) return tl::make_unexpected(fd.error());
  }
}

// The data is synced before closing, so once renamed the target holds the complete bytes. A
// failure reported by close is returned as well.
IoResult<void> write_sync_close(UniqueFd fd, std::string_view bytes) {
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (auto synced = full_sync(fd.get()); !synced) return synced;
  return fd.close();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // reset closes the old descriptor and adopts other's. Self-assignment is skipped so a descriptor
  // is never closed under the object that keeps it.
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing and leaves the object empty, as -1.
int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Skipping old == fd keeps reset(get()) from closing the descriptor it then holds.
  if (old >= 0 && old != fd) ::close(old);
}

IoResult<void> UniqueFd::close() {
  // Releases first, so the object is empty whatever close reports. An EINTR from close is counted
  // as success.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return {};
}

IoResult<UniqueFd> open_at(int dirfd, const std::filesystem::path& path, int flags, mode_t mode) {
  if (holds_nul(path.native())) return os_error(EINVAL);
  for (;;) {
    // O_CLOEXEC is added to every open so descriptors are not inherited across exec; an
    // interrupted open is retried.
    const int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_os_error();
  }
}

IoResult<OpenedEntry> open_entry_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode) {
  // O_NOFOLLOW makes a symbolic link at name fail instead of being followed. O_NONBLOCK keeps the
  // open of a FIFO or device from waiting.
  auto opened = open_at(dirfd, name, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!opened) return tl::make_unexpected(opened.error());
  OpenedEntry entry{std::move(*opened)};
  if (::fstat(entry.fd.get(), &entry.info) != 0) return last_os_error();
  // Entries that are not regular files are returned still non-blocking. Regular files get
  // O_NONBLOCK cleared so that later reads block normally.
  if (!entry.is_regular()) return entry;
  const int status = ::fcntl(entry.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(entry.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return last_os_error();
  return entry;
}

IoResult<std::uint64_t> size_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_os_error();
  return static_cast<std::uint64_t>(info.st_size);
}

IoResult<std::filesystem::path> path_of(int fd) {
  // A removed object has no path left, whatever the system still shows.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_os_error();
  // A link count of zero means the object was unlinked while open, so ENOENT is returned rather
  // than a stale name.
  if (info.st_nlink == 0) return os_error(ENOENT);
#ifdef __APPLE__
  std::array<char, PATH_MAX> buffer{};
  if (::fcntl(fd, F_GETPATH, buffer.data()) != 0) return last_os_error();
  return std::filesystem::path(buffer.data());
#else
  // On Linux the path is the target of the /proc/self/fd link. readlink fills the whole buffer
  // when the target may have been cut, so the buffer doubles (256, 512, …) until the length is
  // smaller than the buffer.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return last_os_error();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      // The kernel's way of naming an object that no path reaches any more.
      if (target.empty() || target.front() != '/') return os_error(ENOENT);
      return std::filesystem::path(target);
    }
    target.resize(target.size() * 2);
  }
#endif
}

// Loops until every byte is written, since write may accept fewer bytes than asked. EINTR retries
// the same remainder.
IoResult<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // write(2) reports 0 only for an empty request; anything else would spin.
    if (written == 0) return os_error(EIO);
    // For example, 10 bytes with a first write of 6 leave a 4-byte span for the next call.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes)));
}

// Makes one read, retried only on EINTR. 0 means end of file, and a short count is returned as it
// is.
IoResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return last_os_error();
  }
}

// Fills the whole buffer or fails: a zero count before the buffer is full becomes unexpected_end.
// pread leaves the descriptor's file offset untouched.
IoResult<void> pread_exact(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (count == 0) return tl::make_unexpected(IoError::unexpected_end());
    buffer = buffer.subspan(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return {};
}

IoResult<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string content;
  struct stat info {};
  // The size is only a hint for the reservation, capped at max_bytes+1. Pipes and files of unknown
  // size simply grow as they are read.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes) + 1);
  }
  for (;;) {
    // Ask for one byte beyond the cap, so an oversized input is seen without
    // reading (or buffering) any more of it.
    const std::size_t room = max_bytes - content.size();
    // For example, with max_bytes 10 the room is 10, so 11 bytes are asked for. Receiving all 11
    // makes the size exceed 10, and the read fails.
    const std::size_t wanted = room >= read_chunk ? read_chunk : room + 1;
    const std::size_t before = content.size();
    content.resize(before + wanted);
    auto count = read_some(fd, std::as_writable_bytes(std::span(content.data() + before, wanted)));
    if (!count) return tl::make_unexpected(count.error());
    // Shrinks back to what was actually read before testing for end of file and for the cap.
    content.resize(before + *count);
    if (*count == 0) return content;
    if (content.size() > max_bytes) {
      return tl::make_unexpected(IoError::other("file larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
}

namespace {

#ifdef __APPLE__
// fsync and fdatasync only reach the drive's cache there.
int full_sync_call(int fd) {
  return ::fcntl(fd, F_FULLFSYNC);
}
// data_sync takes the same full flush here as full_sync.
int data_sync_call(int fd) {
  return ::fcntl(fd, F_FULLFSYNC);
}
#else
int full_sync_call(int fd) {
  return ::fsync(fd);
}
// fdatasync may skip metadata that reading the data back does not need, such as timestamps.
int data_sync_call(int fd) {
  return ::fdatasync(fd);
}
#endif

// Repeats the given sync while it is interrupted. Any other failure is returned with its errno.
IoResult<void> sync_until_done(int (*sync)(int), int fd) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

}  // namespace

IoResult<void> full_sync(int fd) {
  return sync_until_done(full_sync_call, fd);
}

IoResult<void> data_sync(int fd) {
  return sync_until_done(data_sync_call, fd);
}

// A hint that starts writing the range out without waiting for it. Failures are ignored, and on
// other systems nothing happens.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

namespace {

// The folder is opened read-only and fsynced so that entries created or renamed in it persist.
IoResult<void> open_and_sync_directory(int dirfd, const std::filesystem::path& directory) {
  auto fd = open_at(dirfd, directory, O_RDONLY | O_DIRECTORY);
  if (!fd) return tl::make_unexpected(fd.error());
  if (auto synced = full_sync(fd->get()); !synced) return synced;
  return fd->close();
}

}  // namespace

IoResult<void> sync_directory(const std::filesystem::path& directory) {
  return open_and_sync_directory(AT_FDCWD, directory);
}

IoResult<void> sync_directory(int dirfd) {
  // Reopens dirfd through "." rather than syncing it directly, which also works for a descriptor
  // opened with O_PATH.
  return open_and_sync_directory(dirfd, ".");
}

IoResult<void> atomic_replace_at_io(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  // The order matters. The temporary is complete and synced before the rename, so a reader of name
  // sees either the old or the new content. The folder sync afterwards makes the rename itself
  // durable. Any failure before disarm leaves the destructor to remove the temporary.
  if (!is_single_component(name)) return os_error(EINVAL);
  auto created = create_temporary_beside(dirfd, name, mode);
  if (!created) return tl::make_unexpected(created.error());
  TemporaryEntry temporary(dirfd, std::move(created->name));
  if (auto stored = write_sync_close(std::move(created->fd), bytes); !stored) return stored;
  const std::string target(name);
  if (::renameat(dirfd, temporary.name().c_str(), dirfd, target.c_str()) != 0) return last_os_error();
  temporary.disarm();
  return sync_directory(dirfd);
}

Result<void> atomic_replace_at(int dirfd, std::string_view name, std::string_view bytes, mode_t mode) {
  return io_to_result(atomic_replace_at_io(dirfd, name, bytes, mode));
}

Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // "data/state.json" gives parent "data" and name "state.json". A bare "state.json" uses ".", and
  // a path ending in '/' has an empty filename and fails.
  const std::filesystem::path name = target.filename();
  if (name.empty()) return fail(errors::filesystem());
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  auto dirfd = open_at(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY);
  // The folder descriptor is held for the whole replacement, so the temporary, the rename and the
  // folder sync all refer to the same folder.
  if (!dirfd) return fail(from_io(dirfd.error()));
  return atomic_replace_at(dirfd->get(), name.native(), bytes, mode);
}

IoResult<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return os_error(EINVAL);
  struct statvfs info {};
  for (;;) {
    if (::statvfs(path.c_str(), &info) == 0) break;
    if (errno != EINTR) return last_os_error();
  }
  // The space available to unprivileged processes: free blocks times fragment size, e.g. 1000 ×
  // 4096 = 4096000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// With SIGPIPE ignored, a write to a pipe or socket whose reader is gone fails with EPIPE instead
// of ending the process.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace launcher::fs
