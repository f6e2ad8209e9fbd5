/*
 * Checks the 7z reader from its smallest parts up: variable-length numbers, bit vectors, UTF-16
 * name lists, the bounded, shared and CRC-checking readers, then read_header on hand-built
 * headers, and finally whole archives opened from memory. Header bytes are written by hand or with
 * the Bytes builder, and joined with cat. The parse helper skips the leading 0x01 and passes the
 * bytes after it as the input limit, so each expected error text can be matched exactly. Opening
 * cases build the 32-byte signature header themselves, or with testing::assemble, to reach each
 * refusal.
 */
#include "brenta/reader.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "brenta/archive.hpp"
#include "brenta/test_support.hpp"

namespace brenta {
namespace {

using testing::Bytes;

// Turns a braced byte list into a vector, so literal headers can be named, sized and handed to a
// ByteCursor.
std::vector<uint8_t> v(std::initializer_list<uint8_t> bytes) {
  return bytes;
}

TEST(ReadVariableU64, ReadsEveryLength) {
  // Values sit on both sides of each length boundary. For example, 0x7F fits in one byte but 0x80
  // needs two, and 0xFFFFFFFFFFFFFF is the largest eight-byte value while 1 << 56 already takes
  // nine. Each value is written by Bytes::num, read back, and must consume exactly the bytes
  // written.
  for (uint64_t value :
       {uint64_t{0}, uint64_t{0x7F}, uint64_t{0x80}, uint64_t{0x3FFF}, uint64_t{0x4000}, uint64_t{0x1FFFFF},
        uint64_t{0x12345678}, uint64_t{0xFFFFFFFFFFFFFF}, uint64_t{0x100000000000000}, ~uint64_t{0}}) {
    SCOPED_TRACE(value);
    Bytes b;
    b.num(value);
    ByteCursor cursor(b.v);
    EXPECT_EQ(read_variable_u64(cursor).value(), value);
    EXPECT_EQ(cursor.position(), b.v.size());
  }
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
  };
  // Hand-encoded cases. The leading 1-bits of the first byte count the extra little-endian bytes,
  // and its remaining low bits form the top of the value. So 0x81 0x02 has one extra byte 0x02
  // plus 0x01 << 8, giving 0x102. 0xC0 has two extra bytes and no spare bits, giving 0x1234. 0xFF
  // takes all eight following bytes.
  for (const auto& c : std::initializer_list<Case>{{{0x81, 0x02}, 0x102},
                                                   {{0xC0, 0x34, 0x12}, 0x1234},
                                                   {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201}}) {
    ByteCursor cursor(c.bytes);
    EXPECT_EQ(read_variable_u64(cursor).value(), c.value);
  }
  // 0xC0 promises two more bytes but only one follows, so the read must fail as an unexpected end
  // of input rather than return a partial value.
  const auto truncated = v({0xC0, 0x34});
  ByteCursor cursor(truncated);
  const auto result = read_variable_u64(cursor);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoError::Kind::unexpected_eof);
  EXPECT_EQ(result.error().text(), "failed to fill whole buffer");
}

TEST(ReadBits, TakesTheMostSignificantBitFirst) {
  // 0xA0 is 1010 0000, so bits 0 and 2 are set, and 0x80 sets bit 8. Nine bits span two bytes, so
  // the cursor ends at 2. bit_len is the requested width, while len here equals the three set
  // bits.
  const auto bytes = v({0xA0, 0x80, 0x00, 0xFF});
  ByteCursor cursor(bytes);
  const BitSet bits = read_bits(cursor, 9).value();
  EXPECT_EQ(bits.bit_len(), 9u);
  EXPECT_EQ(bits.len(), 3u);
  EXPECT_TRUE(bits[0]);
  EXPECT_FALSE(bits[1]);
  EXPECT_TRUE(bits[2]);
  EXPECT_TRUE(bits[8]);
  EXPECT_EQ(cursor.position(), 2u);

  // A nonzero leading byte means every bit is set with no list following, so one byte stands for
  // all 70. A leading 0x00 means an explicit list follows: 0xA0 again sets bits 0 and 2, so two
  // bits are set.
  const auto all = v({0x01});
  ByteCursor all_cursor(all);
  EXPECT_EQ(read_all_or_bits(all_cursor, 70).value().len(), 70u);
  const auto listed_bytes = v({0x00, 0xA0});
  ByteCursor listed(listed_bytes);
  const BitSet listed_bits = read_all_or_bits(listed, 3).value();
  EXPECT_EQ(listed_bits.len(), 2u);
  EXPECT_TRUE(listed_bits[2]);
}

