// The only way the launcher creates or opens folders and files below its data
// directory. Anything found there may have been tampered with between runs, so
// these never follow a symbolic link, never accept something that is not a
// plain folder or file where one is expected, and only take relative paths that
// pass validate_installation_path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

LauncherError unsafe_managed_path();

// Creates one folder (not its parents), or accepts a real folder already
// there. Anything else at the path, a link to a folder included, is
// UNSAFE_MANAGED_PATH.
Result<void> ensure_directory(const std::filesystem::path& path);

// root/relative with every folder on the way created and checked. Below the
// root the walk goes from descriptor to descriptor, so a folder swapped for a
// link halfway is refused like the last one.
Result<std::filesystem::path> managed_directory(const std::filesystem::path& root, std::string_view relative);

// A new file (create-exclusive, write-only, mode 0600 before the umask) at
// folder/relative, its parent folders created as managed_directory does.
Result<fs::UniqueFd> create_regular(const std::filesystem::path& folder, std::string_view relative);

// An existing plain file with exactly one hard link, opened for reading (and
// writing when asked), never created, truncated or followed through a link.
Result<fs::UniqueFd> open_checked(const std::filesystem::path& path, bool write);

// The components of a relative path joined with "/", or nothing when the path
// is absolute, starts with ".", holds "..", or a name is not UTF-8.
std::optional<std::string> relative_text(const std::filesystem::path& path);

// The absolute path with every link, "." and ".." resolved; the operating
// system's error is returned as is.
tl::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path);

}  // namespace launcher
