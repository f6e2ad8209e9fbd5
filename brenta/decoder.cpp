#include "brenta/decoder.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brenta {

// ---------------------------------------------------------------------------
// The method table

namespace {

constexpr std::array<uint8_t, 1> kIdCopy{0x00};
constexpr std::array<uint8_t, 3> kIdLzma{0x03, 0x01, 0x01};
constexpr std::array<uint8_t, 1> kIdLzma2{0x21};
constexpr std::array<uint8_t, 3> kIdPpmd{0x03, 0x04, 0x01};
constexpr std::array<uint8_t, 3> kIdBzip2{0x04, 0x02, 0x02};
constexpr std::array<uint8_t, 4> kIdZstd{0x04, 0xF7, 0x11, 0x01};
constexpr std::array<uint8_t, 4> kIdBrotli{0x04, 0xF7, 0x11, 0x02};
constexpr std::array<uint8_t, 4> kIdLz4{0x04, 0xF7, 0x11, 0x04};
constexpr std::array<uint8_t, 4> kIdLzs{0x04, 0xF7, 0x11, 0x05};
constexpr std::array<uint8_t, 4> kIdLizard{0x04, 0xF7, 0x11, 0x06};
constexpr std::array<uint8_t, 3> kIdDeflate{0x04, 0x01, 0x08};
constexpr std::array<uint8_t, 3> kIdDeflate64{0x04, 0x01, 0x09};
constexpr std::array<uint8_t, 4> kIdAes{0x06, 0xF1, 0x07, 0x01};
constexpr std::array<uint8_t, 4> kIdBcjX86{0x03, 0x03, 0x01, 0x03};
constexpr std::array<uint8_t, 4> kIdBcjPpc{0x03, 0x03, 0x02, 0x05};
constexpr std::array<uint8_t, 4> kIdBcjIa64{0x03, 0x03, 0x04, 0x01};
constexpr std::array<uint8_t, 4> kIdBcjArm{0x03, 0x03, 0x05, 0x01};
constexpr std::array<uint8_t, 1> kIdBcjArm64{0x0A};
constexpr std::array<uint8_t, 4> kIdBcjArmThumb{0x03, 0x03, 0x07, 0x01};
constexpr std::array<uint8_t, 4> kIdBcjSparc{0x03, 0x03, 0x08, 0x05};
constexpr std::array<uint8_t, 1> kIdBcjRiscv{0x0B};
constexpr std::array<uint8_t, 1> kIdDelta{0x03};
constexpr std::array<uint8_t, 4> kIdBcj2{0x03, 0x03, 0x01, 0x1B};

const std::array<MethodInfo, 23> kMethods{{
    {Method::COPY, "COPY", kIdCopy},
    {Method::LZMA, "LZMA", kIdLzma},
    {Method::LZMA2, "LZMA2", kIdLzma2},
    {Method::PPMD, "PPMD", kIdPpmd},
    {Method::BZIP2, "BZIP2", kIdBzip2},
    {Method::ZSTD, "ZSTD", kIdZstd},
    {Method::BROTLI, "BROTLI", kIdBrotli},
    {Method::LZ4, "LZ4", kIdLz4},
    {Method::LZS, "LZS", kIdLzs},
    {Method::LIZARD, "LIZARD", kIdLizard},
    {Method::DEFLATE, "DEFLATE", kIdDeflate},
    {Method::DEFLATE64, "DEFLATE64", kIdDeflate64},
    {Method::AES256_SHA256, "AES256_SHA256", kIdAes},
    {Method::BCJ_X86, "BCJ_X86", kIdBcjX86},
    {Method::BCJ_PPC, "BCJ_PPC", kIdBcjPpc},
    {Method::BCJ_IA64, "BCJ_IA64", kIdBcjIa64},
    {Method::BCJ_ARM, "BCJ_ARM", kIdBcjArm},
    {Method::BCJ_ARM64, "BCJ_ARM64", kIdBcjArm64},
    {Method::BCJ_ARM_THUMB, "BCJ_ARM_THUMB", kIdBcjArmThumb},
    {Method::BCJ_SPARC, "BCJ_SPARC", kIdBcjSparc},
    {Method::BCJ_RISCV, "BCJ_RISCV", kIdBcjRiscv},
    {Method::DELTA, "DELTA", kIdDelta},
    {Method::BCJ2, "BCJ2", kIdBcj2},
}};

bool same_id(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<MethodInfo> find_method(std::span<const uint8_t> id) {
  for (const MethodInfo& info : kMethods) {
    if (same_id(info.id, id)) return info;
  }
  return std::nullopt;
}

std::string method_id_list(std::span<const uint8_t> id) {
  std::string out = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(id[i]);
  }
  return out + "]";
}

// ---------------------------------------------------------------------------
// Memory estimate

namespace {

constexpr uint64_t kMaxCodersPerBlock = 8;
constexpr uint64_t kFilterEstimateKib = 1024;
constexpr uint64_t kBcj2EstimateKib = 4096;
constexpr uint64_t kLzmaOverheadKib = 64;
constexpr uint64_t kLzma2OverheadKib = 104;
constexpr uint64_t kLzma2Prop40EstimateKib = 4194407;

tl::unexpected<Error> other(std::string text) {
  return tl::make_unexpected(Error::Other(std::move(text)));
}

struct Lzma2Dictionary {
  uint32_t dict_size;
  uint64_t estimate_kib;
};

Result<Lzma2Dictionary> lzma2_dictionary(const Coder& coder) {
  if (coder.properties.empty()) return other("LZMA2 properties too short");
  const uint8_t p = coder.properties[0];
  if (p >= 64) return other("Unsupported LZMA2 property bits");
  if (p >= 41) return other("Dictionary larger than 4GiB maximum size");
  if (p == 40) return Lzma2Dictionary{0xFFFFFFFFu, kLzma2Prop40EstimateKib};
  const uint64_t d = uint64_t{2u + (p & 1u)} << (p / 2 + 11);
  return Lzma2Dictionary{static_cast<uint32_t>(d), d / 1024 + kLzma2OverheadKib};
}

bool is_branch_filter(Method method) {
  switch (method) {
    case Method::BCJ_X86:
    case Method::BCJ_PPC:
    case Method::BCJ_IA64:
    case Method::BCJ_ARM:
    case Method::BCJ_ARM64:
    case Method::BCJ_ARM_THUMB:
    case Method::BCJ_SPARC:
    case Method::BCJ_RISCV:
      return true;
    default:
      return false;
  }
}

Result<uint64_t> coder_estimate_kib(const Coder& coder) {
  const auto method = find_method(coder.encoder_method_id());
  if (method) {
    switch (method->method) {
      case Method::COPY:
        return 0;
      case Method::DELTA:
        return kFilterEstimateKib;
      case Method::LZMA2:
        return BRENTA_TRY(lzma2_dictionary(coder)).estimate_kib;
      case Method::LZMA: {
        if (coder.properties.size() < 5) return other("LZMA properties too short");
        return (uint64_t{get_lzma_dic_size(coder)} + 1023) / 1024 + kLzmaOverheadKib;
      }
      case Method::BCJ2:
        return kBcj2EstimateKib;
      default:
        if (is_branch_filter(method->method)) return kFilterEstimateKib;
        break;
    }
  }
  return tl::make_unexpected(Error::UnsupportedCompressionMethod(method_id_list(coder.encoder_method_id())));
}

}  // namespace

uint32_t get_lzma_dic_size(const Coder& coder) {
  const auto& p = coder.properties;
  return uint32_t{p[1]} | uint32_t{p[2]} << 8 | uint32_t{p[3]} << 16 | uint32_t{p[4]} << 24;
}

uint64_t lzma2_threaded_memory(uint64_t limit_kib) {
  return std::min(limit_kib * 1024 * 4, kMaxThreadedMemory);
}

Result<void> validate_block_memory(const Block& block, uint64_t limit_kib) {
  if (block.coders.size() > kMaxCodersPerBlock) return other("Too many coders for launcher budget");
  uint64_t sum = 0;
  for (const Coder& coder : block.coders) {
    const uint64_t estimate = BRENTA_TRY(coder_estimate_kib(coder));
    if (__builtin_add_overflow(sum, estimate, &sum)) sum = std::numeric_limits<uint64_t>::max();
    if (sum > limit_kib) return tl::make_unexpected(Error::MaxMemLimited(limit_kib, sum));
  }
  return {};
}

// ---------------------------------------------------------------------------
// liblzma raw decoders

namespace {

constexpr size_t kInputBufferSize = 256 * 1024;

IoError lzma_failure(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return IoError::other("out of memory while decoding");
    case LZMA_OPTIONS_ERROR:
      return IoError::invalid_data("unsupported LZMA options");
    case LZMA_DATA_ERROR:
      return IoError::invalid_data("corrupt LZMA data");
    case LZMA_BUF_ERROR:
      return IoError::unexpected_eof("compressed data ended early");
    default:
      return IoError::other("liblzma failed with code " + std::to_string(static_cast<int>(ret)));
  }
}

struct LzmaStream {
  lzma_stream strm = LZMA_STREAM_INIT;
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
};

lzma_ret start_lzma2(lzma_stream& strm, uint32_t dict_size) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  options.dict_size = std::max<uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder(&strm, filters);
}

