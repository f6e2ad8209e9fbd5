/*
 * Renders a folder tree as sorted text lines, one per entry, so two snapshots are equal only when
 * every path, type, permission set, file's bytes and link target match. It also has two small
 * helpers that count or list a folder's direct entries.
 */
#include "testing/tree_snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace launcher::testing {
namespace {

std::string describe(const std::filesystem::path& path, const std::string& relative) {
  struct stat info {};
  // lstat describes a link as itself and never follows it.
  if (::lstat(path.c_str(), &info) != 0) return relative + " vanished";
  char mode[8];
  // These are the low twelve mode bits as four octal digits: a 0755 file gives "bin/run 0755 file
  // " followed by its bytes.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  std::string line = relative + " " + mode + " ";
  if (S_ISDIR(info.st_mode)) return line + "folder";
  if (S_ISLNK(info.st_mode)) return line + "link -> " + std::filesystem::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) {
    // Whole, not a character at a time: a tree may hold a program of a few
    // megabytes.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return line + "file " + std::move(bytes).str();
  }
  return line + "other";
}

}  // namespace

std::vector<std::string> snapshot_tree(const std::filesystem::path& root) {
  std::error_code error;
  // With symlink_status, a link to a folder at the root counts as not a folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, error)))
    return {root.filename().string() + " is not a folder"};
  std::vector<std::string> lines{describe(root, ".")};
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it)
    lines.push_back(describe(it->path(), it->path().lexically_relative(root).string()));
  // The lines are sorted so the result does not depend on the order the directory iterator returns
  // entries in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::size_t count_entries(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

std::vector<std::string> names_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  // Unlike count_entries, a missing folder here makes the iterator throw.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace launcher::testing
