#include "brenta/lzma2_mt_reader.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "brenta/liblzma_reader.hpp"

namespace brenta {

namespace {

constexpr size_t kInlineInput = 1 << 20;
constexpr size_t kReadPiece = 1 << 20;
// How far the caller reads a worker's compressed bytes ahead of its decoding:
// a worker decodes a piece in tens of milliseconds, far longer than the
// caller takes between two deliveries, so a few pieces keep it fed while the
// rest of the pool holds decoded bytes instead of compressed ones.
constexpr size_t kPiecesAhead = 8;
constexpr uint64_t kMinSegmentRoom = 1 << 20;

// The share of the pool one segment in flight may hold in decoded bytes: an
// equal share among as many workers as could run, and never more than a
// third, so that even segments larger than the whole pool decode several at
// once rather than one after the other.
constexpr uint64_t kRunAheadShares = 3;

// The most of the pool the workers' dictionaries and rings may take; the rest
// holds what they decode ahead of the caller. Measured on a game cut into
// 128 MiB segments with 32 MiB dictionaries: a fifth worker beyond this left
// the others too little room, and they waited more than they decoded.
struct Fraction {
  uint64_t num;
  uint64_t den;
};
constexpr Fraction kWorkersPoolShare{2, 5};

uint64_t run_ahead_share(const Lzma2MtPlan& plan, size_t threads, uint64_t slab) {
  const uint64_t could_run = std::max<uint64_t>(plan.pool / (plan.decoder_bytes + slab), 1);
  return std::max(slab, plan.pool / std::min<uint64_t>({threads, could_run, kRunAheadShares}));
}

class Lzma2MtReader final : public Reader {
 public:
  Lzma2MtReader(std::unique_ptr<SharedBoundedReader> view, uint32_t dict_size, uint64_t output_size,
                size_t threads, const Lzma2MtPlan& plan, Lzma2MtCounters* counters)
      : view_(std::move(view)),
        dict_size_(dict_size),
        output_size_(output_size),
        out_remaining_(output_size),
        threads_(threads),
        max_segments_(threads + 2),
        plan_(plan),
        run_ahead_(run_ahead_share(plan, threads, kSlab)),
        counters_(counters) {}

  ~Lzma2MtReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    input_cv_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (failed_) return tl::make_unexpected(*failed_);
    if (out_remaining_ == 0 || buf.empty()) return 0;
    buf = buf.first(std::min<uint64_t>(buf.size(), out_remaining_));
    for (;;) {
      pump();
      feed();
      if (segments_.empty()) {
        if (saw_end_marker_) return 0;
        failed_ = IoError::unexpected_eof("compressed data ended early");
        return tl::make_unexpected(*failed_);
      }
      Segment& head = *segments_.front();
      auto n = head.inline_decode ? read_inline(head, buf) : read_buffered(head, buf);
      if (!n) {
        failed_ = n.error();
        return n;
      }
      if (*n > 0) {
        out_remaining_ -= *n;
        return *n;
      }
      {
        std::lock_guard lock(mutex_);
        release(head, head.charge);
      }
      segments_.pop_front();
      update_head();
    }
  }

 private:
  static constexpr uint64_t kSlab = 4 << 20;
  static constexpr uint64_t kPublishStep = 1 << 20;

  struct Segment {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t unpacked = 0;
    // Decoded on the caller's thread up to the end of the stream: its size
    // is not known (the scan found a fault).
    bool open_ended = false;
    bool inline_decode = false;
    uint64_t number = 0;  // its place in the stream
    // Its compressed pieces in a ring the caller fills ahead of the worker,
    // and its slabs, released as they are delivered.
    std::vector<std::unique_ptr<uint8_t[]>> ring;
    std::vector<std::unique_ptr<uint8_t[]>> slabs;
    size_t fed = 0;                     // guarded by mutex_: pieces read into the ring
    size_t decoded_pieces = 0;          // guarded by mutex_: pieces the worker is done with
    std::optional<IoError> feed_error;  // guarded by mutex_
    std::atomic<uint64_t> ready{0};
    uint64_t charge = 0;           // guarded by mutex_: what it holds of the pool
    uint64_t slab_charge = 0;      // guarded by mutex_: the part of it in slabs
    bool finished = false;         // guarded by mutex_
    std::optional<IoError> error;  // guarded by mutex_
    uint64_t delivered = 0;