// One liblzma raw decoder over a reader, stopping after output_size bytes.
class LiblzmaReader final : public Reader {
 public:
  LiblzmaReader(Decoder input, uint64_t output_size) : input_(std::move(input)), remaining_(output_size) {}

  lzma_stream& stream() { return stream_.strm; }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (ended_ || remaining_ == 0 || buf.empty()) return 0;
    lzma_stream& strm = stream_.strm;
    const size_t want = std::min<uint64_t>(buf.size(), remaining_);
    strm.next_out = buf.data();
    strm.avail_out = want;
    for (;;) {
      if (strm.avail_in == 0 && !input_ended_) BRENTA_TRY(refill());
      const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
      const size_t produced = want - strm.avail_out;
      remaining_ -= produced;
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (ret != LZMA_OK) return tl::make_unexpected(lzma_failure(ret));
      if (produced > 0) return produced;
      if (strm.avail_in == 0 && input_ended_) {
        return tl::make_unexpected(IoError::unexpected_eof("compressed data ended early"));
      }
    }
  }

 private:
  IoResult<void> refill() {
    if (buffer_.empty()) buffer_.resize(kInputBufferSize);
    const size_t n = BRENTA_TRY(input_->read(buffer_));
    if (n == 0) input_ended_ = true;
    stream_.strm.next_in = buffer_.data();
    stream_.strm.avail_in = n;
    return {};
  }

  Decoder input_;
  LzmaStream stream_;
  std::vector<uint8_t> buffer_;
  uint64_t remaining_;
  bool input_ended_ = false;
  bool ended_ = false;
};

