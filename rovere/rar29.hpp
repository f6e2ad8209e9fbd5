// The RAR 2.9 compression method (unpack versions 29 and 36, the one RAR 3.x
// and 4.x write): LZ77 over a 4 MiB window with Huffman-coded symbols whose
// tables a block may replace, PPMd variant H blocks in between, and the
// standard filters applied to ranges of the output before it is written.
#pragma once

#include <cstdint>

#include "rovere/decoder.hpp"

namespace rovere {

// Decodes one member that continues no other. Writes exactly
// `unpacked_size` bytes to `sink` in order, or fails part way. The window
// is the format's 4 MiB: a caller allowing less gets `limit` before
// anything is allocated.
Result<void> decode_rar29(Source& source, std::uint64_t packed_size, std::uint64_t unpacked_size, Sink& sink,
                          const Limits& limits = {});

}  // namespace rovere
