// The package extractor: turns package files into plain files below one
// extraction root under strict limits (bytes written, entries, a registry of
// every path refusing duplicates and case-only differences, free space before
// every write) and watching the job's control between steps. Every file is
// hashed while it is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/file_syncer.hpp"
#include "records/installation.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "support/digest.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"

namespace launcher {

LauncherError archive_limit_exceeded();   // ARCHIVE_LIMIT_EXCEEDED
LauncherError invalid_archive();          // INVALID_ARCHIVE
LauncherError unsupported_archive();      // UNSUPPORTED_ARCHIVE
LauncherError insufficient_disk_space();  // INSUFFICIENT_DISK_SPACE

// Run: nothing. Pause and cancel: the installation's own wording. The value is
// read without marking it seen.
Result<void> check_control(const ControlReceiver& control);

// Any byte source an entry is copied from. Zero bytes read means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// A reader and seeker over the package file whose reads draw on a shared byte
// budget: headers are parsed within 16 MiB, then the creator raises the budget
// to the maximum before entry data is decoded. Seeks are free.
class HeaderReader final : public ByteReader {
 public:
  static constexpr std::uint64_t kHeaderBudget = 16 * 1024 * 1024;
  using Budget = std::shared_ptr<std::atomic<std::uint64_t>>;

  HeaderReader(int fd, Budget budget) : fd_(fd), budget_(std::move(budget)) {}
  static Budget make_budget(std::uint64_t bytes = kHeaderBudget);
  static void raise_to_maximum(const Budget& budget);

  // Once the budget is spent, fails with an I/O error carrying
  // ARCHIVE_LIMIT_EXCEEDED as its payload.
  IoResult<std::size_t> read(std::span<std::byte> buffer) override;
  IoResult<void> read_exact(std::span<std::byte> buffer);
  IoResult<std::string> read_to_end();

  enum class Whence { start, current, end };
  IoResult<std::uint64_t> seek(std::int64_t offset, Whence whence);
  IoResult<std::uint64_t> position() const;
  IoResult<std::uint64_t> length() const;

 private:
  int fd_;  // borrowed: the package file outlives the reader
  Budget budget_;
};

class ArchiveExtractor;

// The sink a RAR member is copied into. A refused write keeps its reason in
// error() and fails as an I/O error, so the copying reader stops.
class EntryWriter {
 public:
  EntryWriter(ArchiveExtractor& extractor, fs::UniqueFd file, std::optional<std::uint64_t> expected_size);

  IoResult<std::size_t> write(std::span<const std::byte> bytes);

  const std::optional<LauncherError>& error() const { return error_; }
  std::uint64_t written() const { return written_; }

 private:
  friend class ArchiveExtractor;
  Result<void> accept(std::span<const std::byte> bytes);

  std::optional<std::uint64_t> expected_size_;
  std::optional<LauncherError> error_;
  ArchiveExtractor* extractor_;
  Sha256 hasher_;
  EarlyWriteback writeback_;
  std::uint64_t written_ = 0;
  fs::UniqueFd file_;
};

class ArchiveExtractor {
 public:
  static constexpr std::uint64_t kDefaultMaxEntries = 15'000;
  static constexpr std::size_t kMaxRegistryKeys = 20'000;
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  // The most copy_entry copies between two looks at the control, the byte cap
  // and the free space.
  static constexpr std::size_t kCopyPieceBytes = 1024 * 1024;

  // Ensures the root folder and keeps it open: every folder, file and link
  // is made through that descriptor, never through the root's path again.
  // `root`, `control` and `disk` must outlive the extractor.
  static Result<ArchiveExtractor> create(const std::filesystem::path& root, std::uint64_t max_total_bytes,
                                         const ControlReceiver& control, const DiskSpace& disk);

