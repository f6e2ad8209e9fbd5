// Reading the names in a folder, with the end of the folder and a failure
// told apart (readdir(3) tells them apart only through errno).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher::fs {

// The names in one folder, read one at a time in the order the file system
// gives them; "." and ".." are never returned. The stream owns its own
// descriptor, so the caller's descriptor stays open, unmoved and usable.
class DirectoryListing {
 public:
  // Opens `name` below `dirfd` as a folder (O_RDONLY | O_DIRECTORY | `flags`,
  // O_CLOEXEC always). The default reopens `dirfd` itself, which also works
  // for a descriptor opened with O_PATH. A missing folder fails with ENOENT,
  // so a caller can tell it apart.
  static IoResult<DirectoryListing> open(int dirfd, const std::filesystem::path& name = ".", int flags = 0);

  // The next name; std::nullopt once the folder is read to its end. The view
  // lasts until the next call.
  IoResult<std::optional<std::string_view>> next();

  // The listed folder's descriptor, for *at calls on the names it returns.
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  explicit DirectoryListing(DirHandle dir) : dir_(std::move(dir)) {}
  DirHandle dir_;
};

// Every name of one folder (see DirectoryListing::open for the arguments).
IoResult<std::vector<std::string>> list_directory(int dirfd, const std::filesystem::path& name = ".",
                                                  int flags = 0);

}  // namespace launcher::fs