TEST(NamesReader, YieldsNamesUntilTheLimit) {
  Bytes b;
  // Names are UTF-16LE, each ending in a zero unit. The limit is the whole buffer, so "d" is ended
  // by the limit rather than by a terminator. Once the limit is reached, next answers nullopt
  // instead of an error.
  b.name("a").name("bc").raw(v({'d', 0}));  // the last name without its terminator
  ByteCursor cursor(b.v);
  NamesReader names(cursor, b.v.size());
  EXPECT_EQ(names.next().value(), std::optional<std::string>("a"));
  EXPECT_EQ(names.next().value(), std::optional<std::string>("bc"));
  EXPECT_EQ(names.next().value(), std::optional<std::string>("d"));
  EXPECT_EQ(names.next().value(), std::nullopt);

  // 0xD83D followed by 0xDE00 is a surrogate pair that must join into one four-byte UTF-8
  // sequence. 0x00E9 becomes two UTF-8 bytes, and the final zero unit ends the name.
  const auto pair = v({0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00, 0, 0});  // U+1F600 then é
  ByteCursor pair_cursor(pair);
  EXPECT_EQ(NamesReader(pair_cursor, pair.size()).next().value(),
            std::optional<std::string>("\xF0\x9F\x98\x80\xC3\xA9"));

  // A high surrogate 0xD800 followed by 0x0041 instead of a low surrogate must be refused, not
  // passed through or replaced.
  const auto lone = v({0x00, 0xD8, 0x41, 0x00, 0, 0});
  ByteCursor lone_cursor(lone);
  const auto result = NamesReader(lone_cursor, lone.size()).next();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "invalid utf-16: lone surrogate found");
}

TEST(Readers, BoundAndCheckWhatTheyPassOn) {
  const std::string data = testing::random_bytes(1000, 1);
  MemorySource source(testing::as_bytes(data));
  BoundedReader bounded(source, 10);
  std::vector<uint8_t> buffer(64);
  // The 64-byte buffer asks for more, but the bound of 10 caps the total. The next read answers 0
  // as end of input.
  EXPECT_EQ(bounded.read(buffer).value(), 10u);
  EXPECT_EQ(bounded.read(buffer).value(), 0u);

  // Two views of one file keep their own positions.
  SharedBoundedReader first(source, 0, 4);
  // Both views read from one MemorySource. The interleaved reads below show that each keeps its
  // own position: first still continues at byte 3 after second has read from 500.
  SharedBoundedReader second(source, 500, 1000);
  std::vector<uint8_t> a(3), b(3);
  ASSERT_EQ(first.read(a).value(), 3u);
  ASSERT_EQ(second.read(b).value(), 3u);
  ASSERT_EQ(first.read(a).value(), 1u);
  EXPECT_EQ(a[0], static_cast<uint8_t>(data[3]));
  EXPECT_EQ(b[0], static_cast<uint8_t>(data[500]));

  for (bool intact : {true, false}) {
    SCOPED_TRACE(intact);
    MemorySource again(testing::as_bytes(data));
    // Flipping the low bit of the expected CRC is enough to force a mismatch, while the data
    // itself stays identical.
    const uint32_t crc = crc32(testing::as_bytes(data)) ^ (intact ? 0 : 1);
    Crc32VerifyingReader checked(again, crc, data.size());
    std::vector<uint8_t> chunk(600);
    // The first 600 bytes come back unchecked. The verdict comes only on the read that reaches the
    // declared 1000 bytes. That read returns 400 when the CRC matches, or else fails with an error
    // whose inner error is ChecksumVerificationFailed.
    EXPECT_EQ(checked.read(chunk).value(), 600u);
    const auto last = checked.read(chunk);
    if (intact) {
      EXPECT_EQ(last.value(), 400u);
      EXPECT_EQ(checked.read(chunk).value(), 0u);
    } else {
      ASSERT_FALSE(last.has_value());
      ASSERT_NE(last.error().inner_error(), nullptr);
      EXPECT_EQ(last.error().inner_error()->kind(), ErrorKind::ChecksumVerificationFailed);
    }
  }
  // An inner reader that ends early ends the checking reader without a verdict.
  MemorySource short_source(testing::as_bytes(data));
  // The source holds 1000 bytes but 5000 are declared. The reader returns what exists, then 0, and
  // raises no checksum error even though the expected CRC of 0 would not match.
  Crc32VerifyingReader longer(short_source, 0, 5000);
  std::vector<uint8_t> all(5000);
  EXPECT_EQ(longer.read(all).value(), 1000u);
  EXPECT_EQ(longer.read(all).value(), 0u);
}

