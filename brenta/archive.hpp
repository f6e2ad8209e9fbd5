// The model of an opened 7z archive, its stream map, and ArchiveReader, the
// one object a caller uses: open over a Source, list `archive().files`, then
// stream every entry once with for_each_entries_with_memory_limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brenta/bitset.hpp"
#include "brenta/block.hpp"
#include "brenta/error.hpp"
#include "brenta/reader.hpp"

namespace brenta {

struct StartHeader {
  // Counted from the end of the 32-byte signature header.
  uint64_t next_header_offset = 0;
  uint64_t next_header_size = 0;
  uint32_t next_header_crc = 0;
};

// Per-entry sizes and CRCs inside blocks, all blocks in order.
struct SubStreamsInfo {
  std::vector<uint64_t> unpack_sizes;
  BitSet digest_defined;
  std::vector<uint64_t> digests;
};

// One file or folder of the archive. Times are the format's 100-nanosecond
// ticks since 1601-01-01 UTC, as stored; the upper 16 bits of the attribute
// word carry the Unix mode where an archiver stored one.
struct ArchiveEntry {
  std::string name;
  bool has_stream = false;
  bool is_directory = false;
  bool is_anti_item = false;
  bool has_creation_date = false;
  bool has_last_modified_date = false;
  bool has_access_date = false;
  uint64_t creation_date = 0;
  uint64_t last_modified_date = 0;
  uint64_t access_date = 0;
  bool has_windows_attributes = false;
  uint32_t windows_attributes = 0;
  bool has_crc = false;
  uint64_t crc = 0;
  uint64_t size = 0;
  // Only on the first entry of each block: the size of its first pack stream.
  uint64_t compressed_size = 0;
};

// Ties blocks, pack streams and entries together.
struct StreamMap {
  std::vector<size_t> block_first_pack_stream_index;
  std::vector<uint64_t> pack_stream_offsets;
  std::vector<size_t> block_first_sub_stream_index;
  std::vector<size_t> block_first_file_index;
  std::vector<std::optional<size_t>> file_block_index;
};

// The parsed end header.
struct Archive {
  // Offset of the first pack stream from the end of the signature header.
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  // Read and kept, never checked.
  BitSet pack_crcs_defined;
  std::vector<uint64_t> pack_crcs;
  std::vector<Block> blocks;
  std::optional<SubStreamsInfo> sub_streams_info;
  std::vector<ArchiveEntry> files;
  StreamMap stream_map;

  // The whole opening sequence: signature header, start header (or the search
  // for the end header), the end header, packed or plain.
  static Result<Archive> read(Source& source, std::span<const uint8_t> password);
  static Result<StartHeader> read_start_header(Source& source, uint32_t expected_crc);
  // Searches the last MiB of the file backwards for an end header when the
  // start header is blank.
  static Result<Archive> try_to_locale_end_header(Source& source, uint64_t file_length,
                                                  std::span<const uint8_t> password);
  static Result<Archive> init_archive(Source& source, const StartHeader& start_header,
                                      std::span<const uint8_t> password, bool verify_crc);
  // The decoder chain of a packed end header and the size it decodes to.
  // `header` is positioned just after the 0x17 id.
  static Result<std::pair<std::unique_ptr<Reader>, uint64_t>> read_encoded_header(
      ByteCursor& header, Source& source, Archive& archive, std::span<const uint8_t> password,
      uint64_t header_size);

  Result<void> calculate_stream_map();
};

// Answers true to go on with the next entry, false to stop without an error,
// or an error, which ends the iteration with that error.
using EntryCallback = std::function<Result<bool>(const ArchiveEntry& entry, Reader& data)>;

// An opened archive over its source, which it owns.
class ArchiveReader {
 public:
  // Opens the archive. On failure the source and the password are released.
  // (`new` itself is a keyword here.)
  static Result<ArchiveReader> new_(std::unique_ptr<Source> source, std::vector<uint8_t> password);

  const Archive& archive() const { return archive_; }
  Source& source() { return *source_; }
  size_t thread_count() const { return thread_count_; }
  // Clamped to 1..256; 1 decodes every block on the calling thread.
  void set_thread_count(size_t count);
  // The most compressed bytes of one LZMA2 segment the multi-threaded decoder
  // reads into memory; 0, the default, is the memory limit.
  void set_max_segment_input(uint64_t bytes) { max_segment_input_ = bytes; }

  // Decodes every block within a decoder memory limit in KiB (0 counts as 1,
  // anything above 262,144 as 262,144) and calls the callback once per entry
  // with a reader of exactly that entry's data; entries without data outside
  // every block come last, in archive order. With worker threads an LZMA2
  // block may hold up to lzma2_threaded_memory (decoder.hpp) of the limit:
  // 512 MiB for a game's 128 MiB.
  Result<void> for_each_entries_with_memory_limit(uint64_t limit_kib, const EntryCallback& callback);

 private:
  ArchiveReader(std::unique_ptr<Source> source, Archive archive, std::vector<uint8_t> password);

  Result<std::unique_ptr<Reader>> block_reader(size_t block_index, uint64_t limit_kib);
  Result<std::unique_ptr<Reader>> simple_block_reader(size_t block_index, uint64_t limit_kib);
  Result<std::unique_ptr<Reader>> multi_input_block_reader(size_t block_index, uint64_t limit_kib);
  Result<bool> deliver_block(size_t block_index, Reader& block_data, const EntryCallback& callback);

  std::unique_ptr<Source> source_;
  Archive archive_;
  std::vector<uint8_t> password_;
  size_t thread_count_ = 1;
  uint64_t max_segment_input_ = 0;
};

// The hardware threads available to the process, clamped to 1..256.
size_t available_thread_count();

}  // namespace brenta
