// liblzma's raw decoders under the 7z coders LZMA and LZMA2, and the pieces of
// them the multi-threaded LZMA2 decoder shares: the stream handle, the start
// of a raw LZMA2 decoder and the mapping of liblzma's failures. Internal to
// the decoders.
#pragma once

#include <lzma.h>

#include <cstdint>

#include "brenta/decoder.hpp"
#include "brenta/error.hpp"

namespace brenta {

IoError lzma_failure(lzma_ret ret);

// A liblzma stream, ended when it goes.
struct LzmaStream {
  lzma_stream strm = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
};

// Starts (or starts again) `strm` as a raw LZMA2 decoder with the dictionary
// `dict_size`, never below liblzma's smallest.
lzma_ret start_lzma2(lzma_stream& strm, uint32_t dict_size);

// One LZMA (LZMA1 with the end marker allowed) or LZMA2 decoder over `input`,
// stopping after output_size bytes. A failure to start is reported as a
// possibly wrong password when one was given.
Result<Decoder> make_lzma_decoder(Decoder input, uint64_t output_size, uint8_t properties, uint32_t dict_size,
                                  bool password_given);
Result<Decoder> make_lzma2_decoder(Decoder input, uint64_t output_size, uint32_t dict_size,
                                   bool password_given);

}  // namespace brenta
