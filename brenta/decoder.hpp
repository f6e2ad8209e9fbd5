// Decoder construction: the method table, the decoder memory estimate, and one
// decoding step per coder. decoder.cpp holds the table, the estimate and the
// choice of a step; each step has a file of its own. LZMA and LZMA2 run on
// liblzma's raw decoders (liblzma_reader); the multi-threaded LZMA2 decoder
// (lzma2_mt_reader), the branch filters (branch_filters), BCJ2 (bcj2) and Delta
// (delta_filter) are ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brenta/block.hpp"
#include "brenta/error.hpp"
#include "brenta/reader.hpp"

namespace brenta {

// One built decoding step, reading from its input.
using Decoder = std::unique_ptr<Reader>;

enum class Method {
  COPY,
  LZMA,
  LZMA2,
  PPMD,
  BZIP2,
  ZSTD,
  BROTLI,
  LZ4,
  LZS,
  LIZARD,
  DEFLATE,
  DEFLATE64,
  AES256_SHA256,
  BCJ_X86,
  BCJ_PPC,
  BCJ_IA64,
  BCJ_ARM,
  BCJ_ARM64,
  BCJ_ARM_THUMB,
  BCJ_SPARC,
  BCJ_RISCV,
  DELTA,
  BCJ2,
};

struct MethodInfo {
  Method method;
  std::string_view name;
  std::span<const uint8_t> id;
};

std::optional<MethodInfo> find_method(std::span<const uint8_t> id);

// The id bytes in list form: "[6, 241, 7, 1]".
std::string method_id_list(std::span<const uint8_t> id);

inline constexpr uint64_t kHeaderMemoryLimitKib = 0x20000;  // 128 MiB
inline constexpr uint64_t kMaxMemoryLimitKib = 0x40000;     // 256 MiB

// At most 8 coders, and the block's estimated decoder memory within limit_kib.
Result<void> validate_block_memory(const Block& block, uint64_t limit_kib);

// Decoder memory. Each decoder stays within its estimate above plus an input
// buffer of its own (256 KiB for LZMA and LZMA2, 64 KiB for a branch filter
// or BCJ2), except the multi-threaded LZMA2 decoder: everything it holds (the
// dictionaries of its workers and of the decoder on the caller's thread, the
// compressed segments read ahead, the decoded bytes not yet delivered) stays
// within lzma2_threaded_memory, four times the caller's limit and never more
// than 512 MiB: 512 MiB for a game (limit 128 MiB) or an emulator package
// (256 MiB), 64 MiB under a 16 MiB limit. It starts only as many workers as
// that figure holds beside the segments in flight, and decodes on the
// caller's thread alone when not even one fits.
inline constexpr uint64_t kMaxThreadedMemory = uint64_t{512} << 20;
uint64_t lzma2_threaded_memory(uint64_t limit_kib);

// Property bytes 1 to 4, little-endian. The caller checks there are 5.
uint32_t get_lzma_dic_size(const Coder& coder);

// One decoding step over `input`, producing `output_size` bytes. With
// thread_count 2 or more, LZMA2 over an untouched pack-stream view decodes on
// up to that many worker threads, each segment of the stream (the data
// between two dictionary resets) read into memory first unless its
// compressed size is above max_segment_input (0: the memory limit, 128 MiB
// for a game); a larger segment is decoded on the caller's thread. On
// failure the input is dropped.
Result<Decoder> add_decoder(Decoder input, uint64_t output_size, const Coder& coder,
                            std::span<const uint8_t> password, uint64_t limit_kib, size_t thread_count,
                            uint64_t max_segment_input = 0);

}  // namespace brenta