// Parses a plain header (starting with its 0x01) padded with zeros.
Result<Archive> parse(const std::vector<uint8_t>& header, size_t padding = 0) {
  std::vector<uint8_t> bytes = header;
  // Zero padding adds available input without changing the records that are parsed. Many refusals
  // compare a count against exactly this size.
  bytes.resize(bytes.size() + padding, 0);
  Archive archive;
  ByteCursor cursor(bytes);
  // read_header starts after the header id byte, so its limit excludes that byte. This is the
  // value that "{A}" stands for in the refusal cases.
  BRENTA_TRY(cursor.skip(1));
  BRENTA_TRY(read_header(cursor, archive, bytes.size() - 1));
  return archive;
}

// One COPY block of 3 bytes, one file "a".
const std::vector<uint8_t> kStreams = {0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00, 0x07, 0x0B, 0x01,
                                       0x00, 0x01, 0x01, 0x00, 0x0C, 0x03, 0x00, 0x08, 0x00, 0x00};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReadHeader, ParsesAPlainHeader) {
  // After the streams come the files info (0x05) with one file and its names (0x11: external flag
  // 0, then "a" and its terminator). Next is 0x14, sized 0x0A, with an all-defined flag, an
  // external flag and eight little-endian time bytes. Last is 0x15 with a not-all-defined flag,
  // the bit list 0x80, an external flag and 0x11223344. Two zero bytes end the files info and the
  // header.
  const auto header = cat({{0x01},
                           kStreams,
                           {0x05, 0x01, 0x11, 0x05, 0x00, 'a', 0, 0, 0, 0x14, 0x0A, 0x01, 0x00},
                           {8, 7, 6, 5, 4, 3, 2, 1},
                           {0x15, 0x07, 0x00, 0x80, 0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00}});
  const Archive archive = parse(header).value();
  ASSERT_EQ(archive.files.size(), 1u);
  const ArchiveEntry& entry = archive.files[0];
  EXPECT_EQ(entry.name, "a");
  EXPECT_TRUE(entry.has_stream);
  EXPECT_EQ(entry.size, 3u);
  EXPECT_EQ(entry.compressed_size, 3u);
  EXPECT_TRUE(entry.has_last_modified_date);
  EXPECT_EQ(entry.last_modified_date, 0x0102030405060708u);
  EXPECT_FALSE(entry.has_creation_date);
  EXPECT_TRUE(entry.has_windows_attributes);
  EXPECT_EQ(entry.windows_attributes, 0x11223344u);
  ASSERT_EQ(archive.blocks.size(), 1u);
  EXPECT_EQ(archive.blocks[0].num_unpack_sub_streams, 1u);
  // The single streamed file is mapped to block 0 through the stream map built after the files are
  // read.
  EXPECT_EQ(archive.stream_map.file_block_index[0], std::optional<size_t>(0));
}