Result<Decoder> make_lzma_decoder(Decoder input, uint64_t output_size, uint8_t properties, uint32_t dict_size,
                                  bool password_given) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  unsigned lclppb = properties;
  options.lc = lclppb % 9;
  lclppb /= 9;
  options.lp = lclppb % 5;
  options.pb = lclppb / 5;
  options.dict_size = std::max<uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(output_size);
  options.ext_size_high = static_cast<uint32_t>(output_size >> 32);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  auto reader = std::make_unique<LiblzmaReader>(std::move(input), output_size);
  const lzma_ret ret =
      options.pb > LZMA_PB_MAX ? LZMA_OPTIONS_ERROR : lzma_raw_decoder(&reader->stream(), filters);
  if (ret != LZMA_OK) return tl::make_unexpected(Error::bad_password(lzma_failure(ret), password_given));
  return Decoder(std::move(reader));
}

Result<Decoder> make_lzma2_decoder(Decoder input, uint64_t output_size, uint32_t dict_size,
                                   bool password_given) {
  auto reader = std::make_unique<LiblzmaReader>(std::move(input), output_size);
  const lzma_ret ret = start_lzma2(reader->stream(), dict_size);
  if (ret != LZMA_OK) return tl::make_unexpected(Error::bad_password(lzma_failure(ret), password_given));
  return Decoder(std::move(reader));
}

// ---------------------------------------------------------------------------
// Multi-threaded LZMA2
//
// An LZMA2 stream can be cut wherever a chunk resets the dictionary: what
// follows depends on nothing before it. The reader scans the chunk headers of
// its pack stream (seeking over the data), reads each segment between two
// resets into memory, decodes the segments on worker threads with raw decoders
// and delivers their output in order. Everything that touches the package
// file runs on the caller's thread; workers see only memory.
//
// Its memory is one figure (lzma2_threaded_memory). The decoder on the
// caller's thread, a dictionary and its input buffer, is set aside first; the
// rest is a pool from which each worker's dictionary is charged once, when the
// worker starts, and each segment handed to a worker is charged its compressed
// and decoded size until it has been delivered. A segment waits until its
// charge fits the pool; one that never could, or whose compressed size is above
// the segment bound, is decoded on the caller's thread straight from the file,
// and so is the last segment when nothing is in flight before it. Read-ahead
// goes in pieces, so a source that stops answering (an installation being
// paused) stops it within one piece.

constexpr size_t kInlineInput = 1 << 20;
constexpr size_t kReadPiece = 1 << 20;
constexpr uint64_t kMinSegmentRoom = 1 << 20;

struct Lzma2MtPlan {
  uint64_t decoder_bytes = 0;  // one dictionary with the decoder's state
  uint64_t pool = 0;           // workers' dictionaries and segments in flight
  uint64_t max_segment_input = 0;
};

// Nothing when the figure holds no worker beside the caller's decoder: the
// stream is then decoded on the caller's thread alone.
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

class Lzma2MtReader final : public Reader {
 public:
  Lzma2MtReader(std::unique_ptr<SharedBoundedReader> view, uint32_t dict_size, uint64_t output_size,
                size_t threads, const Lzma2MtPlan& plan)
      : view_(std::move(view)),
        dict_size_(dict_size),
        output_size_(output_size),
        out_remaining_(output_size),
        threads_(threads),
        max_segments_(threads + 2),
        plan_(plan) {}

  ~Lzma2MtReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (failed_) return tl::make_unexpected(*failed_);
    if (out_remaining_ == 0 || buf.empty()) return 0;
    buf = buf.first(std::min<uint64_t>(buf.size(), out_remaining_));
    for (;;) {
      pump();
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
      charged_ -= head.charge;
      segments_.pop_front();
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
    uint64_t charge = 0;
    std::unique_ptr<uint8_t[]> input;
    std::vector<std::unique_ptr<uint8_t[]>> slabs;
    std::atomic<uint64_t> ready{0};
    bool finished = false;         // guarded by mutex_
    std::optional<IoError> error;  // guarded by mutex_
    uint64_t delivered = 0;

    uint64_t input_size() const { return end - begin; }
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

  // Whether the segment's charge fits the pool once everything before it
  // has been delivered.
  bool could_fit(const Segment& segment) const {
    const uint64_t held = std::max<size_t>(workers_.size(), 1) * plan_.decoder_bytes + segment.input_size();
    return segment.input_size() <= plan_.max_segment_input && held <= plan_.pool &&
           segment.unpacked <= plan_.pool - held;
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
    }
  }

  // Segments handed to workers and not yet decoded.
  size_t busy_segments() {
    std::lock_guard lock(mutex_);
    size_t busy = 0;
    for (const auto& segment : segments_) busy += !segment->inline_decode && !segment->finished;
    return busy;
  }