    uint64_t input_size() const { return end - begin; }
    size_t pieces() const { return (input_size() + kReadPiece - 1) / kReadPiece; }
    uint64_t ring_bytes() const {
      return pieces() == 1 ? input_size() : std::min(kPiecesAhead, pieces()) * kReadPiece;
    }
    size_t piece_size(size_t index) const {
      return std::min<uint64_t>(kReadPiece, input_size() - index * kReadPiece);
    }
    size_t slab_size(size_t index) const { return std::min<uint64_t>(kSlab, unpacked - index * kSlab); }
  };

  struct Chunk {
    bool end_of_stream = false;
    bool dictionary_reset = false;
    uint64_t size = 0;  // header and data
    uint64_t unpacked = 0;
  };

  // Reads the chunk header at pos; nothing when it cannot be read or makes
  // no sense, which the decoder will then report in its own words.
  std::optional<Chunk> chunk_at(uint64_t pos) {
    std::array<uint8_t, 6> header{};
    auto n = view_->read_at(pos, header);
    if (!n || *n == 0) return std::nullopt;
    const uint8_t control = header[0];
    Chunk chunk;
    if (control == 0x00) {
      chunk.end_of_stream = true;
      chunk.size = 1;
      return chunk;
    }
    chunk.dictionary_reset = control == 0x01 || control >= 0xE0;
    if (control == 0x01 || control == 0x02) {
      if (*n < 3) return std::nullopt;
      chunk.unpacked = (uint64_t{header[1]} << 8 | header[2]) + 1;
      chunk.size = 3 + chunk.unpacked;
      return chunk;
    }
    if (control < 0x80) return std::nullopt;
    const size_t header_size = control >= 0xC0 ? 6 : 5;
    if (*n < header_size) return std::nullopt;
    chunk.unpacked = (uint64_t{control & 0x1Fu} << 16 | uint64_t{header[1]} << 8 | header[2]) + 1;
    chunk.size = header_size + (uint64_t{header[3]} << 8 | header[4]) + 1;
    return chunk;
  }

  // The next segment, up to the next dictionary reset; only chunk headers
  // are read.
  std::unique_ptr<Segment> scan_segment() {
    auto segment = std::make_unique<Segment>();
    segment->number = scanned_segments_++;
    segment->begin = scan_pos_;
    const uint64_t output_start = scanned_unpacked_;
    for (;;) {
      if (scan_pos_ >= view_->size()) {
        scan_done_ = true;
        break;
      }
      const auto chunk = chunk_at(scan_pos_);
      if (!chunk || (chunk->size > view_->size() - scan_pos_)) {
        segment->open_ended = true;
        break;
      }
      if (chunk->end_of_stream) {
        scan_pos_ += chunk->size;
        scan_done_ = true;
        saw_end_marker_ = true;
        break;
      }
      if (chunk->dictionary_reset && scan_pos_ > segment->begin) break;
      scan_pos_ += chunk->size;
      segment->unpacked += chunk->unpacked;
      scanned_unpacked_ += chunk->unpacked;
      if (scanned_unpacked_ >= output_size_) {
        // Nothing past the coder's output size is decoded, as the
        // single-threaded decoder would not look at it either.
        segment->unpacked = output_size_ - output_start;
        scan_done_ = true;
        break;
      }
    }
    if (segment->open_ended) {
      scan_done_ = true;
      segment->inline_decode = true;
      segment->end = view_->size();
    } else {
      segment->end = scan_pos_;
    }
    return segment;
  }

  // Whether the segment's compressed bytes and the slab kept back fit the
  // pool once everything before it has been delivered.
  bool could_fit(const Segment& segment) const {
    const uint64_t held = std::max<size_t>(workers_.size(), 1) * plan_.decoder_bytes + segment.ring_bytes();
    return segment.input_size() <= plan_.max_segment_input && held <= plan_.pool &&
           kSlab <= plan_.pool - held;
  }

  void pump() {
    while (segments_.size() < max_segments_) {
      if (!pending_) {
        if (scan_done_) return;
        pending_ = scan_segment();
        if (!pending_->open_ended && pending_->unpacked == 0) {
          pending_.reset();
          continue;
        }
        if (!pending_->inline_decode)
          pending_->inline_decode = (segments_.empty() && scan_done_) || !could_fit(*pending_);
      }
      if (!pending_->inline_decode && !dispatch(*pending_)) return;
      segments_.push_back(std::move(pending_));
      if (segments_.size() == 1) update_head();
    }
  }

