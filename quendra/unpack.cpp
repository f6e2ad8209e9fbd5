/*
 * Unpacks a gzip-compressed tar package held in memory into an already open folder, one entry at a
 * time, in the order libarchive yields them. unpack_package checks the gzip header and opens a
 * reader limited to gzip and tar. It then hands each header to an Unpacker, which turns the entry
 * path into components below the root. The Unpacker reaches the parent folder through a cached
 * chain of descriptors and creates the folder, symlink, hard link or regular file there. Folder
 * modes and times are only recorded during unpacking; finish applies them after the last entry, in
 * reverse entry order, and then to the root.
 */
#include "quendra/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quendra/folder_ops.hpp"

namespace quendra {
namespace {

using launcher::fs::UniqueFd;
using Parts = std::vector<std::string>;

// Keeps the sticky bit and all read, write and execute bits, and clears set-user-ID and
// set-group-ID: 04755 becomes 0755, 01777 stays 01777.
constexpr mode_t kKeptModeBits = 07777 & ~(S_ISUID | S_ISGID);

Error refused(std::string_view why) {
  return Error::file_access(std::string(why));
}

// The entry's path as components, its first one dropped; none for a path that
// is absolute or climbs with "..". As path components are usually read, empty
// components and "." after the first are not components.
std::optional<Parts> target_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  Parts parts;
  std::size_t start = 0;
  // Runs until start passes the end, so a trailing '/' gives a last empty piece, which is skipped
  // like "//". Only a leading "." is kept: "./top/a/./b" gives ".", "top", "a", "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.emplace_back(piece);
    start = end + 1;
  }
  // The first component is dropped whatever it is. "top/" leaves no parts, which marks the top
  // folder itself; "top/a/b" leaves "a", "b".
  if (parts.empty()) return std::nullopt;
  parts.erase(parts.begin());
  // The ".." check runs on the remaining components, the ones actually used below the root:
  // "top/../x" is refused.
  for (const std::string& part : parts)
    if (part == "..") return std::nullopt;
  return parts;
}

// Frees the reader on every return path of unpack_package, including refusals after it is opened.
struct ArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// An entry's modification time, when the archive records one. apply leaves the access time alone
// through UTIME_OMIT and ignores a futimens failure.
struct Timestamp {
  bool set = false;
  timespec mtime{};

  static Timestamp of(archive_entry* entry) {
    Timestamp stamp;
    if (archive_entry_mtime_is_set(entry)) {
      stamp.set = true;
      stamp.mtime.tv_sec = archive_entry_mtime(entry);
      stamp.mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    }
    return stamp;
  }
  void apply(int fd) const {
    if (!set) return;
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ::futimens(fd, times);
  }
};

// A folder's mode and time, applied once everything inside it is written, so
// a read-only folder in the package does not stop its own content.
struct FolderMeta {
  // Path below the root; empty for the root itself.
  Parts parts;
  mode_t mode;
  Timestamp stamp;
};

// Borrows root_fd_ without owning it. Call entry once for each header in archive order, then
// finish once after the last.
class Unpacker {
 public:
  explicit Unpacker(int root_fd) : root_fd_(root_fd) {}