  // Hands the segment to a worker once its charge fits the pool; false while
  // it does not yet. A segment that cannot be handed over after all is
  // decoded inline instead, and one whose bytes cannot be read carries the
  // read's error.
  bool dispatch(Segment& segment) {
    const uint64_t charge = segment.input_size() + segment.unpacked;
    const uint64_t room = plan_.pool - charged_;
    const bool want_worker = workers_.size() < threads_ && busy_segments() >= workers_.size();
    bool start = want_worker && charge <= room && plan_.decoder_bytes <= room - charge;
    if (!start && (workers_.empty() || charge > room)) return false;
    if (start && !start_worker()) {
      start = false;
      if (workers_.empty()) {
        segment.inline_decode = true;
        return true;
      }
    }
    if (start) charged_ += plan_.decoder_bytes;
    segment.input.reset(new (std::nothrow) uint8_t[segment.input_size()]);
    if (!segment.input) {
      segment.inline_decode = true;
      return true;
    }
    if (auto read = read_input(segment); !read) {
      segment.input.reset();
      std::lock_guard lock(mutex_);
      segment.error = read.error();
      segment.finished = true;
      scan_done_ = true;
      return true;
    }
    segment.slabs.resize((segment.unpacked + kSlab - 1) / kSlab);
    segment.charge = charge;
    charged_ += charge;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&segment);
    }
    work_cv_.notify_one();
    return true;
  }

  IoResult<void> read_input(Segment& segment) {
    const uint64_t size = segment.input_size();
    for (uint64_t done = 0; done < size;) {
      const size_t piece = std::min<uint64_t>(kReadPiece, size - done);
      const size_t n = BRENTA_TRY(view_->read_at(segment.begin + done, {segment.input.get() + done, piece}));
      if (n != piece) return tl::make_unexpected(IoError::unexpected_eof("compressed data ended early"));
      done += n;
    }
    return {};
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
        std::lock_guard lock(mutex_);
        segment->error = std::move(error);
        segment->finished = true;
      }
      progress_cv_.notify_all();
    }
  }

  std::optional<IoError> decode_segment(lzma_stream& strm, Segment& segment) {
    const lzma_ret start = start_lzma2(strm, dict_size_);
    if (start != LZMA_OK) return lzma_failure(start);
    strm.next_in = segment.input.get();
    strm.avail_in = segment.input_size();
    uint64_t produced = 0;
    while (produced < segment.unpacked) {
      if (stopping_) return IoError::other("decoding stopped");
      const size_t slab = produced / kSlab;
      const size_t offset = produced % kSlab;
      if (!segment.slabs[slab]) {
        segment.slabs[slab].reset(new (std::nothrow) uint8_t[segment.slab_size(slab)]);
        if (!segment.slabs[slab]) return lzma_failure(LZMA_MEM_ERROR);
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
      if (n == 0 && strm.avail_in == 0) break;
    }
    if (produced < segment.unpacked) return IoError::unexpected_eof("compressed data ended early");
    return std::nullopt;
  }

  IoResult<size_t> read_buffered(Segment& segment, std::span<uint8_t> buf) {
    for (;;) {
      const uint64_t ready = segment.ready.load(std::memory_order_acquire);
      if (ready > segment.delivered) return copy_out(segment, ready, buf);
      std::unique_lock lock(mutex_);
      progress_cv_.wait(lock, [&] {
        return segment.finished || segment.ready.load(std::memory_order_acquire) > segment.delivered;
      });
      if (segment.ready.load(std::memory_order_acquire) > segment.delivered) continue;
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
      segment.charge -= segment.slab_size(slab);
      charged_ -= segment.slab_size(slab);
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

  // The caller's thread only.
  uint64_t scan_pos_ = 0;
  uint64_t scanned_unpacked_ = 0;
  bool scan_done_ = false;
  bool saw_end_marker_ = false;
  std::deque<std::unique_ptr<Segment>> segments_;
  // Scanned, waiting for room in the pool.
  std::unique_ptr<Segment> pending_;
  // Workers' dictionaries and the charges of the segments in segments_.
  uint64_t charged_ = 0;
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
  std::deque<Segment*> jobs_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Branch filters
//
// Each converts the absolute addresses the encoder stored in branch
// instructions back to relative ones. A conversion looks a few bytes ahead,
// so it returns how many bytes at the front of the buffer are final; the rest
// waits for more input, and whatever is left at the end passes unchanged.

namespace {

enum class Branch { x86, powerpc, ia64, arm, arm_thumb, sparc, arm64, riscv };

struct BranchState {
  uint32_t prev_mask = 0;
  uint32_t prev_pos = static_cast<uint32_t>(-5);
};

uint32_t load32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t load32be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool x86_ms_byte(uint8_t b) {
  return b == 0x00 || b == 0xFF;
}

size_t x86_decode(BranchState& state, uint32_t pos, uint8_t* buf, size_t size) {
  static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
  static constexpr uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  if (size < 5) return 0;
  uint32_t prev_mask = state.prev_mask;
  uint32_t prev_pos = state.prev_pos;
  if (pos - prev_pos > 5) prev_pos = pos - 5;
  const size_t limit = size - 5;
  size_t i = 0;
  while (i <= limit) {
    uint8_t b = buf[i];
    if (b != 0xE8 && b != 0xE9) {
      ++i;
      continue;
    }
    const uint32_t offset = pos + static_cast<uint32_t>(i) - prev_pos;
    prev_pos = pos + static_cast<uint32_t>(i);
    if (offset > 5) {
      prev_mask = 0;
    } else {
      for (uint32_t k = 0; k < offset; ++k) {
        prev_mask &= 0x77;
        prev_mask <<= 1;
      }
    }
    b = buf[i + 4];
    if (x86_ms_byte(b) && kAllowed[(prev_mask >> 1) & 7] && (prev_mask >> 1) < 0x10) {
      uint32_t src = uint32_t{b} << 24 | uint32_t{buf[i + 3]} << 16 | uint32_t{buf[i + 2]} << 8 | buf[i + 1];
      uint32_t dest = 0;
      for (;;) {
        dest = src - (pos + static_cast<uint32_t>(i) + 5);
        if (prev_mask == 0) break;
        const uint32_t index = kBitNumber[prev_mask >> 1];
        b = static_cast<uint8_t>(dest >> (24 - index * 8));
        if (!x86_ms_byte(b)) break;
        src = dest ^ ((1u << (32 - index * 8)) - 1);
      }
      buf[i + 4] = static_cast<uint8_t>(~(((dest >> 24) & 1) - 1));
      buf[i + 3] = static_cast<uint8_t>(dest >> 16);
      buf[i + 2] = static_cast<uint8_t>(dest >> 8);
      buf[i + 1] = static_cast<uint8_t>(dest);
      i += 5;
      prev_mask = 0;
    } else {
      ++i;
      prev_mask |= 1;
      if (x86_ms_byte(b)) prev_mask |= 0x10;
    }
  }
  state.prev_mask = prev_mask;
  state.prev_pos = prev_pos;
  return i;
}

size_t powerpc_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if ((buf[i] >> 2) != 0x12 || (buf[i + 3] & 3) != 1) continue;
    const uint32_t src = (uint32_t{buf[i]} & 3) << 24 | uint32_t{buf[i + 1]} << 16 |
                         uint32_t{buf[i + 2]} << 8 | (uint32_t{buf[i + 3]} & ~3u);
    const uint32_t dest = src - (pos + static_cast<uint32_t>(i));
    buf[i] = static_cast<uint8_t>(0x48 | ((dest >> 24) & 0x03));
    buf[i + 1] = static_cast<uint8_t>(dest >> 16);
    buf[i + 2] = static_cast<uint8_t>(dest >> 8);
    buf[i + 3] = static_cast<uint8_t>((buf[i + 3] & 0x03) | (dest & ~3u));
  }
  return i;
}

size_t ia64_decode(uint32_t pos, uint8_t* buf, size_t size) {
  static constexpr uint32_t kBranchTable[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const uint32_t mask = kBranchTable[buf[i] & 0x1F];
    uint32_t bit_pos = 5;
    for (size_t slot = 0; slot < 3; ++slot, bit_pos += 41) {
      if (((mask >> slot) & 1) == 0) continue;
      const size_t byte_pos = bit_pos >> 3;
      const uint32_t bit_res = bit_pos & 7;
      uint64_t instruction = 0;
      for (size_t j = 0; j < 6; ++j) instruction |= uint64_t{buf[i + j + byte_pos]} << (8 * j);
      uint64_t norm = instruction >> bit_res;
      if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0) continue;
      uint32_t src = static_cast<uint32_t>((norm >> 13) & 0xFFFFF);
      src |= static_cast<uint32_t>((norm >> 36) & 1) << 20;
      src <<= 4;
      uint32_t dest = src - (pos + static_cast<uint32_t>(i));
      dest >>= 4;
      norm &= ~(uint64_t{0x8FFFFF} << 13);
      norm |= uint64_t{dest & 0xFFFFF} << 13;
      norm |= uint64_t{dest & 0x100000} << (36 - 20);
      instruction &= (uint64_t{1} << bit_res) - 1;
      instruction |= norm << bit_res;
      for (size_t j = 0; j < 6; ++j) buf[i + j + byte_pos] = static_cast<uint8_t>(instruction >> (8 * j));
    }
  }
  return i;
}

size_t arm_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    uint32_t src = uint32_t{buf[i + 2]} << 16 | uint32_t{buf[i + 1]} << 8 | buf[i];
    src <<= 2;
    const uint32_t dest = (src - (pos + static_cast<uint32_t>(i) + 8)) >> 2;
    buf[i + 2] = static_cast<uint8_t>(dest >> 16);
    buf[i + 1] = static_cast<uint8_t>(dest >> 8);
    buf[i] = static_cast<uint8_t>(dest);
  }
  return i;
}