TEST(ReadHeader, RefusesWhatItCannotBoundOrUnderstand) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    size_t padding;
    ErrorKind kind;
    std::string text;  // "{A}" stands for the available input
    // The offending byte reported by terminator errors. It stays 0 for the other kinds.
    uint8_t id = 0;
  };
  const std::vector<uint8_t> files_a = {0x05, 0x01, 0x11, 0x05, 0x00, 'a', 0, 0, 0, 0x00};
  // Each case stops at one check. "pack streams" claims 100 streams with six bytes left. "blocks
  // over 20000" has 30006 bytes available yet the text names 20000, so the block bound is capped
  // there. The coder bound likewise reads 8 despite 106 bytes. "bind pairs": a complex coder
  // (flags 0x11) with one input and five outputs sees a pair naming stream 5. "names of even
  // size": a 4-byte names property cannot hold an external byte plus whole UTF-16 units.
  const std::vector<Case> cases = {
      {"pack streams",
       {0x01, 0x04, 0x06, 0x00, 0x64, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "num pack streams (100) exceeds the available input ({A} bytes)"},
      {"blocks over A",
       {0x01, 0x04, 0x07, 0x0B, 0x32, 0x00},
       0,
       ErrorKind::Other,
       "num blocks (50) exceeds the available input ({A} bytes)"},
      {"blocks over 20000", cat({{0x01, 0x04, 0x07, 0x0B}, Bytes().num(20001).v}), 30000, ErrorKind::Other,
       "num blocks (20001) exceeds the available input (20000 bytes)"},
      {"coders",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x09},
       100,
       ErrorKind::Other,
       "num coders (9) exceeds the available input (8 bytes)"},
      {"properties", cat({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21}, Bytes().num(500).v}), 0,
       ErrorKind::Other, "properties size (500) exceeds the available input ({A} bytes)"},
      {"stream counts",
       cat({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00}, Bytes().num(1000).v, {0x01}}), 0,
       ErrorKind::Other, "coder stream counts exceed available input"},
      {"alternative methods",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x81, 0x00},
       0,
       ErrorKind::Other,
       "Alternative methods are unsupported, please report. The reference implementation doesn't support "
       "them "
       "either."},
      {"no output",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x00},
       0,
       ErrorKind::Other,
       "Total output streams can't be 0"},
      {"bind pair range",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00},
       0,
       ErrorKind::Other,
       "bind pair references an out-of-range stream"},
      {"bind pair output range",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x05},
       0,
       ErrorKind::Other,
       "bind pair references an out-of-range stream"},
      {"more bind pairs than inputs",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x02},
       0,
       ErrorKind::Other,
       "Total input streams can't be less than the number of bind pairs"},
      {"external blocks", {0x01, 0x04, 0x07, 0x0B, 0x01, 0x01}, 0, ErrorKind::ExternalUnsupported, ""},
      {"no folder", {0x01, 0x04, 0x07, 0x0C}, 0, ErrorKind::Other, "Expected kFolder, got 12"},
      {"no unpack sizes",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "Expected kCodersUnpackSize, got 0"},
      {"unpack info end",
       {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x03, 0x05},
       0,
       ErrorKind::BadTerminatedUnpackInfo,
       ""},
      {"pack info end",
       {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x0B},
       0,
       ErrorKind::BadTerminatedPackInfo,
       "",
       0x0B},
      {"streams info end",
       {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00, 0x05},
       0,
       ErrorKind::BadTerminatedStreamsInfo,
       "",
       0x05},
      {"sub-streams end",
       cat({{0x01}, std::vector<uint8_t>(kStreams.begin(), kStreams.end() - 3), {0x08, 0x07}}), 0,
       ErrorKind::BadTerminatedSubStreamsInfo, ""},
      {"header end", {0x01, 0x07}, 0, ErrorKind::BadTerminatedHeader, "", 0x07},
      {"additional streams", {0x01, 0x03}, 0, ErrorKind::Other, "Additional streams unsupported"},
      {"archive property", cat({{0x01, 0x02, 0x01}, Bytes().num(1000).v}), 0, ErrorKind::Other,
       "propertySize (1000) exceeds the available input ({A} bytes)"},
      {"sub-stream count",
       cat({{0x01},
            std::vector<uint8_t>(kStreams.begin(), kStreams.end() - 3),
            {0x08, 0x0D},
            Bytes().num(500).v}),
       0, ErrorKind::Other, "numStreams (500) exceeds the available input ({A} bytes)"},
      {"sub-stream total",
       {0x01, 0x04, 0x07, 0x0B, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01,
        0x01, 0x00, 0x0C, 0x03, 0x03, 0x00, 0x08, 0x0D, 0x0A, 0x0A},
       0,
       ErrorKind::Other,
       "total unpack streams exceeds available input"},
      {"sub-stream sizes",
       cat({{0x01},
            std::vector<uint8_t>(kStreams.begin(), kStreams.end() - 3),
            {0x08, 0x0D, 0x02, 0x09, 0x05, 0x00, 0x00}}),
       0, ErrorKind::Other, "sum of unpack sizes of block exceeds total unpack size"},
      {"files", cat({{0x01, 0x05}, Bytes().num(20001).v}), 30000, ErrorKind::Other,
       "num files (20001) exceeds the available input (20000 bytes)"},
      {"names of even size",
       {0x01, 0x05, 0x01, 0x11, 0x04, 0x00, 'a', 0, 0},
       0,
       ErrorKind::Other,
       "file names length invalid"},
      {"no names",
       {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x11, 0x01, 0x00, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "Error parsing file names"},
      {"too many names",
       {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x11, 0x07, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0},
       0,
       ErrorKind::Other,
       "Error parsing file names"},
      {"names over A", cat({{0x01, 0x05, 0x00, 0x11}, Bytes().num(999).v, {0x00}}), 0, ErrorKind::Other,
       "file names length (999) exceeds the available input ({A} bytes)"},
      {"empty file first",
       {0x01, 0x05, 0x01, 0x0F, 0x01, 0x80, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "Header format error: kEmptyStream must appear before kEmptyFile"},
      {"anti first",
       {0x01, 0x05, 0x01, 0x10, 0x01, 0x80, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "Header format error: kEmptyStream must appear before kEmptyFile"},
      {"unknown property over A", cat({{0x01, 0x05, 0x00, 0x19}, Bytes().num(999).v}), 0, ErrorKind::Other,
       "files-info property size (999) exceeds the available input ({A} bytes)"},
      {"start position",
       {0x01, 0x05, 0x00, 0x18, 0x00},
       0,
       ErrorKind::Other,
       "kStartPos is unsupported, please report"},
      {"external times",
       {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x12, 0x03, 0x01, 0x01},
       0,
       ErrorKind::Other,
       "kCTime Unimplemented:external=1"},
      {"external attributes",
       {0x01, 0x05, 0x01, 0x0E, 0x01, 0x80, 0x15, 0x03, 0x01, 0x02},
       0,
       ErrorKind::Other,
       "kWinAttributes Unimplemented:external=2"},
      {"external names",
       {0x01, 0x05, 0x01, 0x11, 0x05, 0x01},
       0,
       ErrorKind::Other,
       "Not implemented:external != 0"},
      {"streams without sub-streams",
       {0x01, 0x05, 0x01, 0x00, 0x00},
       0,
       ErrorKind::Other,
       "Archive contains file with streams but no subStreamsInfo"},
      {"more streamed files than sub-streams",
       cat({{0x01}, kStreams, {0x05, 0x02, 0x11, 0x09, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0, 0x00, 0x00}}), 0,
       ErrorKind::Other, "Archive declares more streamed files than sub-streams"},
      {"truncated", {0x01, 0x04, 0x06}, 0, ErrorKind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = parse(c.header, c.padding);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    // The parse helper skipped one byte, so available input is the header plus padding minus one.
    // "{A}" in each text is replaced with that number.
    const std::string available = std::to_string(c.header.size() + c.padding - 1);
    EXPECT_EQ(result.error().text(), std::regex_replace(c.text, std::regex("\\{A\\}"), available));
    // Only terminator cases that set an id expect a nonzero byte. Every other error must report 0.
    EXPECT_EQ(result.error().id(), c.id);
  }
}

// Counts within the available input that the bytes after them cannot hold
// are refused before anything is allocated for them. Each record sits behind
// a skipped property of 200 bytes, so the count is well within the input.
TEST(ReadHeader, BelievesNoCountTheBytesLeftCannotHold) {
  // Places the record behind an archive-properties block whose 200-byte property 0x19 is skipped.
  // The input limit is therefore well above each count, and only the tail zeros remain after the
  // count to hold its items.
  auto late = [](std::vector<uint8_t> record, size_t tail) {
    auto header = cat({{0x01, 0x02, 0x19}, Bytes().num(200).v, std::vector<uint8_t>(200, 0), {0x00}, record});
    header.resize(header.size() + tail, 0);
    return header;
  };
  const std::vector<uint8_t> copy_block = {0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x03, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    std::string text;
  };
  // "bind pairs": one coder with one input and 0x64 outputs needs 99 pairs, more than 10 bytes can
  // hold. "unpack sizes": a coder with two outputs needs two sizes, but only one byte remains.
  // "sub-stream digests": 20 sub-streams leave 20 digests unknown, with only 10 bytes after.
  const std::vector<Case> cases = {
      {"pack sizes", late({0x04, 0x06, 0x00, 0x64, 0x09}, 10),
       "num pack streams (100) exceeds the header bytes left (10 bytes)"},
      {"pack digests", late({0x04, 0x06, 0x00, 0x64, 0x0A}, 10),
       "num pack stream digests (100) exceeds the header bytes left (10 bytes)"},
      {"blocks", late({0x04, 0x07, 0x0B, 0x64}, 10),
       "num blocks (100) exceeds the header bytes left (10 bytes)"},
      {"properties", late({0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x64}, 10),
       "properties size (100) exceeds the header bytes left (10 bytes)"},
      {"bind pairs", late({0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x64}, 10),
       "num bind pairs (99) exceeds the header bytes left (10 bytes)"},
      {"packed streams", late({0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x64, 0x01}, 10),
       "num packed streams (100) exceeds the header bytes left (10 bytes)"},
      {"unpack sizes",
       late({0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x02, 0x00, 0x01, 0x0C}, 1),
       "num unpack sizes (2) exceeds the header bytes left (1 bytes)"},
      {"sub-streams",
       late(cat({{0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00}, copy_block, {0x08, 0x0D, 0x64}}), 10),
       "total unpack streams (100) exceeds the header bytes left (10 bytes)"},
      {"sub-stream digests",
       late(cat({{0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00},
                 copy_block,
                 {0x08, 0x0D, 0x14, 0x09},
                 std::vector<uint8_t>(19, 0),
                 {0x0A}}),
            10),
       "num sub-stream digests (20) exceeds the header bytes left (10 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No padding, so the tail passed to late is the only input after each count.
    const auto result = parse(c.header);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Other) << result.error();
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(ReadHeader, SkipsUnknownPropertiesWithinTheInput) {
  // Two entries, both marked empty-stream by 0xC0. The empty-file bits 0x40 mark only the second,
  // so the first is a directory. Properties 0x16 (two bytes) and 0x19 (zero bytes) are unknown and
  // skipped by their sizes. The names "d" and "e" follow.
  const auto header = v({0x01, 0x05, 0x02, 0x0E, 0x01, 0xC0, 0x0F, 0x01, 0x40, 0x16, 0x02, 0xAA, 0xBB, 0x19,
                         0x00, 0x11, 0x09, 0x00, 'd',  0,    0,    0,    'e',  0,    0,    0,    0x00, 0x00});
  const Archive archive = parse(header).value();
  ASSERT_EQ(archive.files.size(), 2u);
  EXPECT_TRUE(archive.files[0].is_directory);
  EXPECT_FALSE(archive.files[1].is_directory);
  EXPECT_FALSE(archive.files[1].has_stream);
  EXPECT_EQ(archive.stream_map.file_block_index[1], std::nullopt);
}

// ---------------------------------------------------------------------------
// Opening

Result<ArchiveReader> open(std::vector<uint8_t> bytes) {
  return testing::open_bytes(std::move(bytes));
}

std::vector<uint8_t> sixteen_dirs_header() {
  Bytes h;
  // Sixteen entries, all empty-stream (0xFF 0xFF) with no empty-file property, so all are
  // directories. The names size 0x41 is 65: one external byte plus sixteen names of four bytes
  // each.
  h.u8({0x01, 0x05, 0x10, 0x0E, 0x02, 0xFF, 0xFF, 0x11, 0x41, 0x00});
  for (char c = 'a'; c < 'a' + 16; ++c) h.name(std::string(1, c));
  h.u8({0x00, 0x00});
  return h.v;
}

TEST(OpenArchive, ChecksTheSignatureHeader) {
  const auto good = testing::assemble({}, sixteen_dirs_header());
  EXPECT_EQ(open(good).value().archive().files.size(), 16u);

  auto bad_signature = good;
  // The sixth signature byte changed. The error must carry all six bytes as read.
  bad_signature[5] = 0x1D;
  auto result = open(bad_signature);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::BadSignature);
  EXPECT_EQ(result.error().signature(), (std::array<uint8_t, 6>{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1D}));

  auto major = good;
  // Byte 6 is the major version, and a nonzero value is refused. The minor version from byte 7 is
  // still reported as 4.
  major[6] = 1;
  result = open(major);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::UnsupportedVersion);
  EXPECT_EQ(result.error().major(), 1);
  EXPECT_EQ(result.error().minor(), 4);

  auto minor = good;
  // Any minor version is accepted.
  minor[7] = 0x63;
  EXPECT_TRUE(open(minor).has_value());

  auto start_header = good;
  // Byte 8 begins the start-header CRC, so flipping it must fail the check.
  start_header[8] ^= 0xFF;
  result = open(start_header);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::ChecksumVerificationFailed);

  auto zero_crc = good;
  // A zero CRC over a start header whose fields are not blank is still a mismatch. It does not set
  // off the end-header search done for blank start headers.
  std::fill(zero_crc.begin() + 8, zero_crc.begin() + 12, 0);
  result = open(zero_crc);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::ChecksumVerificationFailed);

  auto end_header = good;
  // Past the 32-byte signature header and the empty packed data, this flips a byte inside the end
  // header, so its own CRC check fails.
  end_header[32 + 12] ^= 1;
  result = open(end_header);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::NextHeaderCrcMismatch);

  // Two bytes cannot hold the signature header, so the failure is an I/O end-of-input.
  result = open({0x37, 0x7A});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

