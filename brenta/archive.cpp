/*
 * Builds the stream map that ties a parsed 7z archive's blocks, pack streams and entries together,
 * and constructs ArchiveReader with its worker-thread count. calculate_stream_map first forms
 * three prefix sums with overflow checks, then walks the entries in order, assigning each to a
 * block, and finally checks every block's entry span against the entry count. The new map replaces
 * stream_map only when every step succeeds.
 */
#include "brenta/archive.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <limits>
#include <thread>

namespace brenta {

namespace {

constexpr size_t kMaxThreads = 256;

// The builtin stores the wrapped sum and returns true when it overflowed.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

// firsts[k] is the number of packed streams in all blocks before block k. Three blocks with one
// packed stream each give {0, 1, 2}. The running total may not exceed pack_sizes.size().
Result<std::vector<size_t>> first_pack_stream_indices(const Archive& archive) {
  std::vector<size_t> firsts;
  firsts.reserve(archive.blocks.size());
  uint64_t next = 0;
  for (const Block& block : archive.blocks) {
    firsts.push_back(next);
    if (add_overflows(next, block.packed_streams.size(), next) || next > archive.pack_sizes.size()) {
      return tl::make_unexpected(
          Error::Other("block references pack streams beyond the available pack sizes"));
    }
  }
  return firsts;
}

// There is no bound against the entry count here; the span check in calculate_stream_map catches
// that.
Result<std::vector<size_t>> first_sub_stream_indices(const Archive& archive) {
  std::vector<size_t> firsts;
  firsts.reserve(archive.blocks.size());
  uint64_t next = 0;
  for (const Block& block : archive.blocks) {
    firsts.push_back(next);
    if (add_overflows(next, block.num_unpack_sub_streams, next)) {
      return tl::make_unexpected(Error::Other("sub-stream index overflow"));
    }
  }
  return firsts;
}

// Start of each pack stream as a running sum of the sizes before it: {10, 20, 30} gives {0, 10,
// 30}.
Result<std::vector<uint64_t>> pack_stream_offsets(const Archive& archive) {
  std::vector<uint64_t> offsets;
  offsets.reserve(archive.pack_sizes.size());
  uint64_t next = 0;
  for (uint64_t size : archive.pack_sizes) {
    offsets.push_back(next);
    if (add_overflows(next, size, next))
      return tl::make_unexpected(Error::Other("pack stream offset overflow"));
  }
  return offsets;
}

}  // namespace

// Built in a local, so an error leaves stream_map as it was.
Result<void> Archive::calculate_stream_map() {
  StreamMap map;
  map.block_first_pack_stream_index = BRENTA_TRY(first_pack_stream_indices(*this));
  map.block_first_sub_stream_index = BRENTA_TRY(first_sub_stream_indices(*this));
  map.pack_stream_offsets = BRENTA_TRY(pack_stream_offsets(*this));
  map.block_first_file_index.assign(blocks.size(), 0);
  // Entries the walk below never assigns stay nullopt, meaning they sit outside every block.
  map.file_block_index.assign(files.size(), std::nullopt);

  size_t block = 0;
  uint64_t placed = 0;  // streamed entries already placed in `block`
  for (size_t i = 0; i < files.size(); ++i) {
    ArchiveEntry& entry = files[i];
    // An entry without data that comes before a block has started belongs to no block.
    if (placed == 0 && !entry.has_stream) continue;
    if (placed == 0) {
      // Blocks with no sub-streams are skipped. Each skipped block still records the current entry
      // as its first, so both an empty block and the next one can start at the same index.
      for (; block < blocks.size(); ++block) {
        map.block_first_file_index[block] = i;
        if (blocks[block].num_unpack_sub_streams > 0) break;
      }
      if (block >= blocks.size()) return tl::make_unexpected(Error::Other("Too few blocks in archive"));
    }
    // Once a block has started, entries without data that come between its files also belong to
    // it.
    map.file_block_index[i] = block;
    if (!entry.has_stream) continue;
    if (placed == 0) {
      const size_t pack_index = map.block_first_pack_stream_index[block];
      if (pack_index >= pack_sizes.size()) {
        return tl::make_unexpected(Error::Other("block references a pack stream index beyond pack_sizes"));
      }
      // Only the block's first streamed entry gets a compressed size: the size of the block's
      // first pack stream.
      entry.compressed_size = pack_sizes[pack_index];
    }
    // After the block's last sub-stream the next entry starts a new block. A block of 2 moves on
    // when placed reaches 2.
    if (++placed >= blocks[block].num_unpack_sub_streams) {
      ++block;
      placed = 0;
    }
  }

  // Blocks the walk never reached keep a first entry of 0, so a block declaring 3 sub-streams over
  // 2 entries fails here, as does any block with sub-streams in an archive with no entries.
  for (size_t k = 0; k < blocks.size(); ++k) {
    uint64_t span_end = 0;
    if (add_overflows(map.block_first_file_index[k], blocks[k].num_unpack_sub_streams, span_end)) {
      return tl::make_unexpected(Error::Other("block file span overflow"));
    }
    if (span_end > files.size()) {
      return tl::make_unexpected(Error::Other("block declares more sub-streams than the archive has files"));
    }
  }
  stream_map = std::move(map);
  return {};
}

// hardware_concurrency may return 0, so the clamp guarantees at least one thread.
size_t available_thread_count() {
  size_t count = 0;
#if defined(__linux__)
  // The CPUs this process may run on, which a container or taskset narrows.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<size_t>(CPU_COUNT(&set));
#endif
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp<size_t>(count, 1, kMaxThreads);
}

ArchiveReader::ArchiveReader(std::unique_ptr<Source> source, Archive archive, std::vector<uint8_t> password)
    : source_(std::move(source)),
      archive_(std::move(archive)),
      password_(std::move(password)),
      thread_count_(available_thread_count()) {}

// The password is passed as a span while the archive is read and then moved into the reader. On
// failure the source is destroyed when this function returns.
Result<ArchiveReader> ArchiveReader::new_(std::unique_ptr<Source> source, std::vector<uint8_t> password) {
  auto archive = Archive::read(*source, password);
  if (!archive) return tl::make_unexpected(std::move(archive).error());
  return ArchiveReader(std::move(source), std::move(*archive), std::move(password));
}

void ArchiveReader::set_thread_count(size_t count) {
  thread_count_ = std::clamp<size_t>(count, 1, kMaxThreads);
}

}  // namespace brenta