  // Records one archive entry before anything is written for it.
  Result<void> register_entry(std::string_view path, bool is_directory);
  // Creates `path` below the root as a new file and copies `reader` into it.
  // The file's data sync is started, not awaited: see wait_for_data().
  Result<void> write_entry(std::string_view path, std::optional<std::uint64_t> expected_size,
                           ByteReader& reader);
  // Creates `path` below the root as a new file holding a copy of the plain
  // file `source`, `size` bytes from its first, with write_entry's checks and
  // results. The file system copies the bytes where it can; they are still
  // read here, once, for the digest.
  Result<void> copy_entry(std::string_view path, int source, std::uint64_t size);
  // Creates the folder `path` below the root, and any missing parents.
  Result<void> make_directory(std::string_view path);
  // Creates `path` below the root as a new, empty file (parents included).
  Result<fs::UniqueFd> create_file(std::string_view path);
  // Records a file filled through an EntryWriter and starts its data sync.
  Result<void> finish_entry(std::string_view path, EntryWriter& writer);
  // Waits until the data of every file written so far is on the disk. Files
  // are synced in the background while the extraction goes on, so a failed
  // sync may surface at a later write_entry or finish_entry, or here; either
  // way it ends the extraction with the input/output conversion's error.
  // Call it after the last file and before finish().
  Result<void> wait_for_data();
  // Hands on the files written, in the order written: only those whose data
  // the last successful wait_for_data() saw on the disk, so a file can never
  // be recorded as installed while its bytes may still be lost. Without that
  // call the list is empty.
  std::vector<InstalledFile> finish() &&;

  const std::filesystem::path& root() const { return *root_; }
  // The root as opened when the extractor was made.
  const ManagedDirectory& root_directory() const { return root_directory_; }
  const ControlReceiver& control() const { return *control_; }
  std::uint64_t max_total_bytes() const { return max_total_bytes_; }
  std::uint64_t written_bytes() const { return written_bytes_; }
  std::uint64_t remaining_bytes() const { return max_total_bytes_ - written_bytes_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t max_entries() const { return max_entries_; }
  void set_max_entries(std::uint64_t value) { max_entries_ = value; }
  const std::vector<InstalledFile>& files() const { return files_; }
  std::size_t registry_size() const { return registry_.size(); }

 private:
  friend class EntryWriter;
  struct RegisteredPath {
    std::string exact_path;
    bool is_directory = false;
    bool is_explicit = false;
  };

  ArchiveExtractor(const std::filesystem::path& root, ManagedDirectory root_directory,
                   std::uint64_t max_total_bytes, const ControlReceiver& control, const DiskSpace& disk)
      : root_(&root),
        root_directory_(std::move(root_directory)),
        control_(&control),
        disk_(&disk),
        max_total_bytes_(max_total_bytes) {}

  Result<void> check_free_space(std::size_t bytes) const;
  Result<void> register_component(const std::string& prefix, bool is_directory, bool last);
  Result<void> hand_to_syncer(std::string_view path, fs::UniqueFd file, std::uint64_t size,
                              std::string digest);
  // Puts one piece read for a file into it at `offset`.
  using PutPiece =
      std::function<IoResult<void>(int file, std::uint64_t offset, std::span<const std::byte> piece)>;
  // The loop of write_entry and copy_entry: reads `reader` to its end in
  // pieces of at most `piece_bytes`, looking at the control, the byte cap and
  // the free space before each, hands each piece to `put` and hashes it.
  Result<void> write_pieces(std::string_view path, std::optional<std::uint64_t> expected_size,
                            ByteReader& reader, std::size_t piece_bytes, const PutPiece& put);

  std::vector<InstalledFile> files_;
  // How many of files_, from the first, are known to be on the disk.
  std::size_t files_on_disk_ = 0;
  std::unique_ptr<FileSyncer> syncer_ = std::make_unique<FileSyncer>();
  const std::filesystem::path* root_;
  ManagedDirectory root_directory_;
  std::unordered_map<std::string, RegisteredPath> registry_;
  const ControlReceiver* control_;
  const DiskSpace* disk_;
  std::uint64_t max_total_bytes_;
  std::uint64_t written_bytes_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t max_entries_ = kDefaultMaxEntries;
};

}  // namespace launcher