  Result<void> entry(archive* reader, archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return fail(refused("a package entry has no readable path"));
    auto parts = target_parts(path);
    if (!parts) return fail(refused("a package entry lies outside the package's top folder"));

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // Hard links pass this check whatever file type the archive gives them.
    const mode_t mode = archive_entry_perm(entry) & kKeptModeBits;
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(refused("the package holds a device node, FIFO or socket"));
    // The top entry only records the root's mode and time, since the root already exists; a
    // repeated top entry replaces the earlier record.
    if (parts->empty()) {
      if (hardlink != nullptr || type != AE_IFDIR)
        return fail(refused("the package's top entry is not a folder"));
      root_ = FolderMeta{{}, mode, Timestamp::of(entry)};
      return {};
    }

    // Copied before pop_back, which destroys the element back refers to.
    const std::string name = parts->back();
    parts->pop_back();
    const int parent = TRY(folder_for(*parts));
    if (hardlink != nullptr) return link_to(hardlink, parent, name);
    switch (type) {
      case AE_IFDIR: {
        // Created 0700 so the unpacking user can fill it whatever its final mode; finish sets the
        // archive's mode later.
        TRY(make_folder(parent, name));
        // Recorded with its full path so that finish can reopen it from the root once the chain is
        // gone.
        parts->push_back(name);
        folders_.push_back(FolderMeta{std::move(*parts), mode, Timestamp::of(entry)});
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) return fail(refused("a package link has no readable target"));
        // The link target is stored as given and never resolved here. A file or link of the same
        // name from an earlier entry is replaced.
        return replace_name(parent, name, [&] { return ::symlinkat(target, parent, name.c_str()); });
      }
      default:
        return write_file(reader, entry, parent, name, mode);
    }
  }

  // Clearing stack_ closes the cached folder descriptors first.
  Result<void> finish() {
    stack_.clear();
    // When parents are listed before children, as tar usually does, a child's mode is set before
    // its parent's. A parent that loses write or search permission then no longer blocks the
    // children below it.
    for (auto meta = folders_.rbegin(); meta != folders_.rend(); ++meta) {
      UniqueFd folder = TRY(open_existing(meta->parts, meta->parts.size()));
      // The first fchmod failure stops finish; later folders and the root keep the modes they were
      // created with.
      if (::fchmod(folder.get(), meta->mode) != 0) return fail(Error::file_access_errno(errno));
      meta->stamp.apply(folder.get());
    }
    if (root_) {
      if (::fchmod(root_fd_, root_->mode) != 0) return fail(Error::file_access_errno(errno));
      root_->stamp.apply(root_fd_);
    }
    return {};
  }

 private:
  // The folder at `parts` below the root, made when missing, never reached
  // through a link. The chain of open folders is kept for the next entry,
  // which in a tar archive usually lies in the same folder.
  Result<int> folder_for(const Parts& parts) {
    // The longest prefix shared with the cached chain is reused. With "a", "b" cached and parts
    // "a", "c", common is 1, "b" is closed, and only "c" is opened under "a".
    std::size_t common = 0;
    while (common < stack_.size() && common < parts.size() && stack_[common].first == parts[common]) ++common;
    stack_.resize(common);
    for (std::size_t i = common; i < parts.size(); ++i) {
      const int at = i == 0 ? root_fd_ : stack_[i - 1].second.get();
      auto next = folder::open_at(at, parts[i]);
      if (!next && next.error() == ENOENT) {
        // Missing intermediate folders are made 0755 and never recorded for finish. EEXIST means
        // the name appeared meanwhile, so the open is simply retried.
        if (::mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
          return fail(Error::file_access_errno(errno));
        next = folder::open_at(at, parts[i]);
      }
      if (!next) {
        // ELOOP and ENOTDIR become a refusal of the package; other errors stay access failures
        // carrying their errno.
        if (next.error() == ELOOP || next.error() == ENOTDIR)
          return fail(refused("a package entry would be written through a link"));
        return fail(Error::file_access_errno(next.error()));
      }
      stack_.emplace_back(parts[i], std::move(*next));
    }
    // The root descriptor itself is returned for empty parts, so callers must not close what they
    // get.
    return parts.empty() ? root_fd_ : stack_.back().second.get();
  }

  // The first `count` parts, which must exist, as a folder reached without
  // links; the cached chain is left alone.
  Result<UniqueFd> open_existing(const Parts& parts, std::size_t count) {
    // Walks down from the root with fresh descriptors each time, so a hard link's target folder
    // does not disturb the chain that entry() is using.
    UniqueFd current;
    int at = root_fd_;
    for (std::size_t i = 0; i < count; ++i) {
      auto next = folder::open_at(at, parts[i]);
      if (!next) {
        if (next.error() == ELOOP || next.error() == ENOTDIR)
          return fail(refused("a package entry would be written through a link"));
        return fail(Error::file_access_errno(next.error()));
      }
      current = std::move(*next);
      at = current.get();
    }
    // With count 0 nothing was opened, so the root is duplicated: the caller may close the result
    // without closing root_fd_.
    if (!current) {
      const int copy = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return fail(Error::file_access_errno(errno));
      current.reset(copy);
    }
    return current;
  }

  // An existing folder, checked without following links, is accepted. This covers a repeated
  // folder entry or one that folder_for already made as an intermediate.
  Result<void> make_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return fail(Error::file_access_errno(errno));
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(refused("a package folder would replace a file or link"));
  }

  // Creates `name` with `create` (0 or -1 and errno); a file or link of the
  // same name, from an earlier entry, is removed first. A folder never is.
  template <class Create>
  Result<void> replace_name(int parent, const std::string& name, Create create) {
    // Removal happens only on EEXIST. unlinkat with flags 0 cannot remove a folder, and the
    // S_ISDIR check turns that case into a refusal.
    if (create() == 0) return {};
    if (errno != EEXIST) return fail(Error::file_access_errno(errno));
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::file_access_errno(errno));
    if (S_ISDIR(info.st_mode)) return fail(refused("a package entry would replace a folder"));
    if (::unlinkat(parent, name.c_str(), 0) != 0) return fail(Error::file_access_errno(errno));
    if (create() != 0) return fail(Error::file_access_errno(errno));
    return {};
  }

  // The link target goes through the same path rules as entries: "top/bin/app" gives folder "bin"
  // and name "app".
  Result<void> link_to(const char* target, int parent, const std::string& name) {
    auto parts = target_parts(target);
    // Empty parts would name the top folder, which cannot be hard-linked.
    if (!parts || parts->empty()) return fail(refused("a package hard link points outside the package"));
    const std::string target_name = parts->back();
    UniqueFd target_folder = TRY(open_existing(*parts, parts->size() - 1));
    return replace_name(parent, name, [&] {
      return ::linkat(target_folder.get(), target_name.c_str(), parent, name.c_str(), 0);
    });
  }

  // Creates the file 0600 with O_EXCL and O_NOFOLLOW, so it never opens an existing file or a
  // link. Each block is written at the offset libarchive gives, so holes in a sparse entry are
  // left unwritten.
  Result<void> write_file(archive* reader, archive_entry* entry, int parent, const std::string& name,
                          mode_t mode) {
    int raw = -1;
    TRY(replace_name(parent, name, [&] {
      raw = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return raw < 0 ? -1 : 0;
    }));
    UniqueFd file(raw);
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      // ARCHIVE_WARN is accepted; only worse statuses refuse.
      if (status < ARCHIVE_WARN) return fail(refused("the package's data is damaged"));
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        // pwrite may write less than asked; the loop advances by what was written and retries when
        // interrupted by a signal.
        const ssize_t written = ::pwrite(file.get(), bytes, size, offset);
        if (written < 0) {
          if (errno == EINTR) continue;
          return fail(Error::file_access_errno(errno));
        }
        bytes += written;
        offset += written;
        size -= static_cast<std::size_t>(written);
      }
    }
    // A sparse file may end in a hole that no block wrote.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0)
      return fail(Error::file_access_errno(errno));
    // Mode is set only after the data is in, so a read-only mode in the package cannot block
    // writing.
    if (::fchmod(file.get(), mode) != 0) return fail(Error::file_access_errno(errno));
    Timestamp::of(entry).apply(file.get());
    // A failure reported by close is treated as a failed write.
    if (auto closed = file.close(); !closed)
      return fail(Error::file_access_errno(closed.error().error_number()));
    return {};
  }

  int root_fd_;
  // The chain of open folders from the root down, each with its name; stack_[i] is the folder at
  // parts[i].
  std::vector<std::pair<std::string, UniqueFd>> stack_;
  // In entry order; finish walks it backwards.
  std::vector<FolderMeta> folders_;
  // Set only by a top-folder entry; without one the root's mode and time stay as they are.
  std::optional<FolderMeta> root_;
};

}  // namespace

Result<void> unpack_package(std::span<const std::uint8_t> package, int root_fd) {
  // These are gzip's magic bytes; anything else is refused before libarchive sees it.
  if (package.size() < 2 || package[0] != 0x1f || package[1] != 0x8b)
    return fail(refused("the package is not gzip-compressed data"));
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail(Error::file_access_errno(ENOMEM));
  if (archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(refused("the package is not a readable gzip-compressed tar archive"));

  Unpacker unpacker(root_fd);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return fail(refused("the package is not a readable gzip-compressed tar archive"));
    // Checked after each header. Data that libarchive does not report as gzip at filter index 0 is
    // refused even though tar alone could read it.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail(refused("the package is not gzip-compressed data"));
    TRY(unpacker.entry(reader.get(), entry));
  }
  // finish runs only after the end of the archive, so after a refusal the recorded folder modes
  // are never applied.
  return unpacker.finish();
}

}  // namespace quendra