// An archive whose start header is blank: the end header is searched for
// from the end of the file backwards.
std::vector<uint8_t> blank_start(std::vector<uint8_t> body) {
  // Signature and version 0.4 followed by zeros up to 32 bytes: the start-header CRC, offset, size
  // and CRC are all blank.
  std::vector<uint8_t> out = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  out.resize(32, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(OpenArchive, SearchesForTheEndHeaderWhenTheStartHeaderIsBlank) {
  // A trailing candidate that parses into no entries is passed over.
  auto found = open(blank_start(cat({sixteen_dirs_header(), {0x01, 0x00}})));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->archive().files.size(), 16u);

  // The first candidate that fails to parse ends the search.
  auto failed = open(blank_start(cat({sixteen_dirs_header(), {0x01, 0x07}})));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::BadTerminatedHeader);

  // Neither an empty body nor three zero bytes offers a candidate header, so the search gives up
  // with its own message.
  for (const auto& body : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x00, 0x00, 0x00}}) {
    auto none = open(blank_start(body));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "Start header corrupt and unable to guess end header");
  }
}

std::vector<uint8_t> with_start_header(uint64_t offset, uint64_t size, std::vector<uint8_t> body) {
  // The CRC is taken over the clamped part of the body that offset and size select. The start
  // header then passes its check, and each case fails on its range rules instead.
  Bytes start;
  start.u64(offset).u64(size).u32(crc32(std::span(body).subspan(
      std::min<uint64_t>(offset, body.size()),
      std::min<uint64_t>(size, body.size() - std::min<uint64_t>(offset, body.size())))));
  Bytes out;
  // Signature and version (8 bytes), the CRC of the 20-byte start header, then the start header
  // itself, then the body.
  out.u8({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}).u32(crc32(start.v)).raw(start.v).raw(body);
  return out.v;
}

