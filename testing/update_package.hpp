// Update packages for the install tests and benchmark: gzip-compressed tar
// archives written by libarchive, with any entry a test needs, the hostile
// ones included (paths that climb out, device nodes, links to write through).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::fixtures {

struct PackageEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo, char_device };

  PackageEntry(std::string path, Kind kind = Kind::file, std::string data = {}, unsigned mode = 0644,
               std::string link = {}, std::int64_t mtime = 1'700'000'000)
      : path(std::move(path)),
        kind(kind),
        data(std::move(data)),
        mode(mode),
        link(std::move(link)),
        mtime(mtime) {}

  std::string path;
  Kind kind;
  std::string data;  // a file's content
  unsigned mode;
  std::string link;  // the target of a symbolic or hard link
  std::int64_t mtime;
};

// A file of an application tree on disk: the folders on the way are made,
// then the file is written with exactly `mode`.
void write_tree_file(const std::filesystem::path& path, std::string_view bytes,
                     std::filesystem::perms mode = std::filesystem::perms(0644));

// The entries in order, as a pax tar archive compressed with gzip.
std::string write_tar_gz(const std::vector<PackageEntry>& entries);

// A small application tree under `top`: the top folder, the install marker,
// the executable `executable` (mode 0755), a nested folder with a file, a
// symbolic link and a hard link. `version` goes into the file contents.
std::vector<PackageEntry> app_tree(const std::string& top, const std::string& executable,
                                   const std::string& version);

}  // namespace launcher::fixtures
