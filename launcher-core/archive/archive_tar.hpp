// Emulator packages that come as .tar.xz archives or as application folders:
// regular files and folders only, links only where the package's reviewed-link
// map names them, and strict checks on whatever follows the last tar entry and
// the XZ stream. The XZ decoder and the tar reader are our own thin layers
// (liblzma underneath) because what follows the tar's first end block must
// stay readable, which libarchive's tar reader does not allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "archive/reviewed_links.hpp"
#include "support/error.hpp"

namespace launcher {

// Reads `reader` to its end, in 64 KiB chunks, and returns how many bytes it
// held: all must be zero (INVALID_ARCHIVE otherwise), at most 16 MiB
// (ARCHIVE_LIMIT_EXCEEDED).
Result<std::uint64_t> read_zero_padding(ByteReader& reader, const ControlReceiver& control);

// A .tar.xz emulator package: one XZ stream, regular files and folders only.
Result<void> extract_reviewed_tar_xz(ArchiveExtractor& extractor, const std::filesystem::path& package);
// The same over a package file the caller already opened, from its first byte.
Result<void> extract_reviewed_tar_xz(ArchiveExtractor& extractor, int package_fd);

// Copies the folder tree `source` (on a read-only disk image) below the root at
// `relative`, file by file; its links must be exactly those of `links`, which
// are then created.
Result<void> copy_reviewed_tree(ArchiveExtractor& extractor, const std::filesystem::path& source,
                                std::string_view relative, const ReviewedLinks& links);

// Decodes exactly one XZ stream from a descriptor (borrowed), within a memory
// limit; a stream that needs more fails like corrupt data. Once the stream has
// ended, trailer() yields the bytes of the file that follow it.
class XzReader final : public ByteReader {
 public:
  static constexpr std::uint64_t kMemoryLimit = 128 * 1024 * 1024;

  explicit XzReader(int fd, std::uint64_t memory_limit = kMemoryLimit);
  ~XzReader() override;

  IoResult<std::size_t> read(std::span<std::byte> buffer) override;
  bool finished() const;
  ByteReader& trailer();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A tar reader over any byte source. GNU long names and PAX extended headers
// apply to the entry that follows them; the first all-zero header block ends
// the entries, and nothing after it is read, so rest() can check it.
class TarReader {
 public:
  struct Entry {
    std::string path;  // the full path, as stored (trailing "/" kept)
    char type = '0';   // the header's type flag, '\0' for old regular files
    std::uint64_t size = 0;
  };

  explicit TarReader(ByteReader& input) : input_(input), data_(*this) {}

  // The next entry, or nothing at the end block. Corrupt headers, bad
  // checksums and truncation are INVALID_ARCHIVE.
  Result<std::optional<Entry>> next();
  // The current entry's data; whatever is left unread is skipped by next().
  ByteReader& data() { return data_; }
  // The bytes after the end block.
  ByteReader& rest() { return input_; }

 private:
  class Data final : public ByteReader {
   public:
    explicit Data(TarReader& owner) : owner_(owner) {}
    IoResult<std::size_t> read(std::span<std::byte> buffer) override;

   private:
    TarReader& owner_;
  };

  Result<void> skip_current();
  Result<std::string> read_meta(std::uint64_t size);

  ByteReader& input_;
  Data data_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // zero bytes after them, up to the next block
  bool ended_ = false;
};

}  // namespace launcher