TEST(OpenArchive, BoundsTheEndHeader) {
  // A plain header of exactly 16 MiB: an archive property fills it.
  const uint64_t limit = 16 << 20;
  Bytes big;
  // Three bytes (header, archive properties, property type) plus a four-byte size of limit - 9
  // make 7. Seven plus the limit - 9 property bytes gives limit - 2, and the two end bytes bring
  // it to exactly 16 MiB, the largest size accepted.
  big.u8({0x01, 0x02, 0x01}).num(limit - 9).v.resize(limit - 2, 0);
  big.u8({0x00, 0x00});
  ASSERT_EQ(big.v.size(), limit);
  EXPECT_TRUE(open(testing::assemble({}, big.v)).has_value());

  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t size;
    size_t body;
    ErrorKind kind;
    std::string text;
  };
  // Size checks come first: limit + 1 is over 16 MiB, and 1000 exceeds the 10-byte file. Offset
  // 100 lies past the file, and an offset near the maximum would overflow when added. Offset 8
  // with size 5 passes both but ends at 13 of 10, so it fails only when read, as unexpected end of
  // input.
  for (const auto& c : std::initializer_list<Case>{
           {"over 16 MiB", 0, limit + 1, 0, ErrorKind::Other, "Cannot handle next_header_size 16777217"},
           {"over the file", 0, 1000, 10, ErrorKind::Other, "Cannot handle next_header_size 1000"},
           {"offset past the file", 100, 1, 10, ErrorKind::Other, "next header offset out of range"},
           {"offset overflows", ~uint64_t{0} - 5, 1, 10, ErrorKind::Other, "next header offset out of range"},
           {"runs past the end", 8, 5, 10, ErrorKind::Io, ""},
           {"empty", 0, 0, 10, ErrorKind::Io, ""},
       }) {
    SCOPED_TRACE(c.what);
    auto result = open(with_start_header(c.offset, c.size, std::vector<uint8_t>(c.body, 0x01)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    EXPECT_EQ(result.error().text(), c.text);
    if (c.kind == ErrorKind::Io) {
      EXPECT_EQ(result.error().io().kind(), IoError::Kind::unexpected_eof);
    }
  }
}

// A packed end header whose one block stores `decoded` with COPY, declaring
// `declared` bytes.
std::vector<uint8_t> copy_packed_header(const std::vector<uint8_t>& decoded, uint64_t declared) {
  Bytes h;
  // An encoded-header marker (0x17), then pack info with position 0, one stream sized to the
  // stored bytes, and one block of one COPY coder. The header's packed data is the decoded header
  // itself.
  h.u8({0x17, 0x06})
      .num(0)
      .num(1)
      .u8({0x09})
      .num(decoded.size())
      .u8({0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C});
  // The declared unpack size may differ from the stored bytes, which lets the cases below
  // over-declare.
  h.num(declared).u8({0x00, 0x00});
  return testing::assemble(decoded, h.v);
}

TEST(OpenArchive, DecodesAPackedHeader) {
  const auto plain = sixteen_dirs_header();
  auto opened = open(copy_packed_header(plain, plain.size()));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->archive().files.size(), 16u);
  // The block listed in the encoded header serves only to decode the header. The archive itself
  // has no blocks.
  EXPECT_TRUE(opened->archive().blocks.empty());

  const uint64_t limit = 16 << 20;
  Bytes big;
  big.u8({0x01, 0x02, 0x01}).num(limit - 9).v.resize(limit - 2, 0);
  big.u8({0x00, 0x00});
  EXPECT_TRUE(open(copy_packed_header(big.v, limit)).has_value());
  big.v.push_back(0);
  // One byte past 16 MiB, with the matching declared size, is refused before it is decoded.
  auto over = open(copy_packed_header(big.v, limit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Decoded header exceeds launcher memory limit");

  auto nested = plain;
  // A decoded header that is itself an encoded header is not decoded again.
  nested[0] = 0x17;
  auto refused = open(copy_packed_header(nested, nested.size()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Broken or unsupported archive: no Header");

  // Declaring 10 bytes more than are stored makes the COPY read run out of input.
  auto short_data = open(copy_packed_header(plain, plain.size() + 10));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind(), ErrorKind::Io);

  // Pack info with zero streams and no unpack info leaves no block to decode the header from.
  auto no_block = open(testing::assemble({}, v({0x17, 0x06, 0x00, 0x00, 0x00, 0x00})));
  ASSERT_FALSE(no_block.has_value());
  EXPECT_EQ(no_block.error().text(), "no blocks, can't read encoded header");

  // An end header starting with the files-info id is neither a plain nor an encoded header.
  auto unknown = open(testing::assemble({}, v({0x05, 0x00})));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "Broken or unsupported archive: no Header");
}

}  // namespace
}  // namespace brenta
