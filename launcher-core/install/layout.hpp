// The installer's on-disk model: the receipt an installation folder carries,
// and the small file operations every installer step is made of. The folders
// installations pass through (staging, installations, trash) are named in
// records/data_layout.hpp.
//
// An installation folder holds exactly `content` (the game's plain files and
// folders) and `receipt.json`. Everything here works through folders already
// opened (ManagedDirectory); a folder is walked from descriptor to descriptor
// and never through its path again, and nothing here follows a link.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/data_layout.hpp"
#include "records/installation.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "records/tree_inventory.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// The description of one installation folder, stored as its receipt.json.
struct Receipt {
  std::string job_id;
  Installation installation;
  // Every folder under `content` (not `content` itself), ascending byte order.
  std::vector<std::string> directories;

  json::Value to_json() const;
  // Every key required; an unknown or repeated key refuses the text.
  static Result<Receipt> from_json(const json::Value& value);
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A job id as it names folders: the canonical lower-case UUID text the queue
// stores, else INSTALLATION_CHANGED.
Result<void> check_job_id(std::string_view job_id);
// The same for a game id found in a receipt, before it names a folder or a
// lock file.
Result<void> check_game_id(std::string_view game_id);

// Whether anything is at `name` in `folder`, a dangling link included.
Result<bool> exists(const ManagedDirectory& folder, std::string_view name);

// The existing folder root/relative, opened, every step a real folder:
// a missing step is FILESYSTEM_ERROR, a link or anything else
// INSTALLATION_CHANGED, a path the rules refuse their own error. Nothing is
// created.
Result<ManagedDirectory> directory_at(const ManagedDirectory& root, std::string_view relative);

// The parsed receipt.json of an installation folder: INSTALLATION_CHANGED
// above 16 MiB, INVALID_DATA when it does not read as a Receipt.
Result<Receipt> read_receipt(const ManagedDirectory& folder);

struct FileDigest {
  // May be below the expected size when the file shrank while being read;
  // callers compare.
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// A folder found in place, with the folder holding it, for renames and
// removals that go through the holder.
struct PlacedFolder {
  ManagedDirectory parent;
  std::string name;
  ManagedDirectory folder;
};

// The folder at root/relative (at least two steps) when anything is there:
// none when it or a folder above it is missing. Something there that is not a
// real folder, on the way or at the end, is INSTALLATION_CHANGED. Nothing is
// created.
Result<std::optional<PlacedFolder>> find_folder(const ManagedDirectory& root, std::string_view relative);

// Reads the plain file folder/relative once and hashes it. Its length must be
// `expected_size` before anything is read and may not grow past it
// (INSTALLATION_CHANGED); the control is looked at before every chunk.
Result<FileDigest> hash_file(const ManagedDirectory& folder, std::string_view relative,
                             std::uint64_t expected_size, const ControlReceiver& control);

// The names directly inside a folder, "." and ".." left out.
Result<std::vector<std::string>> entry_names(const ManagedDirectory& folder);

// Flushes a folder's entries to stable storage; FILESYSTEM_ERROR otherwise.
Result<void> sync_directory(const ManagedDirectory& folder);

// Moves from_folder/from_name to to_folder/to_name in one rename that never
// replaces anything at the target (RENAME_NOREPLACE): a rename over an empty
// folder would otherwise silently succeed. Any failure is FILESYSTEM_ERROR.
Result<void> rename_no_replace(const ManagedDirectory& from_folder, std::string_view from_name,
                               const ManagedDirectory& to_folder, std::string_view to_name);

// Creates the folder `name` in `parent`, which must not exist yet, and opens it.
Result<ManagedDirectory> create_new_directory(const ManagedDirectory& parent, std::string_view name);

// "a/b/c" -> {"a/b", "c"}; {"", "c"} for a single name.
struct PathSplit {
  std::string_view parent;
  std::string_view name;
};
PathSplit split_parent(std::string_view relative);

}  // namespace launcher
