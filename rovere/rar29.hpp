// The RAR 2.9 compression method (unpack version 29, the one RAR 3.x and
// 4.x write): LZ77 over a 4 MiB window with Huffman-coded symbols whose
// tables a block may replace, PPMd variant H blocks in between, and the
// standard filters applied to ranges of the output before it is written.
#pragma once

#include <cstdint>
#include <memory>

#include "rovere/io.hpp"

namespace rovere {

struct Limits {
  // The LZ window is always the format's 4 MiB; a caller allowing less gets
  // `limit` before anything is allocated.
  std::uint64_t max_window_bytes = 4u << 20;
  // A PPM block names its model size (1 to 256 MiB); over this it fails
  // with `limit` before the model is allocated.
  std::uint64_t max_model_bytes = 128u << 20;
};

// Decodes one member that does not continue another (RAR's solid mode keeps
// state across members; that is not supported). Writes exactly
// `unpacked_size` bytes to `sink` in order, or fails part way.
Result<void> decode_rar29(Source& source, std::uint64_t packed_size, std::uint64_t unpacked_size, Sink& sink,
                          const Limits& limits = {});

}  // namespace rovere
