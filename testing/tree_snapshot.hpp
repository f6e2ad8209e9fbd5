// A folder's whole content as text, so a test can say that a tree is byte for
// byte what it was, or what it should be: every entry's path, type and
// permission bits, and a file's bytes or a link's target.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher::testing {

// One line per entry below `root`, sorted by path; a missing root gives a
// single line saying so.
std::vector<std::string> snapshot_tree(const std::filesystem::path& root);

// How many entries `folder` holds directly; none when it does not exist.
std::size_t count_entries(const std::filesystem::path& folder);

// The names directly in `folder` that start with `prefix`.
std::vector<std::string> names_starting_with(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace launcher::testing