size_t arm_thumb_decode(uint32_t pos, uint8_t* buf, size_t size) {
  if (size < 4) return 0;
  const size_t limit = size - 4;
  size_t i = 0;
  for (; i <= limit; i += 2) {
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) continue;
    uint32_t src = (uint32_t{buf[i + 1]} & 7) << 19 | uint32_t{buf[i]} << 11 |
                   (uint32_t{buf[i + 3]} & 7) << 8 | buf[i + 2];
    src <<= 1;
    const uint32_t dest = (src - (pos + static_cast<uint32_t>(i) + 4)) >> 1;
    buf[i + 1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 0x7));
    buf[i] = static_cast<uint8_t>(dest >> 11);
    buf[i + 3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 0x7));
    buf[i + 2] = static_cast<uint8_t>(dest);
    i += 2;
  }
  return i;
}

size_t sparc_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    const bool call =
        (buf[i] == 0x40 && (buf[i + 1] & 0xC0) == 0x00) || (buf[i] == 0x7F && (buf[i + 1] & 0xC0) == 0xC0);
    if (!call) continue;
    uint32_t src = load32be(buf + i);
    src <<= 2;
    uint32_t dest = (src - (pos + static_cast<uint32_t>(i))) >> 2;
    dest = (((0 - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
    buf[i] = static_cast<uint8_t>(dest >> 24);
    buf[i + 1] = static_cast<uint8_t>(dest >> 16);
    buf[i + 2] = static_cast<uint8_t>(dest >> 8);
    buf[i + 3] = static_cast<uint8_t>(dest);
  }
  return i;
}

size_t arm64_decode(uint32_t pos, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t pc = pos + static_cast<uint32_t>(i);
    uint32_t instr = load32le(buf + i);
    if ((instr >> 26) == 0x25) {  // BL
      const uint32_t src = instr;
      pc >>= 2;
      store32le(buf + i, 0x94000000 | ((src - pc) & 0x03FFFFFF));
    } else if ((instr & 0x9F000000) == 0x90000000) {  // ADRP
      const uint32_t src = ((instr >> 29) & 3) | ((instr >> 3) & 0x001FFFFC);
      // Only addresses within +-512 MiB were converted.
      if ((src + 0x00020000) & 0x001C0000) continue;
      instr &= 0x9000001F;
      pc >>= 12;
      const uint32_t dest = src - pc;
      instr |= (dest & 3) << 29;
      instr |= (dest & 0x0003FFFC) << 3;
      instr |= (0u - (dest & 0x00020000)) & 0x00E00000;
      store32le(buf + i, instr);
    }
  }
  return i;
}

