// What a folder tree below the data directory holds, read without following
// a link: the walk that both the installed games and the extracted emulator
// resources are held against their receipts with.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "records/managed_paths.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

// Files and folders of one tree together.
inline constexpr std::size_t kMaxTreeEntries = 20'000;

LauncherError installation_changed();  // INSTALLATION_CHANGED

struct TreeInventory {
  std::set<std::string> files;
  std::set<std::string> directories;
};

// Every plain file and folder below `root`, as "/"-separated relative paths.
// A name that is not UTF-8, a link or special file, a path the rules refuse
// and more than kMaxTreeEntries entries are refused. Reads metadata only.
Result<TreeInventory> inventory_tree(const ManagedDirectory& root);

// The names directly inside an open folder, "." and ".." left out, read
// through a descriptor of its own so the caller's stays where it is.
Result<std::vector<std::string>> folder_entries(int dirfd);

// One step of a walk: `name` below `dirfd` must be a real folder, looked at
// first and then opened without following a link, so a folder swapped for a
// link between the look and the open is refused like one found there.
Result<fs::UniqueFd> open_folder_step(int dirfd, const std::string& name);

}  // namespace launcher
