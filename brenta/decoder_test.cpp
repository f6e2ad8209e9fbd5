/*
 * Tests decoder construction end to end: the memory check and its error fields, the methods
 * add_decoder refuses, and decoding through chains of real decoders. liblzma encoders, through the
 * testing helpers, produce the inputs, so each filter and the LZMA and LZMA2 decoders are checked
 * against that library's output. Chains run over an in-memory source wrapped in a pack-stream
 * view, the input that lets LZMA2 go multi-threaded. They are read back with seed-dependent read
 * sizes, so buffer boundaries fall in different places.
 */
#include "brenta/decoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "brenta/test_support.hpp"

namespace brenta {
namespace {

using testing::as_bytes;

// method_id_size records how many leading bytes of method_id form the id; the properties move in
// unchanged.
Coder make_coder(std::vector<uint8_t> id, std::vector<uint8_t> properties = {}) {
  Coder coder;
  coder.method_id_size = id.size();
  std::copy(id.begin(), id.end(), coder.method_id.begin());
  coder.properties = std::move(properties);
  return coder;
}

Block block_of(std::vector<Coder> coders) {
  Block block;
  block.coders = std::move(coders);
  return block;
}

// Five LZMA property bytes: 0x5D, then the dictionary size little-endian, the layout
// get_lzma_dic_size reads.
std::vector<uint8_t> lzma_props(uint32_t dict_size) {
  return {0x5D, static_cast<uint8_t>(dict_size), static_cast<uint8_t>(dict_size >> 8),
          static_cast<uint8_t>(dict_size >> 16), static_cast<uint8_t>(dict_size >> 24)};
}

// Reads to the end in chunks of varying size (fixed 128 KiB when seed is 0).
IoResult<std::string> read_all(Reader& reader, uint32_t seed = 0) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> buffer(1 << 17);
  std::string out;
  for (;;) {
    // Seed 0 reads 131072 bytes each time; an odd seed reads 1 to 100 bytes and an even one 1 to
    // 131072, so seed 3 makes many small reads that each take part of what the decoder has ready.
    const size_t want = seed ? 1 + rng() % (seed % 2 ? 100 : buffer.size()) : buffer.size();
    const size_t n = BRENTA_TRY(reader.read({buffer.data(), want}));
    // Stops at the first 0, the end of stream; an error is returned in place of the bytes.
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// Binary-looking data: random bytes with runs of the branch opcodes each
// filter converts, so every filter has work to do.
std::string code_like(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out = testing::random_bytes(size, seed);
  // Each pattern starts 4 to 27 bytes after the last, and i + 8 < size keeps every write, up to i
  // + 4, inside the string.
  for (size_t i = 0; i + 8 < size; i += 4 + rng() % 24) {
    switch (rng() % 6) {
      case 0:
        out[i] = '\xE8', out[i + 4] = (rng() % 2) ? '\x00' : '\xFF';
        break;  // x86 call
      case 1:
        out[i + 3] = '\xEB';
        break;  // ARM BL
      case 2:
        // Top byte 0x94–0x97 shifted right 26 bits is 0x25, the BL value arm64_decode tests.
        out[i + 3] = static_cast<char>(0x94 | (rng() % 4));
        break;  // ARM64 BL
      case 3:
        // 0x48 passes the PowerPC first-byte check, and OR 1 sets the low bit the last-byte check
        // tests.
        out[i] = '\x48', out[i + 3] = static_cast<char>(out[i + 3] | 1);
        break;  // PowerPC
      case 4:
        // 0x40 with byte 1's top two bits cleared is the first SPARC form sparc_decode accepts.
        out[i] = '\x40', out[i + 1] = static_cast<char>(out[i + 1] & 0x3F);
        break;  // SPARC
      default:
        // High bytes 0xF0 and 0xF8 pass both halfword checks in arm_thumb_decode.
        out[i + 1] = '\xF0', out[i + 3] = '\xF8';
        break;  // Thumb
    }
  }
  return out;
}

// source is declared first, so it is destroyed last, after the decoder that reads from it.
struct Chain {
  std::unique_ptr<MemorySource> source;
  Decoder decoder;
};

// Decoders for `coders` (in decoding order) over `packed`, the first one
// reading a pack-stream view of it.
Result<Chain> decode_chain(std::vector<uint8_t> packed, const std::vector<Coder>& coders,
                           uint64_t output_size, size_t threads = 1,
                           uint64_t limit_kib = kMaxMemoryLimitKib) {
  Chain chain;
  const uint64_t size = packed.size();
  chain.source = std::make_unique<MemorySource>(std::move(packed));
  // The view spans the whole packed buffer, so an LZMA2 coder first in the list sees it untouched
  // and may go multi-threaded.
  chain.decoder = std::make_unique<SharedBoundedReader>(*chain.source, 0, size);
  for (const Coder& coder : coders) {
    chain.decoder =
        BRENTA_TRY(add_decoder(std::move(chain.decoder), output_size, coder, {}, limit_kib, threads));
  }
  return chain;
}

// Each case builds a block and checks success, or the error kind, its text, and for MaxMemLimited
// both the limit and the running sum at refusal.
TEST(ValidateBlockMemory, EstimatesEachCoderAgainstTheLimit) {
  const Coder copy = make_coder({0x00});
  const Coder delta = make_coder({0x03}, {3});
  struct Case {
    const char* what;
    std::vector<Coder> coders;
    uint64_t limit;
    std::optional<ErrorKind> kind;
    std::string text;
    uint64_t actual = 0;
  };
  // Expected sums follow the estimates: Delta 1024, LZMA2 p=0 108 plus an x86 filter 1024 = 1132,
  // LZMA 128 MiB 131072 + 64 = 131136, and BCJ2 4096. Nine COPY coders fail on count alone, though
  // each costs 0.
  for (const auto& c : std::initializer_list<Case>{
           {"no coder", {}, 1, std::nullopt, ""},
           {"eight coders", std::vector<Coder>(8, copy), 1, std::nullopt, ""},
           {"nine coders", std::vector<Coder>(9, copy), 1, ErrorKind::Other,
            "Too many coders for launcher budget"},
           {"copy under a 1 KiB limit", {copy}, 1, std::nullopt, ""},
           {"delta under a 1 KiB limit", {delta}, 1, ErrorKind::MaxMemLimited, "", 1024},
           {"lzma2 p=40",
            {make_coder({0x21}, {40})},
            kMaxMemoryLimitKib,
            ErrorKind::MaxMemLimited,
            "",
            4194407},
           {"lzma2 p=41",
            {make_coder({0x21}, {41})},
            kMaxMemoryLimitKib,
            ErrorKind::Other,
            "Dictionary larger than 4GiB maximum size"},
           {"lzma2 p=64",
            {make_coder({0x21}, {64})},
            kMaxMemoryLimitKib,
            ErrorKind::Other,
            "Unsupported LZMA2 property bits"},
           {"lzma2 without properties",
            {make_coder({0x21})},
            kMaxMemoryLimitKib,
            ErrorKind::Other,
            "LZMA2 properties too short"},
           {"lzma2 p=0 and a filter",
            {make_coder({0x21}, {0}), make_coder({0x03, 0x03, 0x01, 0x03})},
            1131,
            ErrorKind::MaxMemLimited,
            "",
            1132},
           {"lzma 64 MiB", {make_coder({0x03, 0x01, 0x01}, lzma_props(64 << 20))}, 131072, std::nullopt, ""},
           {"lzma 128 MiB",
            {make_coder({0x03, 0x01, 0x01}, lzma_props(128 << 20))},
            131072,
            ErrorKind::MaxMemLimited,
            "",
            131136},
           {"lzma short properties",
            {make_coder({0x03, 0x01, 0x01}, {0x5D, 0, 0, 1})},
            131072,
            ErrorKind::Other,
            "LZMA properties too short"},
           {"bcj2", {make_coder({0x03, 0x03, 0x01, 0x1B})}, 4095, ErrorKind::MaxMemLimited, "", 4096},
           {"aes",
            {make_coder({0x06, 0xF1, 0x07, 0x01})},
            131072,
            ErrorKind::UnsupportedCompressionMethod,
            "[6, 241, 7, 1]"},
           {"ppmd",
            {make_coder({0x03, 0x04, 0x01}, {6, 0, 0, 0, 1})},
            131072,
            ErrorKind::UnsupportedCompressionMethod,
            "[3, 4, 1]"},
       }) {
    SCOPED_TRACE(c.what);
    const auto result = validate_block_memory(block_of(c.coders), c.limit);
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.kind) << result.error();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text);
    }
    // max_kb is the limit passed in, and actaul_kb is the sum that crossed it.
    if (*c.kind == ErrorKind::MaxMemLimited) {
      EXPECT_EQ(result.error().max_kb(), c.limit);
      EXPECT_EQ(result.error().actaul_kb(), c.actual);
    }
  }
}