// AUIPC rd equals the paired instruction's rs1, and the pair's opcode is a
// 32-bit one.
bool riscv_not_auipc_pair(uint32_t auipc, uint32_t inst2) {
  return (((auipc << 8) ^ (inst2 - 3)) & 0xF8003) != 0;
}

// The AUIPC rd is x2 with the packed opcode bits set, and rs1 is neither x0
// nor x2: the form the encoder gives a converted pair.
bool riscv_not_special_auipc(uint32_t auipc, uint32_t inst2_rs1) {
  return static_cast<uint32_t>((auipc - 0x3117) << 18) >= (inst2_rs1 & 0x1D);
}

size_t riscv_decode(uint32_t pos, uint8_t* buf, size_t size) {
  if (size < 8) return 0;
  const size_t limit = size - 8;
  size_t i = 0;
  for (; i <= limit; i += 2) {
    uint32_t inst = buf[i];
    if (inst == 0xEF) {  // JAL with rd x1 or x5
      const uint32_t b1 = buf[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const uint32_t b2 = buf[i + 2];
      const uint32_t b3 = buf[i + 3];
      uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
      addr -= pos + static_cast<uint32_t>(i);
      buf[i + 1] = static_cast<uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buf[i + 2] = static_cast<uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
      buf[i + 3] = static_cast<uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 2;
      continue;
    }
    if ((inst & 0x7F) != 0x17) continue;  // not AUIPC
    inst = load32le(buf + i);
    uint32_t inst2 = 0;
    if (inst & 0xE80) {
      // rd is neither x0 nor x2: a pair the encoder left alone in its
      // bijective form.
      inst2 = load32le(buf + i + 4);
      if (riscv_not_auipc_pair(inst, inst2)) {
        i += 4;
        continue;
      }
      const uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
      inst = 0x17 | (2 << 7) | (inst2 << 12);
      inst2 = addr;
    } else {
      const uint32_t inst2_rs1 = inst >> 27;
      if (riscv_not_special_auipc(inst, inst2_rs1)) {
        i += 2;
        continue;
      }
      uint32_t addr = load32be(buf + i + 4);
      addr -= pos + static_cast<uint32_t>(i);
      inst2 = (inst >> 12) | (addr << 20);
      inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
    }
    store32le(buf + i, inst);
    store32le(buf + i + 4, inst2);
    i += 6;
  }
  return i;
}

size_t branch_decode(Branch branch, BranchState& state, uint32_t pos, uint8_t* buf, size_t size) {
  switch (branch) {
    case Branch::x86:
      return x86_decode(state, pos, buf, size);
    case Branch::powerpc:
      return powerpc_decode(pos, buf, size);
    case Branch::ia64:
      return ia64_decode(pos, buf, size);
    case Branch::arm:
      return arm_decode(pos, buf, size);
    case Branch::arm_thumb:
      return arm_thumb_decode(pos, buf, size);
    case Branch::sparc:
      return sparc_decode(pos, buf, size);
    case Branch::arm64:
      return arm64_decode(pos, buf, size);
    case Branch::riscv:
      return riscv_decode(pos, buf, size);
  }
  return 0;
}

class BranchFilterReader final : public Reader {
 public:
  BranchFilterReader(Decoder input, Branch branch)
      : input_(std::move(input)), branch_(branch), buffer_(kBuffer) {}

  IoResult<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    while (ready_begin_ == ready_end_) {
      if (input_ended_) return 0;
      BRENTA_TRY(fill());
    }
    const size_t n = std::min(out.size(), ready_end_ - ready_begin_);
    std::memcpy(out.data(), buffer_.data() + ready_begin_, n);
    ready_begin_ += n;
    return n;
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  // Moves the bytes still waiting for conversion to the front, reads more
  // and converts what it can.
  IoResult<void> fill() {
    const size_t waiting = data_end_ - ready_end_;
    std::memmove(buffer_.data(), buffer_.data() + ready_end_, waiting);
    ready_begin_ = ready_end_ = 0;
    data_end_ = waiting;
    const size_t n = BRENTA_TRY(input_->read(std::span<uint8_t>(buffer_).subspan(data_end_)));
    if (n == 0) {
      input_ended_ = true;
      ready_end_ = data_end_;
      return {};
    }
    data_end_ += n;
    const size_t done = branch_decode(branch_, state_, position_, buffer_.data(), data_end_);
    position_ += static_cast<uint32_t>(done);
    ready_end_ = done;
    return {};
  }

  Decoder input_;
  Branch branch_;
  BranchState state_;
  uint32_t position_ = 0;
  std::vector<uint8_t> buffer_;
  size_t ready_begin_ = 0;
  size_t ready_end_ = 0;
  size_t data_end_ = 0;
  bool input_ended_ = false;
};

class DeltaReader final : public Reader {
 public:
  DeltaReader(Decoder input, size_t distance) : input_(std::move(input)), distance_(distance) {}

  IoResult<size_t> read(std::span<uint8_t> out) override {
    const size_t n = BRENTA_TRY(input_->read(out));
    for (size_t i = 0; i < n; ++i) {
      out[i] = static_cast<uint8_t>(out[i] + history_[(distance_ + position_) & 0xFF]);
      history_[position_-- & 0xFF] = out[i];
    }
    return n;
  }

 private:
  Decoder input_;
  size_t distance_;
  std::array<uint8_t, 256> history_{};
  uint8_t position_ = 0;
};

// ---------------------------------------------------------------------------
// BCJ2: the main stream with the x86 call and jump targets taken out into two
// streams of big-endian absolute addresses, and a range-coded stream saying
// which E8, E9 and Jcc opcodes were converted.

class BufferedInput {
 public:
  explicit BufferedInput(Decoder reader, size_t capacity) : reader_(std::move(reader)), buffer_(capacity) {}

  // The bytes available now; empty at the end of the stream.
  IoResult<std::span<const uint8_t>> available() {
    if (begin_ == end_ && !ended_) {
      const size_t n = BRENTA_TRY(reader_->read(buffer_));
      begin_ = 0;
      end_ = n;
      ended_ = n == 0;
    }
    return std::span<const uint8_t>(buffer_.data() + begin_, end_ - begin_);
  }
  void consume(size_t n) { begin_ += n; }

  IoResult<std::optional<uint8_t>> next() {
    const auto bytes = BRENTA_TRY(available());
    if (bytes.empty()) return std::optional<uint8_t>();
    consume(1);
    return std::optional<uint8_t>(bytes[0]);
  }

 private:
  Decoder reader_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

class Bcj2Reader final : public Reader {
 public:
  Bcj2Reader(Decoder main, Decoder call, Decoder jump, Decoder range_coder, uint64_t output_size)
      : main_(std::move(main), 64 * 1024),
        call_(std::move(call), 4096),
        jump_(std::move(jump), 4096),
        rc_(std::move(range_coder), 4096),
        remaining_(output_size) {
    probabilities_.fill(kProbabilityInit);
  }

  IoResult<size_t> read(std::span<uint8_t> out) override {
    size_t produced = 0;
    while (produced < out.size() && remaining_ > 0) {
      if (pending_used_ < pending_size_) {
        out[produced++] = pending_[pending_used_++];
        --remaining_;
        ++position_;
        continue;
      }
      if (opcode_) {
        BRENTA_TRY(decide());
        continue;
      }
      produced += BRENTA_TRY(copy_main(out.subspan(produced)));
    }
    return produced;
  }

 private:
  static constexpr uint16_t kProbabilityInit = 1024;
  static constexpr uint32_t kTop = 1u << 24;

  static bool is_jump(uint8_t before, uint8_t b) {
    return (b & 0xFE) == 0xE8 || (before == 0x0F && (b & 0xF0) == 0x80);
  }

  // Copies main-stream bytes up to and including the next branch opcode.
  IoResult<size_t> copy_main(std::span<uint8_t> out) {
    const auto bytes = BRENTA_TRY(main_.available());
    if (bytes.empty()) return tl::make_unexpected(IoError::unexpected_eof("BCJ2 main stream ended early"));
    const size_t limit = std::min<uint64_t>({out.size(), bytes.size(), remaining_});
    size_t n = 0;
    while (n < limit) {
      const uint8_t b = bytes[n];
      out[n++] = b;
      if (is_jump(previous_, b)) {
        opcode_ = b;
        break;
      }
      previous_ = b;
    }
    main_.consume(n);
    remaining_ -= n;
    position_ += n;
    return n;
  }

  IoResult<uint8_t> rc_byte() {
    const auto b = BRENTA_TRY(rc_.next());
    if (!b) return tl::make_unexpected(IoError::unexpected_eof("BCJ2 range coder stream ended early"));
    return *b;
  }

  IoResult<bool> decode_bit(uint16_t& probability) {
    if (!rc_started_) {
      for (int i = 0; i < 5; ++i) code_ = code_ << 8 | BRENTA_TRY(rc_byte());
      rc_started_ = true;
    }
    const uint32_t bound = (range_ >> 11) * probability;
    bool bit = false;
    if (code_ < bound) {
      range_ = bound;
      probability = static_cast<uint16_t>(probability + ((2048 - probability) >> 5));
    } else {
      range_ -= bound;
      code_ -= bound;
      probability = static_cast<uint16_t>(probability - (probability >> 5));
      bit = true;
    }
    if (range_ < kTop) {
      range_ <<= 8;
      code_ = code_ << 8 | BRENTA_TRY(rc_byte());
    }
    return bit;
  }

  // Whether the opcode just copied was converted, and if so its target.
  IoResult<void> decide() {
    const uint8_t b = *opcode_;
    opcode_.reset();
    uint16_t& probability = b == 0xE8   ? probabilities_[previous_]
                            : b == 0xE9 ? probabilities_[256]
                                        : probabilities_[257];
    if (!BRENTA_TRY(decode_bit(probability))) {
      previous_ = b;
      return {};
    }
    BufferedInput& source = b == 0xE8 ? call_ : jump_;
    std::array<uint8_t, 4> target{};
    for (uint8_t& byte : target) {
      const auto next = BRENTA_TRY(source.next());
      if (!next) return tl::make_unexpected(IoError::invalid_data("BCJ2 address stream ended early"));
      byte = *next;
    }
    const uint32_t dest = load32be(target.data()) - static_cast<uint32_t>(position_ + 4);
    store32le(pending_.data(), dest);
    pending_size_ = 4;
    pending_used_ = 0;
    previous_ = static_cast<uint8_t>(dest >> 24);
    return {};
  }

  BufferedInput main_;
  BufferedInput call_;
  BufferedInput jump_;
  BufferedInput rc_;
  uint64_t remaining_;
  uint64_t position_ = 0;
  uint8_t previous_ = 0;
  std::optional<uint8_t> opcode_;
  std::array<uint8_t, 4> pending_{};
  size_t pending_size_ = 0;
  size_t pending_used_ = 0;
  std::array<uint16_t, 258> probabilities_{};
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
  bool rc_started_ = false;
};

Branch branch_of(Method method) {
  switch (method) {
    case Method::BCJ_PPC:
      return Branch::powerpc;
    case Method::BCJ_IA64:
      return Branch::ia64;
    case Method::BCJ_ARM:
      return Branch::arm;
    case Method::BCJ_ARM64:
      return Branch::arm64;
    case Method::BCJ_ARM_THUMB:
      return Branch::arm_thumb;
    case Method::BCJ_SPARC:
      return Branch::sparc;
    case Method::BCJ_RISCV:
      return Branch::riscv;
    default:
      return Branch::x86;
  }
}

Result<Decoder> make_lzma2(Decoder input, uint64_t output_size, const Coder& coder, bool password_given,
                           uint64_t limit_kib, size_t thread_count, uint64_t max_segment_input) {
  const Lzma2Dictionary dictionary = BRENTA_TRY(lzma2_dictionary(coder));
  if (limit_kib < dictionary.estimate_kib) {
    return tl::make_unexpected(Error::MaxMemLimited(limit_kib, dictionary.estimate_kib));
  }
  auto* view = dynamic_cast<SharedBoundedReader*>(input.get());
  if (thread_count >= 2 && view && view->untouched()) {
    if (const auto plan = plan_lzma2_threads(dictionary.estimate_kib, limit_kib, max_segment_input)) {
      input.release();
      return Decoder(std::make_unique<Lzma2MtReader>(std::unique_ptr<SharedBoundedReader>(view),
                                                     dictionary.dict_size, output_size, thread_count, *plan));
    }
  }
  return make_lzma2_decoder(std::move(input), output_size, dictionary.dict_size, password_given);
}

}  // namespace

Decoder make_bcj2_decoder(Decoder main, Decoder call, Decoder jump, Decoder range_coder,
                          uint64_t output_size) {
  return std::make_unique<Bcj2Reader>(std::move(main), std::move(call), std::move(jump),
                                      std::move(range_coder), output_size);
}

Result<Decoder> add_decoder(Decoder input, uint64_t output_size, const Coder& coder,
                            std::span<const uint8_t> password, uint64_t limit_kib, size_t thread_count,
                            uint64_t max_segment_input) {
  const auto method = find_method(coder.encoder_method_id());
  if (!method) {
    return tl::make_unexpected(
        Error::UnsupportedCompressionMethod(method_id_list(coder.encoder_method_id())));
  }
  const bool password_given = !password.empty();
  switch (method->method) {
    case Method::COPY:
      return input;
    case Method::DELTA: {
      const size_t distance = coder.properties.empty() ? 1 : size_t{coder.properties[0]} + 1;
      return Decoder(std::make_unique<DeltaReader>(std::move(input), distance));
    }
    case Method::LZMA: {
      if (coder.properties.size() < 5) return other("LZMA properties too short");
      const uint32_t dict_size = get_lzma_dic_size(coder);
      if (limit_kib * 1024 < dict_size) {
        return tl::make_unexpected(Error::MaxMemLimited(limit_kib, (uint64_t{dict_size} + 1023) / 1024));
      }
      return make_lzma_decoder(std::move(input), output_size, coder.properties[0], dict_size, password_given);
    }
    case Method::LZMA2:
      return make_lzma2(std::move(input), output_size, coder, password_given, limit_kib, thread_count,
                        max_segment_input);
    default:
      if (is_branch_filter(method->method)) {
        return Decoder(std::make_unique<BranchFilterReader>(std::move(input), branch_of(method->method)));
      }
      return tl::make_unexpected(Error::UnsupportedCompressionMethod(std::string(method->name)));
  }
}

}  // namespace brenta
