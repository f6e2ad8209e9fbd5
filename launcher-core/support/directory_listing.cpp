/*
 * Opens a directory relative to dirfd as a DIR stream and yields the names of its entries,
 * skipping "." and "..". list_directory drains one listing into owned strings and stops at the
 * first read error.
 */
#include "support/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

namespace launcher::fs {

IoResult<DirectoryListing> DirectoryListing::open(int dirfd, const std::filesystem::path& name, int flags) {
  auto opened = open_at(dirfd, name, O_RDONLY | O_DIRECTORY | flags);
  if (!opened) return tl::make_unexpected(opened.error());
  DIR* stream = ::fdopendir(opened->get());
  if (stream == nullptr) return tl::make_unexpected(IoError::from_errno());
  // Released only after fdopendir succeeds, since the DIR stream now owns the descriptor. On the
  // failure path above, `opened` still owns it.
  opened->release();
  return DirectoryListing(DirHandle(stream));
}

IoResult<std::optional<std::string_view>> DirectoryListing::next() {
  while (true) {
    // errno is zeroed because readdir returns null both at the end of the directory and on an
    // error.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return tl::make_unexpected(IoError::from_errno());
      return std::nullopt;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return name;
  }
}

IoResult<std::vector<std::string>> list_directory(int dirfd, const std::filesystem::path& name, int flags) {
  auto listing = DirectoryListing::open(dirfd, name, flags);
  if (!listing) return tl::make_unexpected(listing.error());
  std::vector<std::string> names;
  while (true) {
    auto next = listing->next();
    if (!next) return tl::make_unexpected(next.error());
    if (!*next) return names;
    names.emplace_back(**next);
  }
}

}  // namespace launcher::fs
