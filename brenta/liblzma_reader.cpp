/*
 * Puts liblzma's raw decoders behind the Reader interface for 7z's LZMA and LZMA2 coders. The
 * factories build the filter chain, start the stream inside a LiblzmaReader and report a failed
 * start through Error::bad_password. read() then refills 256 KiB of compressed input from the
 * inner Decoder and runs lzma_code until output appears or the stream ends.
 */
#include "brenta/liblzma_reader.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace brenta {

// Codes not listed, LZMA_OK included, get the generic message with the numeric code.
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

lzma_ret start_lzma2(lzma_stream& strm, uint32_t dict_size) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  // Preset 0 only fills defaults; a dictionary smaller than liblzma's minimum is raised to it.
  options.dict_size = std::max<uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder(&strm, filters);
}

namespace {

constexpr size_t kInputBufferSize = 256 * 1024;

// One liblzma raw decoder over a reader, stopping after output_size bytes.
class LiblzmaReader final : public Reader {
 public:
  LiblzmaReader(Decoder input, uint64_t output_size) : input_(std::move(input)), remaining_(output_size) {}

  lzma_stream& stream() { return stream_.strm; }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    // Once the stream has ended or output_size bytes have come out, reads return 0 without calling
    // liblzma.
    if (ended_ || remaining_ == 0 || buf.empty()) return 0;
    lzma_stream& strm = stream_.strm;
    // Capping want at remaining_ keeps the output from ever passing output_size.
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
      // Input consumed without output loops for more input instead of returning 0 before the
      // stream ends.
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
    // An empty read marks the input ended, but lzma_code still runs once more on what it holds.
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

}  // namespace

Result<Decoder> make_lzma_decoder(Decoder input, uint64_t output_size, uint8_t properties, uint32_t dict_size,
                                  bool password_given) {
  lzma_options_lzma options{};
  lzma_lzma_preset(&options, 0);
  // properties packs (pb * 5 + lp) * 9 + lc; for example 93 gives lc 3, lp 0, pb 2.
  unsigned lclppb = properties;
  options.lc = lclppb % 9;
  lclppb /= 9;
  options.lp = lclppb % 5;
  options.pb = lclppb / 5;
  options.dict_size = std::max<uint32_t>(dict_size, LZMA_DICT_SIZE_MIN);
  // The known output size goes in as two 32-bit halves, and an end marker is accepted as well.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(output_size);
  options.ext_size_high = static_cast<uint32_t>(output_size >> 32);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  auto reader = std::make_unique<LiblzmaReader>(std::move(input), output_size);
  // A properties byte of 225 or more gives pb 5 or above, which is refused here as an options
  // error.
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

}  // namespace brenta