  // Tells the workers which segment is delivered next: only its worker may
  // take the slab kept back in the pool.
  void update_head() {
    {
      std::lock_guard lock(mutex_);
      head_ = segments_.empty() ? nullptr : segments_.front().get();
    }
    room_cv_.notify_all();
  }

  // Segments handed to workers and not yet decoded; mutex_ held.
  size_t busy_segments() const {
    size_t busy = 0;
    for (const auto& segment : segments_) busy += !segment->inline_decode && !segment->finished;
    return busy;
  }

  // The pool's accounts; mutex_ held.
  void charge(Segment* segment, uint64_t bytes) {
    if (segment) segment->charge += bytes;
    charged_ += bytes;
    if (counters_) counters_->peak_charged = std::max(counters_->peak_charged, charged_);
  }
  void release(Segment& segment, uint64_t bytes) {
    segment.charge -= bytes;
    charged_ -= bytes;
  }

  // Hands the segment to a worker once its ring fits the pool beside the
  // slab kept back, and reads the ring's first pieces; false while it does
  // not fit yet. A new worker starts only while the workers' dictionaries and
  // rings would take at most their share of the pool (kWorkersPoolShare): the
  // rest holds what they decode ahead, and a worker without room for that
  // only waits. A segment that cannot be handed over after all is decoded
  // inline instead, and one whose first pieces cannot be read carries the
  // read's error.
  bool dispatch(Segment& segment) {
    const uint64_t ring = segment.ring_bytes();
    {
      // Held from the check to the charge: workers take slabs meanwhile.
      std::lock_guard lock(mutex_);
      const uint64_t needed = ring + kSlab;
      const uint64_t room = plan_.pool - charged_;
      const bool want_worker = workers_.size() < threads_ && busy_segments() >= workers_.size() &&
                               (workers_.size() + 1) * (plan_.decoder_bytes + ring) * kWorkersPoolShare.den <=
                                   plan_.pool * kWorkersPoolShare.num;
      bool start = want_worker && needed <= room && plan_.decoder_bytes <= room - needed;
      if (!start && (workers_.empty() || needed > room)) return false;
      // Compressed bytes read for a worker that is not free yet only wait,
      // holding room the workers could decode into.
      if (!start && !jobs_.empty()) return false;
      // Nor does a new segment take room a worker on an earlier one waits for.
      if (!waiting_.empty()) return false;
      if (start && !start_worker()) {
        start = false;
        if (workers_.empty()) {
          segment.inline_decode = true;
          return true;
        }
      }
      if (start) charge(nullptr, plan_.decoder_bytes);
      if (counters_) counters_->workers = workers_.size();
      charge(&segment, ring);
    }
    if (!allocate_ring(segment)) {
      give_back_input(segment);
      segment.inline_decode = true;
      return true;
    }
    for (size_t i = 0; i < segment.ring.size(); ++i) {
      if (auto read = read_piece(segment, i); !read) {
        give_back_input(segment);
        std::lock_guard lock(mutex_);
        segment.error = read.error();
        segment.finished = true;
        scan_done_ = true;
        return true;
      }
    }
    segment.fed = segment.ring.size();
    segment.slabs.resize((segment.unpacked + kSlab - 1) / kSlab);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&segment);
    }
    work_cv_.notify_one();
    return true;
  }

  bool allocate_ring(Segment& segment) {
    segment.ring.resize(std::min(kPiecesAhead, segment.pieces()));
    const size_t slot_size = segment.pieces() == 1 ? segment.input_size() : kReadPiece;
    for (auto& slot : segment.ring) {
      slot.reset(new (std::nothrow) uint8_t[slot_size]);
      if (!slot) return false;
    }
    return true;
  }

  void give_back_input(Segment& segment) {
    segment.ring.clear();
    std::lock_guard lock(mutex_);
    release(segment, segment.charge);
  }

  // Piece `index` goes to the ring's slot that the piece a whole ring before
  // it used: the worker is done with that one.
  IoResult<void> read_piece(Segment& segment, size_t index) {
    const size_t size = segment.piece_size(index);
    uint8_t* slot = segment.ring[index % segment.ring.size()].get();
    const size_t n = BRENTA_TRY(view_->read_at(segment.begin + index * kReadPiece, {slot, size}));
    if (n != size) return tl::make_unexpected(IoError::unexpected_eof("compressed data ended early"));
    return {};
  }

  // Tops up the rings of the segments on workers; on the caller's thread,
  // which alone reads the file. A piece that cannot be read ends its
  // segment's decoding with the read's error, and nothing later is scanned.
  void feed() {
    std::array<std::pair<Segment*, size_t>, 64> wanted{};
    size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      feed_wanted_ = false;
      for (const auto& owned : segments_) {
        Segment& segment = *owned;
        if (segment.finished && !segment.ring.empty()) {
          segment.ring.clear();
          // What it holds beside its slabs is its ring.
          release(segment, segment.charge - segment.slab_charge);
          room_cv_.notify_all();
        }
        if (segment.ring.empty() || segment.finished || segment.feed_error) continue;
        const size_t limit = std::min(segment.pieces(), segment.decoded_pieces + segment.ring.size());
        for (size_t i = segment.fed; i < limit && count < wanted.size(); ++i) wanted[count++] = {&segment, i};
      }
    }
    for (size_t i = 0; i < count; ++i) {
      auto [segment, index] = wanted[i];
      auto read = read_piece(*segment, index);
      {
        std::lock_guard lock(mutex_);
        if (read)
          segment->fed = index + 1;
        else {
          segment->feed_error = read.error();
          scan_done_ = true;
        }
      }
      input_cv_.notify_all();
      if (!read) {
        // Nothing later in that segment is read.
        while (i + 1 < count && wanted[i + 1].first == segment) ++i;
      }
    }
  }

  bool start_worker() {
    try {
      workers_.emplace_back([this] { worker_main(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void worker_main() {
    LzmaStream stream;
    for (;;) {
      Segment* segment = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        segment = jobs_.front();
        jobs_.pop_front();
      }
      std::optional<IoError> error = decode_segment(stream.strm, *segment);
      {
        // The caller may be filling a slot of the ring: it frees the ring.
        std::lock_guard lock(mutex_);
        segment->error = std::move(error);
        segment->finished = true;
        feed_wanted_ = true;
      }
      progress_cv_.notify_all();
      room_cv_.notify_all();
    }
  }

  // Whether the segment may take `bytes` more of the pool for its output. Every
  // other taker leaves one slab free, which the head takes when it holds no
  // slab: the head's own slabs are delivered and given back, so it always
  // gets on. Room goes to the segment delivered soonest: a worker waits while
  // one decoding an earlier segment waits.
  bool may_take_slab(const Segment& segment, uint64_t bytes) const {
    const uint64_t room = plan_.pool - charged_;
    if (&segment == head_ && segment.slab_charge == 0) return bytes <= room;
    if (!within_share(segment, bytes)) return false;
    if (!waiting_.empty() && *waiting_.begin() < segment.number) return false;
    return bytes + kSlab <= room;
  }

  bool within_share(const Segment& segment, uint64_t bytes) const {
    return segment.slab_charge + bytes <= run_ahead_;
  }

  // A slab for the segment's output, once the pool has room for it; nothing
  // when the reader is going away or memory is short.
  uint8_t* take_slab(Segment& segment, size_t index) {
    const uint64_t bytes = segment.slab_size(index);
    {
      std::unique_lock lock(mutex_);
      // Listed in waiting_ only while short of room, not while holding its
      // whole share: the later segments go on meanwhile.
      auto listed = waiting_.end();
      const auto unlist = [&] {
        if (listed == waiting_.end()) return;
        waiting_.erase(listed);
        listed = waiting_.end();
        room_cv_.notify_all();
      };
      while (!stopping_ && !may_take_slab(segment, bytes)) {
        if (!within_share(segment, bytes))
          unlist();
        else if (listed == waiting_.end())
          listed = waiting_.insert(segment.number);
        room_cv_.wait(lock);
      }
      unlist();
      if (stopping_) return nullptr;
      charge(&segment, bytes);
      segment.slab_charge += bytes;
    }
    segment.slabs[index].reset(new (std::nothrow) uint8_t[bytes]);
    if (!segment.slabs[index]) {
      std::lock_guard lock(mutex_);
      release(segment, bytes);
      segment.slab_charge -= bytes;
    }
    return segment.slabs[index].get();
  }

  // Moves the decoder on to the next compressed piece once the caller has
  // read it, handing the finished one's slot back for the caller to refill;
  // the read's error when it could not be read.
  std::optional<IoError> next_piece(lzma_stream& strm, Segment& segment, size_t& piece) {
    {
      std::unique_lock lock(mutex_);
      segment.decoded_pieces = piece;
      // A slot no later piece will fill goes back at once.
      if (piece > 0 && piece - 1 + segment.ring.size() >= segment.pieces()) {
        segment.ring[(piece - 1) % segment.ring.size()].reset();
        release(segment, kReadPiece);
      }
      feed_wanted_ = true;
      progress_cv_.notify_all();
      room_cv_.notify_all();
      input_cv_.wait(lock, [&] { return stopping_ || segment.fed > piece || segment.feed_error; });
      if (stopping_) return IoError::other("decoding stopped");
      if (segment.fed <= piece) return *segment.feed_error;
    }
    strm.next_in = segment.ring[piece % segment.ring.size()].get();
    strm.avail_in = segment.piece_size(piece);
    ++piece;
    return std::nullopt;
  }

  std::optional<IoError> decode_segment(lzma_stream& strm, Segment& segment) {
    const lzma_ret start = start_lzma2(strm, dict_size_);
    if (start != LZMA_OK) return lzma_failure(start);
    strm.avail_in = 0;
    size_t piece = 0;
    uint64_t produced = 0;
    while (produced < segment.unpacked) {
      if (stopping_) return IoError::other("decoding stopped");
      const size_t slab = produced / kSlab;
      const size_t offset = produced % kSlab;
      if (!segment.slabs[slab] && !take_slab(segment, slab)) {
        if (stopping_) return IoError::other("decoding stopped");
        return lzma_failure(LZMA_MEM_ERROR);
      }
      if (strm.avail_in == 0 && piece < segment.pieces()) {
        if (auto error = next_piece(strm, segment, piece)) return error;
      }
      const size_t room = std::min<uint64_t>(segment.slab_size(slab) - offset, kPublishStep);
      strm.next_out = segment.slabs[slab].get() + offset;
      strm.avail_out = room;
      const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
      const size_t n = room - strm.avail_out;
      if (n > 0) {
        produced += n;
        segment.ready.store(produced, std::memory_order_release);
        { std::lock_guard lock(mutex_); }
        progress_cv_.notify_all();
      }
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) return lzma_failure(ret);
      if (n == 0 && strm.avail_in == 0 && piece == segment.pieces()) break;
    }
    if (produced < segment.unpacked) return IoError::unexpected_eof("compressed data ended early");
    return std::nullopt;
  }

  IoResult<size_t> read_buffered(Segment& segment, std::span<uint8_t> buf) {
    for (;;) {
      const uint64_t ready = segment.ready.load(std::memory_order_acquire);
      if (ready > segment.delivered) return copy_out(segment, ready, buf);
      bool finished = false;
      bool wanted = false;
      {
        std::unique_lock lock(mutex_);
        progress_cv_.wait(lock, [&] {
          return feed_wanted_ || segment.finished ||
                 segment.ready.load(std::memory_order_acquire) > segment.delivered;
        });
        finished = segment.finished;
        wanted = feed_wanted_;
      }
      if (wanted) feed();
      if (segment.ready.load(std::memory_order_acquire) > segment.delivered || !finished) continue;
      std::lock_guard lock(mutex_);
      if (segment.error) return tl::make_unexpected(*segment.error);
      return 0;
    }
  }

  size_t copy_out(Segment& segment, uint64_t ready, std::span<uint8_t> buf) {
    const size_t slab = segment.delivered / kSlab;
    const size_t offset = segment.delivered % kSlab;
    const size_t n =
        std::min<uint64_t>({buf.size(), ready - segment.delivered, segment.slab_size(slab) - offset});
    std::memcpy(buf.data(), segment.slabs[slab].get() + offset, n);
    segment.delivered += n;
    if (offset + n == segment.slab_size(slab)) {
      segment.slabs[slab].reset();
      {
        std::lock_guard lock(mutex_);
        release(segment, segment.slab_size(slab));
        segment.slab_charge -= segment.slab_size(slab);
      }
      room_cv_.notify_all();
    }
    return n;
  }

  IoResult<size_t> read_inline(Segment& segment, std::span<uint8_t> buf) {
    lzma_stream& strm = inline_.strm;
    if (!inline_active_) {
      const lzma_ret start = start_lzma2(strm, dict_size_);
      if (start != LZMA_OK) return tl::make_unexpected(lzma_failure(start));
      inline_active_ = true;
      inline_pos_ = segment.begin;
      strm.avail_in = 0;
      if (inline_buffer_.empty()) inline_buffer_.resize(kInlineInput);
    }
    const uint64_t left = segment.open_ended ? buf.size() : segment.unpacked - segment.delivered;
    const size_t want = std::min<uint64_t>(buf.size(), left);
    if (want == 0 || inline_ended_) return finish_inline();
    strm.next_out = buf.data();
    strm.avail_out = want;
    for (;;) {
      if (strm.avail_in == 0 && inline_pos_ < segment.end) {
        const size_t chunk = std::min<uint64_t>(inline_buffer_.size(), segment.end - inline_pos_);
        const size_t n =
            BRENTA_TRY(view_->read_at(inline_pos_, std::span<uint8_t>(inline_buffer_).first(chunk)));
        if (n == 0) return tl::make_unexpected(IoError::unexpected_eof());
        inline_pos_ += n;
        strm.next_in = inline_buffer_.data();
        strm.avail_in = n;
      }
      const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
      const size_t produced = want - strm.avail_out;
      segment.delivered += produced;
      if (ret == LZMA_STREAM_END) {
        inline_ended_ = true;
        saw_end_marker_ = true;
      } else if (ret != LZMA_OK)
        return tl::make_unexpected(lzma_failure(ret));
      if (produced > 0) return produced;
      if (inline_ended_) return finish_inline();
      if (strm.avail_in == 0 && inline_pos_ >= segment.end) {
        return tl::make_unexpected(IoError::unexpected_eof("compressed data ended early"));
      }
    }
  }

  IoResult<size_t> finish_inline() {
    inline_active_ = false;
    inline_ended_ = false;
    return 0;
  }

  std::unique_ptr<SharedBoundedReader> view_;
  uint32_t dict_size_;
  uint64_t output_size_;
  uint64_t out_remaining_;
  size_t threads_;
  size_t max_segments_;
  Lzma2MtPlan plan_;
  uint64_t run_ahead_;

  // The caller's thread only.
  uint64_t scan_pos_ = 0;
  uint64_t scanned_unpacked_ = 0;
  uint64_t scanned_segments_ = 0;
  bool scan_done_ = false;
  bool saw_end_marker_ = false;
  std::deque<std::unique_ptr<Segment>> segments_;
  // Scanned, waiting for room in the pool.
  std::unique_ptr<Segment> pending_;
  std::optional<IoError> failed_;
  LzmaStream inline_;
  std::vector<uint8_t> inline_buffer_;
  uint64_t inline_pos_ = 0;
  bool inline_active_ = false;
  bool inline_ended_ = false;

  // Shared with the workers.
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable progress_cv_;
  std::condition_variable room_cv_;
  std::condition_variable input_cv_;
  std::deque<Segment*> jobs_;
  // Guarded by mutex_: a worker has moved on to a new piece, so a ring has a
  // slot for the caller to fill.
  bool feed_wanted_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  // Guarded by mutex_: workers' dictionaries and the charges of the segments
  // in segments_, and the segment delivered next.
  uint64_t charged_ = 0;
  const Segment* head_ = nullptr;
  // The numbers of the segments whose workers wait for room.
  std::multiset<uint64_t> waiting_;
  Lzma2MtCounters* counters_;
};

}  // namespace

std::optional<Lzma2MtPlan> plan_lzma2_threads(uint64_t estimate_kib, uint64_t limit_kib,
                                              uint64_t max_segment_input) {
  const uint64_t figure = lzma2_threaded_memory(limit_kib);
  Lzma2MtPlan plan;
  plan.decoder_bytes = estimate_kib * 1024;
  const uint64_t caller = plan.decoder_bytes + kInlineInput;
  if (figure < caller + plan.decoder_bytes + kMinSegmentRoom) return std::nullopt;
  plan.pool = figure - caller;
  const uint64_t bound = max_segment_input ? max_segment_input : limit_kib * 1024;
  plan.max_segment_input = std::min(bound, plan.pool - plan.decoder_bytes);
  return plan;
}

Decoder make_lzma2_mt_decoder(std::unique_ptr<SharedBoundedReader> view, uint32_t dict_size,
                              uint64_t output_size, size_t threads, const Lzma2MtPlan& plan,
                              Lzma2MtCounters* counters) {
  return std::make_unique<Lzma2MtReader>(std::move(view), dict_size, output_size, threads, plan, counters);
}

}  // namespace brenta