// Known but unbuilt methods are reported by name, and the unknown id {0x7F, 0x01} by its bytes;
// the empty input is never read because the refusal comes first.
TEST(AddDecoder, RefusesMethodsItDoesNotBuild) {
  struct Case {
    std::vector<uint8_t> id;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Case>{{{0x03, 0x04, 0x01}, "PPMD"},
                                                   {{0x04, 0x01, 0x08}, "DEFLATE"},
                                                   {{0x06, 0xF1, 0x07, 0x01}, "AES256_SHA256"},
                                                   {{0x03, 0x03, 0x01, 0x1B}, "BCJ2"},
                                                   {{0x7F, 0x01}, "[127, 1]"}}) {
    SCOPED_TRACE(c.text);
    auto result = add_decoder(std::make_unique<EmptyReader>(), 0, make_coder(c.id), {}, 131072, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::UnsupportedCompressionMethod);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// LZMA compares a 2 MiB dictionary with 1024 KiB and reports 2048. LZMA2 property 18 is also 2
// MiB, but its figure includes the 104 KiB overhead.
TEST(AddDecoder, RefusesDictionariesOverTheLimit) {
  auto lzma = add_decoder(std::make_unique<EmptyReader>(), 0,
                          make_coder({0x03, 0x01, 0x01}, lzma_props(2 << 20)), {}, 1024, 1);
  ASSERT_FALSE(lzma.has_value());
  EXPECT_EQ(lzma.error().kind(), ErrorKind::MaxMemLimited);
  EXPECT_EQ(lzma.error().actaul_kb(), 2048u);
  auto lzma2 = add_decoder(std::make_unique<EmptyReader>(), 0, make_coder({0x21}, {18}), {}, 1024, 1);
  ASSERT_FALSE(lzma2.has_value());
  EXPECT_EQ(lzma2.error().actaul_kb(), 2048u + 104);
}

struct FilterCase {
  const char* name;
  lzma_vli liblzma_filter;
  std::vector<uint8_t> id;
};

// Each branch filter with its liblzma filter id and its 7z method id.
const std::vector<FilterCase>& branch_filters() {
  static const std::vector<FilterCase> cases = {
      {"x86", LZMA_FILTER_X86, {0x03, 0x03, 0x01, 0x03}},
      {"PowerPC", LZMA_FILTER_POWERPC, {0x03, 0x03, 0x02, 0x05}},
      {"IA-64", LZMA_FILTER_IA64, {0x03, 0x03, 0x04, 0x01}},
      {"ARM", LZMA_FILTER_ARM, {0x03, 0x03, 0x05, 0x01}},
      {"ARM Thumb", LZMA_FILTER_ARMTHUMB, {0x03, 0x03, 0x07, 0x01}},
      {"SPARC", LZMA_FILTER_SPARC, {0x03, 0x03, 0x08, 0x05}},
      {"ARM64", LZMA_FILTER_ARM64, {0x0A}},
  };
  return cases;
}

// liblzma's encoders are the oracle: what they filter and pack, the filters
// here must restore, whether they follow LZMA2 or COPY, whatever the read
// sizes.
TEST(BranchFilters, RestoreWhatLiblzmaEncoded) {
  // 600 KiB + 13 bytes spans many 64 KiB filter buffers and leaves an uneven tail.
  const std::string data = code_like(600 * 1024 + 13, 7);
  const Coder lzma2 = make_coder({0x21}, {16});
  for (const auto& filter : branch_filters()) {
    SCOPED_TRACE(filter.name);
    // lzma2_encode applies the liblzma filter before packing, so LZMA2 alone yields the filtered
    // bytes.
    const auto packed = testing::lzma2_encode(as_bytes(data), 1 << 20, 1, filter.liblzma_filter, nullptr);

    auto filtered_only = decode_chain(packed, {lzma2}, data.size());
    ASSERT_TRUE(filtered_only.has_value());
    const std::string filtered = read_all(*filtered_only->decoder).value();
    ASSERT_EQ(filtered.size(), data.size());
    EXPECT_NE(filtered, data) << "the data gave the filter nothing to convert";

    // Seeds 0, 1 and 2 read in full, tiny and random sizes.
    for (uint32_t seed : {0u, 1u, 2u}) {
      auto after_lzma2 = decode_chain(packed, {lzma2, make_coder(filter.id)}, data.size());
      ASSERT_TRUE(after_lzma2.has_value());
      EXPECT_EQ(read_all(*after_lzma2->decoder, seed).value(), data) << "seed " << seed;
    }
    // COPY over the already filtered bytes feeds the filter a plain view, read 1 to 100 bytes at a
    // time (seed 3).
    auto after_copy = decode_chain(std::vector<uint8_t>(filtered.begin(), filtered.end()),
                                   {make_coder({0x00}), make_coder(filter.id)}, data.size());
    ASSERT_TRUE(after_copy.has_value());
    EXPECT_EQ(read_all(*after_copy->decoder, 3).value(), data);
  }
}

TEST(DeltaFilter, RestoresWhatLiblzmaEncoded) {
  const std::string data = testing::text_bytes(200 * 1024 + 5, 3);
  // Covers both ends of the one-byte property, which holds the distance minus one.
  for (uint32_t distance : {1u, 2u, 4u, 7u, 256u}) {
    SCOPED_TRACE(distance);
    lzma_options_delta options{};
    options.type = LZMA_DELTA_TYPE_BYTE;
    options.dist = distance;
    const auto packed = testing::lzma2_encode(as_bytes(data), 1 << 20, 1, LZMA_FILTER_DELTA, &options);
    const Coder delta = make_coder({0x03}, {static_cast<uint8_t>(distance - 1)});
    auto chain = decode_chain(packed, {make_coder({0x21}, {16}), delta}, data.size());
    ASSERT_TRUE(chain.has_value());
    // The distance is the read seed, so odd distances read in pieces of 1 to 100 bytes.
    EXPECT_EQ(read_all(*chain->decoder, distance).value(), data);
  }
}

TEST(Lzma, EndsAtTheOutputSize) {
  const std::string data = testing::text_bytes(300000, 5);
  const auto [packed, props] = testing::lzma_encode(as_bytes(data), 1 << 16);
  const Coder lzma = make_coder({0x03, 0x01, 0x01}, props);
  // An output size of 0 must yield nothing, and the full size the whole text.
  for (uint64_t size : {uint64_t{data.size()}, uint64_t{0}}) {
    SCOPED_TRACE(size);
    auto chain = decode_chain(packed, {lzma}, size);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(read_all(*chain->decoder, 9).value(), data.substr(0, size));
  }
  // A stream that goes on past the stated size is corrupt.
  auto chain = decode_chain(packed, {lzma}, 1000);
  ASSERT_TRUE(chain.has_value());
  EXPECT_FALSE(read_all(*chain->decoder).has_value());
}

TEST(Lzma2, CorruptOrTruncatedDataIsAReadError) {
  const std::string data = testing::text_bytes(400000, 6);
  auto packed = testing::lzma2_encode(as_bytes(data));
  const Coder lzma2 = make_coder({0x21}, {16});
  for (size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // Half the stream runs out of input before the stated size, which must be an error with one
    // thread or four.
    auto truncated = packed;
    truncated.resize(packed.size() / 2);
    auto chain = decode_chain(truncated, {lzma2}, data.size(), threads);
    ASSERT_TRUE(chain.has_value());
    const auto result = read_all(*chain->decoder);
    ASSERT_FALSE(result.has_value());

    auto corrupt = packed;
    corrupt[0] = 0x05;  // not a chunk control byte
    chain = decode_chain(corrupt, {lzma2}, data.size(), threads);
    ASSERT_TRUE(chain.has_value());
    EXPECT_FALSE(read_all(*chain->decoder).has_value());
  }
}

// The same bytes, in order, whatever the thread count and read sizes, for a
// stream of independent segments; a fault in one segment surfaces after every
// byte before it.
TEST(Lzma2MultiThreaded, DeliversTheSegmentsInOrder) {
  std::string data;
  // Twelve parts: random bytes when i is 0, 3, 6 or 9, and text otherwise, so the segments
  // compress unevenly.
  for (uint32_t i = 0; i < 12; ++i)
    data += i % 3 ? testing::text_bytes(300000 + i, i) : testing::random_bytes(250000, i);
  const auto packed = testing::lzma2_encode_segments(as_bytes(data), 512 * 1024);
  const Coder lzma2 = make_coder({0x21}, {16});
  for (size_t threads : {1u, 2u, 3u, 8u}) {
    // Seed 0 reads 128 KiB at a time, 11 reads 1 to 100 bytes, and 12 reads random sizes up to 128
    // KiB.
    for (uint32_t seed : {0u, 11u, 12u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, seed " << seed);
      auto chain = decode_chain(packed, {lzma2}, data.size(), threads);
      ASSERT_TRUE(chain.has_value());
      const auto out = read_all(*chain->decoder, seed);
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_TRUE(*out == data);
    }
    SCOPED_TRACE(threads);
    // Dropped while its workers are busy.
    auto abandoned = decode_chain(packed, {lzma2}, data.size(), threads);
    ASSERT_TRUE(abandoned.has_value());
    std::vector<uint8_t> first(1000);
    // One partial read starts decoding before the decoder is destroyed; the test requires that
    // reset returns.
    EXPECT_EQ(abandoned->decoder->read(first).value(), 1000u);
    abandoned->decoder.reset();

    // An output size of 1234567 stops partway through the data, and the bytes must be exactly that
    // prefix.
    auto prefix = decode_chain(packed, {lzma2}, 1234567, threads);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_TRUE(read_all(*prefix->decoder).value() == data.substr(0, 1234567));
  }
}

TEST(Lzma2MultiThreaded, AFaultInOneSegmentComesAfterTheBytesBeforeIt) {
  const std::string data = testing::text_bytes(8 << 20, 21);
  auto packed = testing::lzma2_encode_segments(as_bytes(data), 1 << 20);
  // Damage the middle of the stream: segments before it decode, the damaged
  // one fails, and nothing after it is delivered.
  for (size_t i = packed.size() / 2; i < packed.size() / 2 + 64; ++i) packed[i] ^= 0x5A;
  const Coder lzma2 = make_coder({0x21}, {16});
  std::string single;
  for (size_t threads : {1u, 4u}) {
    auto chain = decode_chain(packed, {lzma2}, data.size(), threads);
    ASSERT_TRUE(chain.has_value());
    std::string out;
    std::vector<uint8_t> buffer(65536);
    IoResult<size_t> n;
    // Reads until an error or an end of stream; the assertion after the loop requires that it
    // ended on an error.
    while ((n = chain->decoder->read(buffer)) && *n > 0)
      out.append(reinterpret_cast<char*>(buffer.data()), *n);
    ASSERT_FALSE(n.has_value()) << threads;
    // Damaged LZMA data may decode to garbage for a while before the
    // decoder notices; the segments before the damage are exact.
    ASSERT_GE(out.size(), 3u << 20);
    EXPECT_TRUE(data.compare(0, 3u << 20, out, 0, 3u << 20) == 0);
    EXPECT_FALSE(chain->decoder->read(buffer).has_value()) << "the failure is sticky";
  }
}

TEST(Lzma2MultiThreaded, DecodesASegmentLargerThanTheMemoryFigure) {
  // Under a 2 MiB limit a segment of 40 MiB never fits the decoder's memory
  // whole: it is decoded in slabs handed on as they are read, and the segments
  // after it decode as before.
  std::string data = testing::text_bytes(300000, 1);
  data += std::string(40 << 20, 'z');
  data += testing::text_bytes(300000, 2);
  std::vector<uint8_t> packed;
  for (auto part :
       {data.substr(0, 300000), data.substr(300000, 40 << 20), data.substr(300000 + (40 << 20))}) {
    // Each part is encoded as its own LZMA2 stream. Dropping each stream's last byte, its end
    // marker, lets the three run on as one stream, and the single 0 appended afterwards ends it.
    auto segment = testing::lzma2_encode(as_bytes(part));
    segment.pop_back();
    packed.insert(packed.end(), segment.begin(), segment.end());
  }
  packed.push_back(0);
  // A 2048 KiB limit gives a threaded figure of 8 MiB, well below the 40 MiB middle segment, with
  // 4 threads requested.
  auto chain = decode_chain(packed, {make_coder({0x21}, {16})}, data.size(), 4, 2048);
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(read_all(*chain->decoder).value() == data);
}

}  // namespace
}  // namespace brenta
