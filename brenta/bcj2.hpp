// BCJ2: the main stream with the x86 call and jump targets taken out into two
// streams of big-endian absolute addresses, and a range-coded stream saying
// which E8, E9 and Jcc opcodes were converted.
#pragma once

#include <cstdint>

#include "brenta/decoder.hpp"

namespace brenta {

// The four-input BCJ2 decoder: the main stream, the call and jump streams and
// the range-coded selector stream.
Decoder make_bcj2_decoder(Decoder main, Decoder call, Decoder jump, Decoder range_coder,
                          uint64_t output_size);

}  // namespace brenta
