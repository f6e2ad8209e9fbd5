// Every fsync and fdatasync of a test binary that links this object comes
// through it (a binary can hold only one such interposer), so a test can see
// which files and folders reached the disk, or make the disk refuse to flush
// some of them. With neither helper alive, each call goes straight to the
// kernel, the database's own syncs included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace launcher::testing {

// Notes the file behind every sync that succeeds while it lives, by device
// and inode, so a folder renamed or replaced since is still told apart.
// One at a time.
class SyncRecorder {
 public:
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // Whether the file or folder now at `path` was synced since this began.
  bool synced(const std::filesystem::path& path) const;
};

// Makes every sync of a file whose path ends with `suffix` fail with EIO
// once `passes` of them have succeeded, for as long as it lives. One at a
// time.
class FailingSyncs {
 public:
  FailingSyncs(std::string suffix, int passes);
  ~FailingSyncs();
  FailingSyncs(const FailingSyncs&) = delete;
  FailingSyncs& operator=(const FailingSyncs&) = delete;

  // The file's length when the last allowed sync of such a file succeeded.
  std::uint64_t last_synced_length() const;
};

}  // namespace launcher::testing
