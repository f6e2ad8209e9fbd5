/*
 * Maps 7z coder method ids to methods, estimates a block's decoder memory against a KiB limit, and
 * builds the decoding step for one coder. The estimate and add_decoder both look ids up through
 * find_method, and an id it does not know becomes UnsupportedCompressionMethod carrying the id
 * bytes in list form. lzma2_dictionary decodes the LZMA2 property once, for both the estimate and
 * the decoder's own limit check. Methods that are in the table but have no builder here are
 * refused by name.
 */
#include "brenta/decoder.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "brenta/branch_filters.hpp"
#include "brenta/delta_filter.hpp"
#include "brenta/liblzma_reader.hpp"
#include "brenta/lzma2_mt_reader.hpp"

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

// Searched in order by find_method; every id is distinct, so the first match is the only one.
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

// Lengths must match first: DELTA's {0x03} equals the first byte of the 4-byte BCJ ids but never
// matches them.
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

// An empty id gives "[]".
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

// validate_block_memory refuses more coders than this before estimating any.
constexpr uint64_t kMaxCodersPerBlock = 8;
constexpr uint64_t kFilterEstimateKib = 1024;
constexpr uint64_t kBcj2EstimateKib = 4096;
constexpr uint64_t kLzmaOverheadKib = 64;
constexpr uint64_t kLzma2OverheadKib = 104;
// The 0xFFFFFFFF-byte dictionary in whole KiB, 4194303, plus the 104 KiB LZMA2 overhead.
constexpr uint64_t kLzma2Prop40EstimateKib = 4194407;

struct Lzma2Dictionary {
  uint32_t dict_size;
  uint64_t estimate_kib;
};

// Reads property byte 0. Values of 64 or more and values 41–63 fail with different messages, and
// 40 means a 0xFFFFFFFF-byte dictionary. Below 40 the size is 2 or 3 (by the low bit) shifted left
// by p/2 + 11: p=0 gives 4 KiB, estimated at 108 KiB; p=18 gives 2 MiB, estimated at 2152 KiB;
// p=39 gives 3 GiB, which still fits 32 bits.
Result<Lzma2Dictionary> lzma2_dictionary(const Coder& coder) {
  if (coder.properties.empty()) return other_failure("LZMA2 properties too short");
  const uint8_t p = coder.properties[0];
  if (p >= 64) return other_failure("Unsupported LZMA2 property bits");
  if (p >= 41) return other_failure("Dictionary larger than 4GiB maximum size");
  if (p == 40) return Lzma2Dictionary{0xFFFFFFFFu, kLzma2Prop40EstimateKib};
  const uint64_t d = uint64_t{2u + (p & 1u)} << (p / 2 + 11);
  return Lzma2Dictionary{static_cast<uint32_t>(d), d / 1024 + kLzma2OverheadKib};
}

// Known methods without an estimate here, such as PPMD and AES, fail with the same
// UnsupportedCompressionMethod as unknown ids, reporting the id bytes.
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
        if (coder.properties.size() < 5) return other_failure("LZMA properties too short");
        // The dictionary rounded up to KiB, plus 64: 64 MiB gives 65600 and 128 MiB gives 131136.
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

// limit_kib * 4 KiB, in bytes, capped at 512 MiB: a 131072 KiB limit gives exactly 512 MiB and a
// 2048 KiB limit gives 8 MiB.
uint64_t lzma2_threaded_memory(uint64_t limit_kib) {
  return std::min(limit_kib * 1024 * 4, kMaxThreadedMemory);
}

// Checks the running sum after each coder, so the error reports the sum at the first coder that
// crosses the limit; a sum that would overflow saturates and so fails. Example: LZMA2 p=0 (108)
// then an x86 filter (1024) under 1131 fails at 1132.
Result<void> validate_block_memory(const Block& block, uint64_t limit_kib) {
  if (block.coders.size() > kMaxCodersPerBlock) return other_failure("Too many coders for launcher budget");
  uint64_t sum = 0;
  for (const Coder& coder : block.coders) {
    const uint64_t estimate = BRENTA_TRY(coder_estimate_kib(coder));
    if (__builtin_add_overflow(sum, estimate, &sum)) sum = std::numeric_limits<uint64_t>::max();
    if (sum > limit_kib) return tl::make_unexpected(Error::MaxMemLimited(limit_kib, sum));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// The limit check comes first, so an oversized dictionary fails whatever the thread count.
Result<Decoder> make_lzma2(Decoder input, uint64_t output_size, const Coder& coder, bool password_given,
                           uint64_t limit_kib, size_t thread_count, uint64_t max_segment_input) {
  const Lzma2Dictionary dictionary = BRENTA_TRY(lzma2_dictionary(coder));
  if (limit_kib < dictionary.estimate_kib) {
    return tl::make_unexpected(Error::MaxMemLimited(limit_kib, dictionary.estimate_kib));
  }
  // Only an untouched SharedBoundedReader input qualifies for threads, and only when
  // plan_lzma2_threads returns a plan for this dictionary, limit and segment cap; otherwise
  // decoding stays on the caller's thread.
  auto* view = dynamic_cast<SharedBoundedReader*>(input.get());
  if (thread_count >= 2 && view && view->untouched()) {
    if (const auto plan = plan_lzma2_threads(dictionary.estimate_kib, limit_kib, max_segment_input)) {
      // Releases ownership first, so the same reader is never held by two unique_ptrs; input is
      // left empty.
      input.release();
      return make_lzma2_mt_decoder(std::unique_ptr<SharedBoundedReader>(view), dictionary.dict_size,
                                   output_size, thread_count, *plan);
    }
  }
  return make_lzma2_decoder(std::move(input), output_size, dictionary.dict_size, password_given);
}

}  // namespace

// Unknown ids are reported by their id bytes, while known ids with no builder here (PPMD, BCJ2,
// AES and the other codecs) are reported by method name.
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
      // Property byte 0 holds the distance minus one: 0 gives 1 and 255 gives 256; no property
      // means 1.
      const size_t distance = coder.properties.empty() ? 1 : size_t{coder.properties[0]} + 1;
      return make_delta_decoder(std::move(input), distance);
    }
    case Method::LZMA: {
      if (coder.properties.size() < 5) return other_failure("LZMA properties too short");
      const uint32_t dict_size = get_lzma_dic_size(coder);
      // Compares bytes without the 64 KiB overhead the estimate adds, and reports the dictionary
      // rounded up to KiB: 2 MiB under a 1024 KiB limit reports 2048.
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
        return make_branch_filter(std::move(input), method->method);
      }
      return tl::make_unexpected(Error::UnsupportedCompressionMethod(std::string(method->name)));
  }
}

}  // namespace brenta
