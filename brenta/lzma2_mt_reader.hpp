// The multi-threaded LZMA2 decoder.
//
// An LZMA2 stream can be cut wherever a chunk resets the dictionary: what
// follows depends on nothing before it. The reader scans the chunk headers of
// its pack stream (seeking over the data), decodes each segment between two
// resets on a worker thread with a raw decoder, from compressed bytes the
// caller reads into memory a few pieces ahead of it, and delivers their output
// in order. Everything that touches the package file runs on the caller's
// thread; workers see only memory.
//
// Its memory is one figure (lzma2_threaded_memory). The decoder on the
// caller's thread, a dictionary and its input buffer, is set aside first; the
// rest is a pool from which each worker's dictionary is charged once, when the
// worker starts, and each segment handed to a worker is charged what it really
// holds: a ring of a few compressed pieces, which the caller refills as the
// worker finishes each piece, and each slab of its output from when a worker
// starts filling it until the caller has taken all of it. A segment waits
// until its ring fits the pool; one that never could, or whose compressed
// size is above the segment bound, is decoded on the caller's thread straight
// from the file, and so is the last segment when nothing is in flight before
// it. A new worker starts only while the workers' dictionaries and rings take
// at most two fifths of the pool. A worker whose next slab does not fit (or
// whose segment already holds its share of the pool) waits for the caller to
// deliver, earlier segments first; one slab's room is kept for the segment
// delivered next, so it always gets on. A worker whose next piece has not
// been read yet waits for the caller, which reads in pieces, so a source that
// stops answering (an installation being paused) stops it within one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "brenta/decoder.hpp"
#include "brenta/reader.hpp"

namespace brenta {

struct Lzma2MtPlan {
  uint64_t decoder_bytes = 0;  // one dictionary with the decoder's state
  uint64_t pool = 0;           // workers' dictionaries and segments in flight
  uint64_t max_segment_input = 0;
};

// Nothing when the figure holds no worker beside the caller's decoder: the
// stream is then decoded on the caller's thread alone.
std::optional<Lzma2MtPlan> plan_lzma2_threads(uint64_t estimate_kib, uint64_t limit_kib,
                                              uint64_t max_segment_input);

// What one decoder did, for tests: the most it ever charged to its pool and
// the workers it started. Written until the decoder is gone.
struct Lzma2MtCounters {
  uint64_t peak_charged = 0;
  size_t workers = 0;
};

// The decoder over an untouched pack-stream view, on up to `threads` workers.
Decoder make_lzma2_mt_decoder(std::unique_ptr<SharedBoundedReader> view, uint32_t dict_size,
                              uint64_t output_size, size_t threads, const Lzma2MtPlan& plan,
                              Lzma2MtCounters* counters = nullptr);

}  // namespace brenta
