/*
 * Turns an archive file into an Archive and then hands each entry's bytes to a callback.
 * Archive::read checks the signature header, reads the start header (or, when that header is all
 * zeros, searches the file's last MiB for the header), and init_archive parses the next header
 * with a ByteCursor, decoding it first through a coder chain when it is stored encoded. Every
 * count in the header is tested with check_bound and check_unread before anything is sized by it.
 * To extract, ArchiveReader builds one reader chain per block over SharedBoundedReaders that seek
 * before every read, and deliver_block cuts the block's output into per-entry BoundedReaders, with
 * a CRC check when the entry has a digest.
 */
#include "brenta/reader.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "brenta/archive.hpp"
#include "brenta/bcj2.hpp"
#include "brenta/decoder.hpp"

namespace brenta {

// ---------------------------------------------------------------------------
// Byte streams

IoResult<void> read_exact(Reader& reader, std::span<uint8_t> buf) {
  // A reader may return fewer bytes than asked, so this loops; a read of 0 before the span is full
  // is reported as an unexpected end, and an empty span succeeds without reading.
  while (!buf.empty()) {
    const size_t n = BRENTA_TRY(reader.read(buf));
    if (n == 0) return tl::make_unexpected(IoError::unexpected_eof());
    buf = buf.subspan(n);
  }
  return {};
}

namespace {

// The new position for a seek from `base` by a signed offset, refusing
// positions before 0 and past 2^64 - 1.
IoResult<uint64_t> offset_position(uint64_t base, int64_t offset) {
  // Moves `base` by a signed offset: for example base 100 with offset -30 gives 70, offset -101 is
  // refused, and base 2^64 - 1 with offset 1 is refused as an overflow.
  uint64_t result = 0;
  bool bad = false;
  if (offset < 0) {
    // Computed as -(offset + 1) + 1 so that INT64_MIN, whose negation does not fit in int64_t,
    // still becomes 2^63 in unsigned arithmetic.
    const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    bad = back > base;
    // When `bad` is set this unsigned subtraction wraps, but the wrapped value is never returned.
    result = base - back;
  } else {
    // Adds as unsigned 64-bit and reports a carry past 2^64 - 1 as an overflow.
    bad = __builtin_add_overflow(base, static_cast<uint64_t>(offset), &result);
  }
  if (bad)
    return tl::make_unexpected(IoError::invalid_input("invalid seek to a negative or overflowing position"));
  return result;
}

}  // namespace

IoResult<size_t> MemorySource::read(std::span<uint8_t> buf) {
  // A start-relative seek may leave position_ past the end, so this case reads as end of data
  // instead of indexing out of range.
  if (position_ >= bytes_.size() || buf.empty()) return 0;
  // Copies what is left, at most the buffer: with 10 bytes held, position 8 and a 5-byte buffer, n
  // is 2 and position_ becomes 10.
  const size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - position_);
  std::memcpy(buf.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

IoResult<uint64_t> MemorySource::seek(SeekFrom position) {
  switch (position.origin()) {
    case SeekFrom::Origin::start:
      // Any absolute position is taken as is, even one past the end; reads from there return 0.
      position_ = position.absolute();
      break;
    case SeekFrom::Origin::end:
      // End-relative: with 100 bytes held, relative -10 gives 90, and anything before 0 is refused
      // by offset_position.
      position_ = BRENTA_TRY(offset_position(bytes_.size(), position.relative()));
      break;
    case SeekFrom::Origin::current:
      // Current-relative uses the same checks, so a seek before 0 fails and leaves position_
      // unchanged.
      position_ = BRENTA_TRY(offset_position(position_, position.relative()));
      break;
  }
  return position_;
}

IoResult<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program the process later executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return std::make_unique<FileSource>(fd);
}

FileSource::~FileSource() {
  // Only a valid descriptor is closed.
  if (fd_ >= 0) ::close(fd_);
}

IoResult<size_t> FileSource::read(std::span<uint8_t> buf) {
  // Retries when a signal interrupts the read; any other failure becomes an IoError from errno,
  // and 0 is end of file.
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::make_unexpected(IoError::from_errno(errno));
  }
}

IoResult<uint64_t> FileSource::seek(SeekFrom position) {
  off_t result = -1;
  switch (position.origin()) {
    case SeekFrom::Origin::start:
      // An absolute position above the largest off_t would turn negative when cast, so it is
      // refused before lseek sees it.
      if (position.absolute() > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return tl::make_unexpected(
            IoError::invalid_input("invalid seek to a negative or overflowing position"));
      }
      result = ::lseek(fd_, static_cast<off_t>(position.absolute()), SEEK_SET);
      break;
    case SeekFrom::Origin::end:
      // Relative seeks go straight to lseek, which refuses a resulting negative offset; that
      // failure comes back through the errno check below.
      result = ::lseek(fd_, position.relative(), SEEK_END);
      break;
    case SeekFrom::Origin::current:
      result = ::lseek(fd_, position.relative(), SEEK_CUR);
      break;
  }
  if (result < 0) return tl::make_unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(result);
}

IoResult<size_t> BoundedReader::read(std::span<uint8_t> buf) {
  // Once the bound is used up this reports end of data without touching the inner reader.
  if (remaining_ == 0 || buf.empty()) return 0;
  const size_t want = std::min<uint64_t>(buf.size(), remaining_);
  // Asks the inner reader for at most the remaining bound: with 10 bytes left and a 64-byte
  // buffer, only 10 are requested.
  const size_t n = BRENTA_TRY(inner_->read(buf.first(want)));
  // An inner reader that ends early returns 0 here and leaves remaining_ unchanged, so the caller
  // sees end of data before the bound.
  remaining_ -= std::min<uint64_t>(n, remaining_);
  return n;
}

IoResult<size_t> SharedBoundedReader::read(std::span<uint8_t> buf) {
  // Reads the range [current_, end_) of a Source that other readers may share.
  if (current_ >= end_ || buf.empty()) return 0;
  const size_t want = std::min<uint64_t>(buf.size(), end_ - current_);
  // Seeks before every read because another reader over the same source may have moved its
  // position since the last call; several BCJ2 inputs share one source this way.
  BRENTA_TRY(source_->seek(SeekFrom::start(current_)));
  const size_t n = BRENTA_TRY(source_->read(buf.first(want)));
  // Advances by what was read, clamped to the amount requested.
  current_ += std::min<uint64_t>(n, want);
  return n;
}

// Positional read: `offset` counts from start_, the bytes are read in a loop until the buffer or
// the source ends, and current_ is left untouched.
IoResult<size_t> SharedBoundedReader::read_at(uint64_t offset, std::span<uint8_t> buf) {
  // An offset at or past the range's size reads nothing.
  if (offset >= size()) return 0;
  const size_t want = std::min<uint64_t>(buf.size(), size() - offset);
  BRENTA_TRY(source_->seek(SeekFrom::start(start_ + offset)));
  size_t done = 0;
  while (done < want) {
    const size_t n = BRENTA_TRY(source_->read(buf.subspan(done, want - done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // Wraps liblzma's CRC-32; passing a previous result as `crc` continues the checksum over the
  // next piece, so data read in pieces gets the same value as data read at once.
  return lzma_crc32(bytes.data(), bytes.size(), crc);
}

IoResult<size_t> Crc32VerifyingReader::read(std::span<uint8_t> buf) {
  // remaining_ is signed and counts down to zero; once it reaches zero the reader reports end of
  // data.
  if (remaining_ <= 0 || buf.empty()) return 0;
  const size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(remaining_));
  // Never asks for more than the declared size, so the CRC covers exactly that many bytes.
  const size_t n = BRENTA_TRY(inner_->read(buf.first(want)));
  // An inner reader that ends before the declared size returns 0 here, and the comparison below is
  // never reached.
  if (n == 0) return 0;
  crc_ = crc32(buf.first(n), crc_);
  remaining_ -= static_cast<int64_t>(n);
  // The checksum is compared only on the read that completes the declared size, so a caller has to
  // read to the end for a mismatch to surface; drain below does that for entries.
  if (remaining_ <= 0 && crc_ != expected_) {
    return tl::make_unexpected(IoError::carrying(Error::ChecksumVerificationFailed()));
  }
  return n;
}

// ---------------------------------------------------------------------------
// Header primitives

IoResult<void> ByteCursor::read_into(std::span<uint8_t> out) {
  // skip can leave position_ past the end, so that case is tested first to keep the subtraction
  // from wrapping.
  if (position_ > bytes_.size() || bytes_.size() - position_ < out.size()) {
    return tl::make_unexpected(IoError::unexpected_eof());
  }
  // An empty span succeeds even at the very end of the bytes.
  if (out.empty()) return {};
  std::memcpy(out.data(), bytes_.data() + position_, out.size());
  position_ += out.size();
  return {};
}

IoResult<uint8_t> ByteCursor::read_u8() {
  uint8_t b = 0;
  BRENTA_TRY(read_into({&b, 1}));
  return b;
}

IoResult<uint32_t> ByteCursor::read_u32() {
  std::array<uint8_t, 4> b{};
  BRENTA_TRY(read_into(b));
  // Little-endian: bytes 01 02 03 04 give 0x04030201.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

IoResult<uint64_t> ByteCursor::read_u64() {
  std::array<uint8_t, 8> b{};
  BRENTA_TRY(read_into(b));
  uint64_t value = 0;
  // Walks from byte 7 down to byte 0, so byte 7 ends up as the most significant byte.
  for (size_t i = 8; i-- > 0;) value = value << 8 | b[i];
  return value;
}

IoResult<uint64_t> ByteCursor::read_variable_u64() {
  // The leading 1 bits of the first byte count how many more bytes follow (0 to 8), and the bits
  // below them hold the value's highest part.
  const uint8_t first = BRENTA_TRY(read_u8());
  uint64_t value = 0;
  uint8_t mask = 0x80;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      // Worked example: first 0x81 followed by 0x34: bit 0x80 is set, so 0x34 is read into the low
      // byte; bit 0x40 is clear, so the remaining 0x01 goes above it, giving 0x134. A first byte
      // below 0x80 is the value itself.
      const uint64_t high = first & (mask - 1u);
      return value | high << (8 * i);
    }
    const uint8_t next = BRENTA_TRY(read_u8());
    value |= uint64_t{next} << (8 * i);
    mask >>= 1;
  }
  // Reached only when the first byte is 0xFF: the eight following bytes make the whole value.
  return value;
}

// Only a position past 2^64 - 1 is refused; skipping past the end of the bytes succeeds and the
// next read then fails in read_into.
IoResult<void> ByteCursor::skip(uint64_t count) {
  uint64_t target = 0;
  if (__builtin_add_overflow(position_, count, &target)) {
    return tl::make_unexpected(IoError::invalid_input("invalid seek to a negative or overflowing position"));
  }
  position_ = target;
  return {};
}

IoResult<uint64_t> read_variable_u64(ByteCursor& cursor) {
  return cursor.read_variable_u64();
}

IoResult<BitSet> read_bits(ByteCursor& cursor, size_t n) {
  // Flags whose bytes are not there would fail on the first missing byte;
  // fail before making room for them.
  const uint64_t size = cursor.bytes().size();
  const uint64_t unread = cursor.position() < size ? size - cursor.position() : 0;
  // n flags take ceil(n / 8) bytes: 10 flags need 2 bytes, so a count larger than eight times the
  // bytes left fails before with_capacity reserves for it.
  if (n / 8 + (n % 8 != 0) > unread) return tl::make_unexpected(IoError::unexpected_eof());
  BitSet bits = BitSet::with_capacity(n);
  uint8_t byte = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) byte = BRENTA_TRY(cursor.read_u8());
    // Flags are packed high bit first: item 0 is bit 0x80 of the first byte and item 8 is bit 0x80
    // of the second.
    if (byte & (0x80u >> (i % 8))) bits.insert(i);
  }
  return bits;
}

IoResult<BitSet> read_all_or_bits(ByteCursor& cursor, size_t n) {
  const uint8_t all = BRENTA_TRY(cursor.read_u8());
  // A leading 0 means the flags follow; any other value means every item is set and no flag bytes
  // are stored.
  if (all == 0) return read_bits(cursor, n);
  // Nothing bounds n here beyond what the caller checked, since no bytes are read for it.
  BitSet bits = BitSet::with_capacity(n);
  for (size_t i = 0; i < n; ++i) bits.insert(i);
  return bits;
}

namespace {

void append_utf8(std::string& out, uint32_t code_point) {
  // Writes 1 to 4 UTF-8 bytes depending on the range: U+00E9 becomes C3 A9.
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    // Only reached for values from surrogate pairs, at most U+10FFFF, so four bytes always
    // suffice.
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

Result<std::string> utf16_to_utf8(const std::vector<uint16_t>& units) {
  std::string out;
  // Each unit gives at least one byte, so the unit count is a lower bound for the output size.
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t unit = units[i];
    // A high surrogate directly followed by a low one forms one code point.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return tl::make_unexpected(Error::Other("invalid utf-16: lone surrogate found"));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> NamesReader::next() {
  // Returns an empty optional once the name bytes are used up, which read_names uses to tell a
  // missing name from an empty one.
  if (remaining_ == 0) return std::optional<std::string>();
  std::vector<uint16_t> units;
  // Each name is a run of 16-bit little-endian units ended by a zero unit; a name that reaches the
  // end of the bytes without one is still returned.
  while (remaining_ > 0) {
    std::array<uint8_t, 2> unit{};
    BRENTA_TRY(cursor_.read_into(unit));
    // Clamped so an odd count left would end at zero instead of wrapping.
    remaining_ -= std::min<uint64_t>(2, remaining_);
    const uint16_t value = static_cast<uint16_t>(unit[0] | unit[1] << 8);
    if (value == 0) break;
    units.push_back(value);
  }
  return std::optional<std::string>(BRENTA_TRY(utf16_to_utf8(units)));
}

// ---------------------------------------------------------------------------
// Header records

namespace {

// Tags of the header records; each record is read only where these functions expect its tag, and
// an unexpected tag ends the record with an error.
constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kArchiveProperties = 0x02;
constexpr uint8_t kAdditionalStreamsInfo = 0x03;
constexpr uint8_t kMainStreamsInfo = 0x04;
constexpr uint8_t kFilesInfo = 0x05;
constexpr uint8_t kPackInfo = 0x06;
constexpr uint8_t kUnpackInfo = 0x07;
constexpr uint8_t kSubStreamsInfo = 0x08;
constexpr uint8_t kSize = 0x09;
constexpr uint8_t kCrc = 0x0A;
constexpr uint8_t kFolder = 0x0B;
constexpr uint8_t kCodersUnpackSize = 0x0C;
constexpr uint8_t kNumUnpackStream = 0x0D;
constexpr uint8_t kEmptyStream = 0x0E;
constexpr uint8_t kEmptyFile = 0x0F;
constexpr uint8_t kAnti = 0x10;
constexpr uint8_t kName = 0x11;
constexpr uint8_t kCTime = 0x12;
constexpr uint8_t kATime = 0x13;
constexpr uint8_t kMTime = 0x14;
constexpr uint8_t kWinAttributes = 0x15;
constexpr uint8_t kEncodedHeader = 0x17;
constexpr uint8_t kStartPos = 0x18;

// Caps on blocks and entries that limit what a header can make the parser allocate, whatever count
// it declares.
constexpr uint64_t kMaxBlocks = 20000;
constexpr uint64_t kMaxEntries = 20000;
constexpr uint64_t kMaxCoders = 8;
// Bounds both the stored next header and the size its decoded form declares.
constexpr uint64_t kMaxHeaderSize = 16 * 1024 * 1024;
// Header offsets in the start header count from the end of this 32-byte signature header.
constexpr uint64_t kSignatureHeaderSize = 32;
constexpr std::array<uint8_t, 6> kSignature{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

Result<void> check_bound(std::string_view label, uint64_t value, uint64_t limit) {
  // `limit` is the size of the header being parsed, or smaller, so no count can exceed the bytes
  // that hold it.
  if (value <= limit) return {};
  return tl::make_unexpected(Error::Other(std::string(label) + " (" + std::to_string(value) +
                                          ") exceeds the available input (" + std::to_string(limit) +
                                          " bytes)"));
}

// A count is believed only when the header bytes not yet read could hold
// that many items of at least `bytes_each` bytes; nothing is allocated for
// it before. The available input bounds a count by the whole header, so
// without this a count near its bound makes the parser allocate for items
// whose bytes are not there.
Result<void> check_unread(std::string_view label, uint64_t count, uint64_t bytes_each, const ByteCursor& h) {
  const uint64_t size = h.bytes().size();
  // Bytes not yet read; a cursor moved past the end by skip has none left.
  const uint64_t unread = h.position() < size ? size - h.position() : 0;
  // Divides the unread bytes by the smallest size of one item: with 100 bytes left and 2 bytes
  // each, up to 50 items are believed. The header counts this refuses show in messages such as
  // "num bind pairs (16777214) exceeds the header bytes left".
  if (count <= unread / bytes_each) return {};
  return tl::make_unexpected(Error::Other(std::string(label) + " (" + std::to_string(count) +
                                          ") exceeds the header bytes left (" + std::to_string(unread) +
                                          " bytes)"));
}

Result<void> read_pack_info(ByteCursor& h, Archive& archive, uint64_t available) {
  // Pack position, stream count, then optional size and digest records, and kEnd.
  archive.pack_pos = BRENTA_TRY(h.read_variable_u64());
  const uint64_t count = BRENTA_TRY(h.read_variable_u64());
  BRENTA_TRY(check_bound("num pack streams", count, available));
  uint8_t id = BRENTA_TRY(h.read_u8());
  if (id == kSize) {
    // Each size is a variable integer of at least one byte, so the bytes left bound the count
    // before reserve.
    BRENTA_TRY(check_unread("num pack streams", count, 1, h));
    archive.pack_sizes.clear();
    archive.pack_sizes.reserve(count);
    for (uint64_t i = 0; i < count; ++i) archive.pack_sizes.push_back(BRENTA_TRY(h.read_variable_u64()));
    id = BRENTA_TRY(h.read_u8());
  }
  if (id == kCrc) {
    // Checked before pack_crcs is filled with `count` zeros.
    BRENTA_TRY(check_unread("num pack stream digests", count, 1, h));
    archive.pack_crcs_defined = BRENTA_TRY(read_all_or_bits(h, count));
    // Streams whose flag is clear keep a zero digest; pack_crcs_defined tells which values are
    // real.
    archive.pack_crcs.assign(count, 0);
    for (uint64_t i = 0; i < count; ++i) {
      if (archive.pack_crcs_defined.contains(i)) archive.pack_crcs[i] = BRENTA_TRY(h.read_u32());
    }
    id = BRENTA_TRY(h.read_u8());
  }
  if (id != kEnd) return tl::make_unexpected(Error::BadTerminatedPackInfo(id));
  return {};
}

Result<Coder> read_coder(ByteCursor& h, uint64_t available, uint64_t& total_in, uint64_t& total_out) {
  Coder coder;
  // Low nibble: length of the method id; 0x10: the in and out stream counts are stored; 0x20:
  // properties follow; 0x80: alternative methods, refused below.
  const uint8_t flags = BRENTA_TRY(h.read_u8());
  coder.method_id_size = flags & 0x0F;
  BRENTA_TRY(h.read_into(coder.decompression_method_id_mut()));
  if (flags & 0x10) {
    coder.num_in_streams = BRENTA_TRY(h.read_variable_u64());
    coder.num_out_streams = BRENTA_TRY(h.read_variable_u64());
  }
  // The running totals cover every coder of the block; each must fit in 64 bits and stay within
  // the header size, since the bind pairs and packed streams they imply are read from it.
  if (__builtin_add_overflow(total_in, coder.num_in_streams, &total_in) ||
      __builtin_add_overflow(total_out, coder.num_out_streams, &total_out) || total_in > available ||
      total_out > available) {
    return other_failure("coder stream counts exceed available input");
  }
  if (flags & 0x20) {
    const uint64_t size = BRENTA_TRY(h.read_variable_u64());
    BRENTA_TRY(check_bound("properties size", size, available));
    // The property bytes must still be in the header before the vector is sized to them.
    BRENTA_TRY(check_unread("properties size", size, 1, h));
    coder.properties.resize(size);
    BRENTA_TRY(h.read_into(coder.properties));
  }
  // Tested after the properties are read, so the cursor has already moved past them when this
  // fails.
  if (flags & 0x80) {
    return other_failure(
        "Alternative methods are unsupported, please report. The reference implementation doesn't support "
        "them "
        "either.");
  }
  return coder;
}

Result<Block> read_block(ByteCursor& h, uint64_t available) {
  Block block;
  const uint64_t coder_count = BRENTA_TRY(h.read_variable_u64());
  // A block has at most kMaxCoders (8) coders, which keeps every coder index well under
  // MultiInputBuilder's table of 32.
  BRENTA_TRY(check_bound("num coders", coder_count, std::min(available, kMaxCoders)));
  block.coders.reserve(coder_count);
  for (uint64_t i = 0; i < coder_count; ++i) {
    block.coders.push_back(
        BRENTA_TRY(read_coder(h, available, block.total_input_streams, block.total_output_streams)));
  }
  // With no outputs the bind pair count below would wrap to 2^64 - 1.
  if (block.total_output_streams == 0) return other_failure("Total output streams can't be 0");

  // All outputs but the block's final one feed another coder, one bind pair each.
  const uint64_t bind_pair_count = block.total_output_streams - 1;
  // Each pair holds two variable integers, so at least two bytes each.
  BRENTA_TRY(check_unread("num bind pairs", bind_pair_count, 2, h));
  block.bind_pairs.reserve(bind_pair_count);
  for (uint64_t i = 0; i < bind_pair_count; ++i) {
    BindPair pair;
    pair.in_index = BRENTA_TRY(h.read_variable_u64());
    pair.out_index = BRENTA_TRY(h.read_variable_u64());
    // Indices are checked against the block's totals here so later lookups by these indices stay
    // in range.
    if (pair.in_index >= block.total_input_streams || pair.out_index >= block.total_output_streams) {
      return other_failure("bind pair references an out-of-range stream");
    }
    block.bind_pairs.push_back(pair);
  }

  // Guards the subtraction below.
  if (block.total_input_streams < bind_pair_count) {
    return other_failure("Total input streams can't be less than the number of bind pairs");
  }
  // The inputs not fed by a bind pair read packed data: a block with a four-input coder and three
  // single-input coders has 7 inputs, 4 outputs, 3 pairs and so 4 packed streams.
  const uint64_t packed_count = block.total_input_streams - bind_pair_count;
  // A single packed stream is not listed in the header; it is the first input no bind pair feeds.
  if (packed_count == 1) {
    for (uint64_t i = 0; i < block.total_input_streams; ++i) {
      if (!block.find_bind_pair_for_in_stream(i)) {
        block.packed_streams.push_back(i);
        break;
      }
    }
    if (block.packed_streams.empty()) return other_failure("Couldn't find stream's bind pair index");
  } else {
    // Several packed streams are listed one variable integer each, so the bytes left bound their
    // count.
    BRENTA_TRY(check_unread("num packed streams", packed_count, 1, h));
    block.packed_streams.reserve(packed_count);
    for (uint64_t i = 0; i < packed_count; ++i)
      block.packed_streams.push_back(BRENTA_TRY(h.read_variable_u64()));
  }
  return block;
}

Result<void> read_unpack_info(ByteCursor& h, Archive& archive, uint64_t available) {
  uint8_t id = BRENTA_TRY(h.read_u8());
  // Blocks, a zero external flag, each block's coders, then the unpack sizes, optional digests and
  // kEnd.
  if (id != kFolder) return other_failure("Expected kFolder, got " + std::to_string(id));
  const uint64_t block_count = BRENTA_TRY(h.read_variable_u64());
  // Bounded by kMaxBlocks and, since each block takes at least one byte, by the bytes left.
  BRENTA_TRY(check_bound("num blocks", block_count, std::min(available, kMaxBlocks)));
  BRENTA_TRY(check_unread("num blocks", block_count, 1, h));
  archive.blocks.clear();
  archive.blocks.reserve(block_count);
  if (BRENTA_TRY(h.read_u8()) != 0) return tl::make_unexpected(Error::ExternalUnsupported());
  for (uint64_t i = 0; i < block_count; ++i) archive.blocks.push_back(BRENTA_TRY(read_block(h, available)));

  id = BRENTA_TRY(h.read_u8());
  if (id != kCodersUnpackSize) return other_failure("Expected kCodersUnpackSize, got " + std::to_string(id));
  for (Block& block : archive.blocks) {
    // A block has one unpack size per output stream; the count was bounded by the header size when
    // the coders were read.
    BRENTA_TRY(check_unread("num unpack sizes", block.total_output_streams, 1, h));
    block.unpack_sizes.reserve(block.total_output_streams);
    for (uint64_t i = 0; i < block.total_output_streams; ++i) {
      block.unpack_sizes.push_back(BRENTA_TRY(h.read_variable_u64()));
    }
  }

  id = BRENTA_TRY(h.read_u8());
  if (id == kCrc) {
    // One flag per block; each defined digest follows in block order, interleaved with the walk
    // below.
    const BitSet defined = BRENTA_TRY(read_all_or_bits(h, block_count));
    for (size_t i = 0; i < archive.blocks.size(); ++i) {
      Block& block = archive.blocks[i];
      block.has_crc = defined.contains(i);
      block.crc = block.has_crc ? BRENTA_TRY(h.read_u32()) : 0;
    }
    id = BRENTA_TRY(h.read_u8());
  }
  if (id != kEnd) return tl::make_unexpected(Error::BadTerminatedUnpackInfo());
  return {};
}

Result<void> read_sub_stream_sizes(ByteCursor& h, const Archive& archive, bool sizes_present,
                                   SubStreamsInfo& info) {
  size_t index = 0;
  for (const Block& block : archive.blocks) {
    const uint64_t count = block.num_unpack_sub_streams;
    if (count == 0) continue;
    const uint64_t block_size = block.get_unpack_size();
    if (!sizes_present) {
      info.unpack_sizes[index++] = block_size;
      continue;
    }
    uint64_t sum = 0;
    // Only the first count - 1 sizes are stored; the last is what the block has left. With a block
    // of 100 bytes, count 3 and sizes 30 and 50, the third is 20.
    for (uint64_t j = 1; j < count; ++j) {
      const uint64_t size = BRENTA_TRY(h.read_variable_u64());
      info.unpack_sizes[index++] = size;
      if (__builtin_add_overflow(sum, size, &sum)) return other_failure("sub-stream size sum overflow");
      // Checked on every step so the remainder below never wraps.
      if (sum > block_size) return other_failure("sum of unpack sizes of block exceeds total unpack size");
    }
    info.unpack_sizes[index++] = block_size - sum;
  }
  return {};
}

Result<void> read_sub_stream_digests(ByteCursor& h, const Archive& archive, SubStreamsInfo& info) {
  // A block of one sub-stream that has its own CRC reuses it; its digest is not listed again.
  auto has_own_crc = [](const Block& block) { return block.num_unpack_sub_streams == 1 && block.has_crc; };
  uint64_t listed = 0;
  for (const Block& block : archive.blocks) {
    // Counts the digests that are listed. Blocks A (one sub-stream, own CRC) and B (two
    // sub-streams) list 2.
    if (!has_own_crc(block)) listed += block.num_unpack_sub_streams;
  }
  BRENTA_TRY(check_unread("num sub-stream digests", listed, 1, h));
  // Flags cover only the listed digests, while positions below run over every sub-stream: in the
  // example, position 0 takes A's CRC and positions 1 and 2 take listed digests 0 and 1.
  const BitSet defined = BRENTA_TRY(read_all_or_bits(h, listed));
  // The values follow in the order the walk below takes them, so each is
  // read where it is stored.
  size_t position = 0;
  size_t next_value = 0;
  for (const Block& block : archive.blocks) {
    if (has_own_crc(block)) {
      info.digest_defined.insert(position);
      info.digests[position++] = block.crc;
      continue;
    }
    for (uint64_t j = 0; j < block.num_unpack_sub_streams; ++j, ++position, ++next_value) {
      if (!defined.contains(next_value)) continue;
      info.digest_defined.insert(position);
      info.digests[position] = BRENTA_TRY(h.read_u32());
    }
  }
  return {};
}

Result<void> read_sub_streams_info(ByteCursor& h, Archive& archive, uint64_t available) {
  // Without a kNumUnpackStream record each block holds one sub-stream.
  for (Block& block : archive.blocks) block.num_unpack_sub_streams = 1;
  uint64_t total = archive.blocks.size();

  uint8_t id = BRENTA_TRY(h.read_u8());
  if (id == kNumUnpackStream) {
    total = 0;
    for (Block& block : archive.blocks) {
      const uint64_t count = BRENTA_TRY(h.read_variable_u64());
      BRENTA_TRY(check_bound("numStreams", count, available));
      block.num_unpack_sub_streams = count;
      // total and count are each at most the header size, so their sum cannot wrap before this
      // comparison.
      if (total + count > available) return other_failure("total unpack streams exceeds available input");
      total += count;
    }
    // Each declared sub-stream has a size, a digest or an entry still to come.
    BRENTA_TRY(check_unread("total unpack streams", total, 1, h));
    id = BRENTA_TRY(h.read_u8());
  }

  SubStreamsInfo info;
  // Sized only after the counts passed the checks above, so a hostile count fails before these
  // allocations.
  info.unpack_sizes.assign(total, 0);
  info.digests.assign(total, 0);
  info.digest_defined = BitSet::with_capacity(total);

  // The size record is optional; when absent, the id just read is passed on to the digest test.
  const bool sizes_present = id == kSize;
  BRENTA_TRY(read_sub_stream_sizes(h, archive, sizes_present, info));
  if (sizes_present) id = BRENTA_TRY(h.read_u8());

  if (id == kCrc) {
    BRENTA_TRY(read_sub_stream_digests(h, archive, info));
    id = BRENTA_TRY(h.read_u8());
  }
  if (id != kEnd) return tl::make_unexpected(Error::BadTerminatedSubStreamsInfo());
  archive.sub_streams_info = std::move(info);
  return {};
}

Result<void> read_names(ByteCursor& h, std::vector<ArchiveEntry>& files, uint64_t size, uint64_t available) {
  // The byte after the property size is the external flag, counted in `size`, which is why `size -
  // 1` bytes of names are read.
  if (BRENTA_TRY(h.read_u8()) != 0) return other_failure("Not implemented:external != 0");
  // Name data is 16-bit units, so `size - 1` must be even and `size` odd.
  if (size % 2 == 0) return other_failure("file names length invalid");
  BRENTA_TRY(check_bound("file names length", size, available));
  NamesReader names(h, size - 1);
  for (ArchiveEntry& entry : files) {
    // One name per entry in order; running out of names before the last entry is an error.
    auto name = BRENTA_TRY(names.next());
    if (!name) return other_failure("Error parsing file names");
    entry.name = std::move(*name);
  }
  // A name left over after the last entry is also an error.
  if (BRENTA_TRY(names.next())) return other_failure("Error parsing file names");
  return {};
}

template <class Assign>
Result<void> read_defined_values(ByteCursor& h, size_t count, std::string_view what, Assign assign) {
  // Flags for every item, a zero external byte, then the values of the defined items in order.
  const BitSet defined = BRENTA_TRY(read_all_or_bits(h, count));
  const uint8_t external = BRENTA_TRY(h.read_u8());
  if (external != 0)
    return other_failure(std::string(what) + " Unimplemented:external=" + std::to_string(external));
  // `assign` reads an item's value only when it is defined, so undefined items take no bytes.
  for (size_t i = 0; i < count; ++i) BRENTA_TRY(assign(i, defined.contains(i)));
  return {};
}

Result<void> read_times(ByteCursor& h, std::vector<ArchiveEntry>& files, uint8_t type) {
  const std::string_view what = type == kCTime ? "kCTime" : type == kATime ? "kATime" : "kMTime";
  return read_defined_values(h, files.size(), what, [&](size_t i, bool defined) -> Result<void> {
    ArchiveEntry& entry = files[i];
    // Each defined time is eight little-endian bytes; undefined ones are stored as 0 with their
    // flag cleared.
    const uint64_t value = defined ? BRENTA_TRY(h.read_u64()) : 0;
    if (type == kCTime) {
      entry.has_creation_date = defined;
      entry.creation_date = value;
    } else if (type == kATime) {
      entry.has_access_date = defined;
      entry.access_date = value;
    } else {
      entry.has_last_modified_date = defined;
      entry.last_modified_date = value;
    }
    return {};
  });
}

Result<void> read_attributes(ByteCursor& h, std::vector<ArchiveEntry>& files) {
  return read_defined_values(h, files.size(), "kWinAttributes", [&](size_t i, bool defined) -> Result<void> {
    files[i].has_windows_attributes = defined;
    // Each defined attribute is four little-endian bytes.
    files[i].windows_attributes = defined ? BRENTA_TRY(h.read_u32()) : 0;
    return {};
  });
}

struct EmptyFlags {
  // empty_stream is indexed by entry; empty_file and anti by an entry's position among the entries
  // without a stream.
  std::optional<BitSet> empty_stream;
  std::optional<BitSet> empty_file;
  std::optional<BitSet> anti;
};

Result<void> assign_streams(Archive& archive, std::vector<ArchiveEntry>& files, const EmptyFlags& flags) {
  // `streamed` counts entries with data and indexes sub-streams; `empty` counts entries without.
  size_t streamed = 0;
  size_t empty = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    ArchiveEntry& entry = files[i];
    // With no kEmptyStream record every entry has a stream.
    entry.has_stream = !(flags.empty_stream && flags.empty_stream->contains(i));
    if (entry.has_stream) {
      if (!archive.sub_streams_info)
        return other_failure("Archive contains file with streams but no subStreamsInfo");
      const SubStreamsInfo& info = *archive.sub_streams_info;
      // Files [data, empty, data] take sub-streams 0 and 1 for the two data entries, and the empty
      // entry is empty index 0.
      if (streamed >= info.unpack_sizes.size())
        return other_failure("Archive declares more streamed files than sub-streams");
      entry.size = info.unpack_sizes[streamed];
      entry.has_crc = info.digest_defined.contains(streamed);
      entry.crc = info.digests[streamed];
      entry.is_directory = false;
      entry.is_anti_item = false;
      ++streamed;
    } else {
      // An entry without a stream is a directory unless its empty-file bit, indexed by `empty`
      // rather than `i`, marks it as an empty file.
      entry.is_directory = !(flags.empty_file && flags.empty_file->contains(empty));
      entry.is_anti_item = flags.anti && flags.anti->contains(empty);
      entry.size = 0;
      entry.has_crc = false;
      entry.crc = 0;
      ++empty;
    }
  }
  return {};
}

Result<void> read_files_info(ByteCursor& h, Archive& archive, uint64_t available) {
  const uint64_t count = BRENTA_TRY(h.read_variable_u64());
  // Entries are allocated at once below, so their count is capped by kMaxEntries as well as by the
  // header size.
  BRENTA_TRY(check_bound("num files", count, std::min(available, kMaxEntries)));
  std::vector<ArchiveEntry> files(count);
  EmptyFlags flags;

  for (;;) {
    const uint8_t type = BRENTA_TRY(h.read_u8());
    if (type == 0) break;
    // The sizes of the properties read by their own counts are not used.
    const uint64_t size = BRENTA_TRY(h.read_variable_u64());
    switch (type) {
      case kEmptyStream:
        flags.empty_stream = BRENTA_TRY(read_bits(h, count));
        break;
      case kEmptyFile:
      case kAnti: {
        if (!flags.empty_stream)
          return other_failure("Header format error: kEmptyStream must appear before kEmptyFile");
        // These flags are sized by the kEmptyStream set, so that record has to come first.
        BitSet bits = BRENTA_TRY(read_bits(h, flags.empty_stream->len()));
        (type == kEmptyFile ? flags.empty_file : flags.anti) = std::move(bits);
        break;
      }
      case kName:
        BRENTA_TRY(read_names(h, files, size, available));
        break;
      case kCTime:
      case kATime:
      case kMTime:
        BRENTA_TRY(read_times(h, files, type));
        break;
      case kWinAttributes:
        BRENTA_TRY(read_attributes(h, files));
        break;
      case kStartPos:
        return other_failure("kStartPos is unsupported, please report");
      default:
        // Unknown properties are skipped by their stated size after it is bounded by the header
        // size.
        BRENTA_TRY(check_bound("files-info property size", size, available));
        BRENTA_TRY(h.skip(size));
        break;
    }
  }

  // Sizes and digests are given to entries only after every property is read, since kEmptyStream
  // may come after the others.
  BRENTA_TRY(assign_streams(archive, files, flags));
  archive.files = std::move(files);
  // The stream map is built from the entries and blocks just stored.
  return archive.calculate_stream_map();
}

}  // namespace

Result<void> read_streams_info(ByteCursor& h, Archive& archive, uint64_t available) {
  // Optional pack, unpack and sub-stream records, in that order, then kEnd.
  uint8_t id = BRENTA_TRY(h.read_u8());
  if (id == kPackInfo) {
    BRENTA_TRY(read_pack_info(h, archive, available));
    id = BRENTA_TRY(h.read_u8());
  }
  if (id == kUnpackInfo) {
    BRENTA_TRY(read_unpack_info(h, archive, available));
    id = BRENTA_TRY(h.read_u8());
  } else {
    // A header with no unpack record leaves the archive without blocks.
    archive.blocks.clear();
  }
  if (id == kSubStreamsInfo) {
    BRENTA_TRY(read_sub_streams_info(h, archive, available));
    id = BRENTA_TRY(h.read_u8());
  }
  if (id != kEnd) return tl::make_unexpected(Error::BadTerminatedStreamsInfo(id));
  return {};
}

Result<void> read_header(ByteCursor& h, Archive& archive, uint64_t available) {
  // Archive properties are skipped by size; a record of additional streams is refused.
  uint8_t id = BRENTA_TRY(h.read_u8());
  if (id == kArchiveProperties) {
    for (;;) {
      const uint8_t type = BRENTA_TRY(h.read_u8());
      if (type == 0) break;
      const uint64_t size = BRENTA_TRY(h.read_variable_u64());
      BRENTA_TRY(check_bound("propertySize", size, available));
      BRENTA_TRY(h.skip(size));
    }
    id = BRENTA_TRY(h.read_u8());
  }
  if (id == kAdditionalStreamsInfo) return other_failure("Additional streams unsupported");
  if (id == kMainStreamsInfo) {
    BRENTA_TRY(read_streams_info(h, archive, available));
    id = BRENTA_TRY(h.read_u8());
  }
  bool files_read = false;
  if (id == kFilesInfo) {
    BRENTA_TRY(read_files_info(h, archive, available));
    files_read = true;
    id = BRENTA_TRY(h.read_u8());
  }
  if (id != kEnd) return tl::make_unexpected(Error::BadTerminatedHeader(id));
  // read_files_info builds the stream map itself, so it is built here only when no files record
  // was read.
  if (!files_read) BRENTA_TRY(archive.calculate_stream_map());
  return {};
}

// ---------------------------------------------------------------------------
// Opening an archive

namespace {

uint64_t le_u64(std::span<const uint8_t> b) {
  // The span must hold at least eight bytes; callers pass fixed subspans of the start header.
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = value << 8 | b[i];
  return value;
}

uint32_t le_u32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Reads at most `size` bytes of the decoded header. A read that fails, or
// data that ends early, is a possibly wrong password when one was given.
Result<std::vector<uint8_t>> read_decoded_header(Reader& reader, uint64_t size, bool password_given) {
  // `size` is bounded by kMaxHeaderSize in read_encoded_header before it reaches this allocation.
  std::vector<uint8_t> decoded(size);
  size_t done = 0;
  while (done < size) {
    auto n = reader.read(std::span<uint8_t>(decoded).subspan(done));
    // A failed read is reported through bad_password, which is given whether a password was
    // supplied.
    if (!n) return tl::make_unexpected(Error::bad_password(std::move(n).error(), password_given));
    if (*n == 0) break;
    done += *n;
  }
  // Decoded data shorter than the declared size is treated the same way as a failed read.
  if (done < size) return tl::make_unexpected(Error::bad_password(IoError::unexpected_eof(), password_given));
  return decoded;
}

}  // namespace

Result<Archive> Archive::read(Source& source, std::span<const uint8_t> password) {
  // The file length is taken first and the position returned to 0 for the signature.
  const uint64_t file_length = BRENTA_TRY(source.seek(SeekFrom::end(0)));
  BRENTA_TRY(source.seek(SeekFrom::start(0)));

  std::array<uint8_t, 6> signature{};
  BRENTA_TRY(read_exact(source, signature));
  // The 6-byte signature, a 2-byte version whose first byte must be 0, and the 4-byte CRC of the
  // start header take the first 12 bytes.
  if (signature != kSignature) return tl::make_unexpected(Error::BadSignature(signature));

  std::array<uint8_t, 2> version{};
  BRENTA_TRY(read_exact(source, version));
  if (version[0] != 0) return tl::make_unexpected(Error::UnsupportedVersion(version[0], version[1]));

  std::array<uint8_t, 4> crc_bytes{};
  BRENTA_TRY(read_exact(source, crc_bytes));
  const uint32_t start_header_crc = le_u32(crc_bytes);

  // A zero CRC alone is not enough: the 20 start header bytes are read ahead and the search for
  // the header is used only when all are zero.
  if (start_header_crc == 0) {
    const uint64_t position = BRENTA_TRY(source.seek(SeekFrom::current(0)));
    std::array<uint8_t, 20> start_header{};
    BRENTA_TRY(read_exact(source, start_header));
    // Seeks back so read_start_header below reads the same 20 bytes again.
    BRENTA_TRY(source.seek(SeekFrom::start(position)));
    if (std::all_of(start_header.begin(), start_header.end(), [](uint8_t b) { return b == 0; })) {
      return try_to_locale_end_header(source, file_length, password);
    }
  }
  // Any start header not all zeros, including one with a zero CRC, is verified against that CRC.
  const StartHeader start_header = BRENTA_TRY(read_start_header(source, start_header_crc));
  return init_archive(source, start_header, password, true);
}

Result<StartHeader> Archive::read_start_header(Source& source, uint32_t expected_crc) {
  std::array<uint8_t, 20> bytes{};
  BRENTA_TRY(read_exact(source, bytes));
  // The CRC covers all 20 bytes: offset (8), size (8) and the next header's CRC (4), all
  // little-endian.
  if (crc32(bytes) != expected_crc) return tl::make_unexpected(Error::ChecksumVerificationFailed());
  StartHeader header;
  header.next_header_offset = le_u64(std::span(bytes).subspan(0, 8));
  header.next_header_size = le_u64(std::span(bytes).subspan(8, 8));
  header.next_header_crc = le_u32(std::span(bytes).subspan(16, 4));
  return header;
}

Result<Archive> Archive::try_to_locale_end_header(Source& source, uint64_t file_length,
                                                  std::span<const uint8_t> password) {
  constexpr uint64_t kSearchSpan = 1024 * 1024;
  const uint64_t current = BRENTA_TRY(source.seek(SeekFrom::current(0)));
  // The scan covers at most the last MiB: with 5,000,000 bytes it runs from 4,999,998 down to
  // 3,951,424; with 100 bytes and `current` 12, down to 12.
  const uint64_t lowest = current + kSearchSpan > file_length ? current : file_length - kSearchSpan;
  // No position lies between the lowest bound and the last byte, so nothing can be scanned.
  if (file_length == 0 || file_length - 1 <= lowest) {
    return other_failure("Start header corrupt and unable to guess end header");
  }
  for (uint64_t p = file_length - 2;; --p) {
    BRENTA_TRY(source.seek(SeekFrom::start(p)));
    uint8_t byte = 0;
    BRENTA_TRY(read_exact(source, {&byte, 1}));
    // Only tag bytes at least 20 bytes past `current` are tried, which keeps the guessed offset
    // below from wrapping.
    if ((byte == kEncodedHeader || byte == kHeader) && p >= current + 20) {
      StartHeader guess;
      // The guess takes the header to start at `p` and run to the end of the file, with its CRC
      // left unchecked.
      guess.next_header_offset = p - kSignatureHeaderSize;
      guess.next_header_size = file_length - p;
      // A guess that fails to parse ends the search with its error; one that parses but yields no
      // files lets the scan go on.
      Archive archive = BRENTA_TRY(init_archive(source, guess, password, false));
      if (!archive.files.empty()) return archive;
    }
    if (p == lowest) break;
  }
  return other_failure("Start header corrupt and unable to guess end header");
}

Result<Archive> Archive::init_archive(Source& source, const StartHeader& start_header,
                                      std::span<const uint8_t> password, bool verify_crc) {
  const uint64_t file_length = BRENTA_TRY(source.seek(SeekFrom::end(0)));
  const uint64_t size = start_header.next_header_size;
  // The header is read whole into memory, so its size is capped before the buffer is made.
  if (size > kMaxHeaderSize || size > file_length) {
    return other_failure("Cannot handle next_header_size " + std::to_string(size));
  }
  uint64_t header_position = 0;
  // The stored offset counts from after the 32-byte signature header.
  if (__builtin_add_overflow(start_header.next_header_offset, kSignatureHeaderSize, &header_position) ||
      header_position > file_length) {
    return other_failure("next header offset out of range");
  }
  BRENTA_TRY(source.seek(SeekFrom::start(header_position)));
  std::vector<uint8_t> buffer(size);
  BRENTA_TRY(read_exact(source, buffer));
  // The CRC is skipped only for a header found by the backward search, which has no stored CRC to
  // compare.
  if (verify_crc && crc32(buffer) != start_header.next_header_crc) {
    return tl::make_unexpected(Error::NextHeaderCrcMismatch());
  }
  if (buffer.empty()) return tl::make_unexpected(Error(IoError::unexpected_eof()));

  Archive archive;
  ByteCursor cursor(buffer);
  const uint8_t id = BRENTA_TRY(cursor.read_u8());
  if (id == kHeader) {
    // The tag byte is already read, so the header size available to counts is one less.
    BRENTA_TRY(read_header(cursor, archive, buffer.size() - 1));
    return archive;
  }
  if (id != kEncodedHeader) return other_failure("Broken or unsupported archive: no Header");

  // An encoded header is streams info describing where the real header is packed and how it is
  // coded; that info is parsed into `archive` first.
  auto [reader, decoded_size] = BRENTA_TRY(read_encoded_header(cursor, source, archive, password, size));
  const std::vector<uint8_t> decoded =
      BRENTA_TRY(read_decoded_header(*reader, decoded_size, !password.empty()));
  // The decoder chain is released before the archive that described it is replaced.
  reader.reset();
  // Cleared so nothing from the encoded header's streams info is mixed into the real header's
  // fields.
  archive = Archive{};
  if (decoded.empty()) return tl::make_unexpected(Error(IoError::unexpected_eof()));
  if (decoded[0] != kHeader) return other_failure("Broken or unsupported archive: no Header");
  ByteCursor decoded_cursor(decoded);
  // The kHeader tag was checked above; parsing starts right after it.
  BRENTA_TRY(decoded_cursor.skip(1));
  BRENTA_TRY(read_header(decoded_cursor, archive, decoded.size() - 1));
  return archive;
}

Result<std::pair<std::unique_ptr<Reader>, uint64_t>> Archive::read_encoded_header(
    ByteCursor& header, Source& source, Archive& archive, std::span<const uint8_t> password,
    uint64_t header_size) {
  // The available size passed on is the stored header's size, which bounds every count read from
  // it.
  BRENTA_TRY(read_streams_info(header, archive, header_size));
  if (archive.blocks.empty()) return other_failure("no blocks, can't read encoded header");
  // Guards the pack_pos + 32 sum used in the seek below.
  if (archive.pack_pos > std::numeric_limits<uint64_t>::max() - kSignatureHeaderSize) {
    return other_failure("pack position out of range");
  }
  if (archive.pack_sizes.empty()) return other_failure("no packed streams, can't read encoded header");
  BRENTA_TRY(source.seek(SeekFrom::start(archive.pack_pos + kSignatureHeaderSize)));

  const Block& block = archive.blocks.front();
  // The header's coders must fit kHeaderMemoryLimitKib whatever limit the caller later uses for
  // extraction.
  BRENTA_TRY(validate_block_memory(block, kHeaderMemoryLimitKib));
  const uint64_t unpack_size = block.get_unpack_size();
  // The decoded header is read whole into memory, so its declared size has the same cap as a
  // stored one.
  if (unpack_size > kMaxHeaderSize) return other_failure("Decoded header exceeds launcher memory limit");

  // Only the block's first pack stream is read, from the position just sought, so a plain
  // BoundedReader is enough.
  std::unique_ptr<Reader> reader = std::make_unique<BoundedReader>(source, archive.pack_sizes.front());
  OrderedCoderIter coders(block);
  // Each coder wraps the reader built so far, in OrderedCoderIter's order, on one thread.
  while (auto next = coders.next()) {
    const auto [index, coder] = *next;
    if (coder->num_in_streams != 1 || coder->num_out_streams != 1) {
      return other_failure("Multi input/output stream coders are not yet supported");
    }
    // A coder index beyond the listed unpack sizes gets an output size of 0.
    const uint64_t output_size = index < block.unpack_sizes.size() ? block.unpack_sizes[index] : 0;
    reader =
        BRENTA_TRY(add_decoder(std::move(reader), output_size, *coder, password, kHeaderMemoryLimitKib, 1));
  }
  // The CRC wraps the whole chain, so it checks the decoded header bytes.
  if (block.has_crc)
    reader = std::make_unique<Crc32VerifyingReader>(std::move(reader), block.crc, unpack_size);
  return std::make_pair(std::move(reader), unpack_size);
}

// ---------------------------------------------------------------------------
// Entry iteration

namespace {

// Builds the readers of a block whose coders have several inputs (BCJ2): every
// input stream is either a pack stream or the output of another coder.
class MultiInputBuilder {
 public:
  // Holds references to the archive, the block and the source, so those must outlive the builder
  // and the readers it returns.
  MultiInputBuilder(const Archive& archive, size_t block_index, Source& source,
                    std::span<const uint8_t> password, uint64_t limit_kib, size_t thread_count,
                    uint64_t max_segment_input)
      : archive_(archive),
        block_(archive.blocks[block_index]),
        block_index_(block_index),
        source_(source),
        password_(password),
        limit_kib_(limit_kib),
        thread_count_(thread_count),
        max_segment_input_(max_segment_input) {}

  // Resolves the block's coder graph from its main coder down to the packed streams and returns
  // the reader of the main coder's output.
  Result<std::unique_ptr<Reader>> build() {
    BRENTA_TRY(compute_pack_ranges());
    compute_first_inputs();
    // Marks coders whose output feeds another coder's input through a bind pair.
    std::array<bool, kMaxCoderTable> consumed{};
    for (const BindPair& pair : block_.bind_pairs) {
      if (pair.out_index >= block_.coders.size())
        return other_failure("bind pair out index exceeds coder count");
      if (pair.out_index < kMaxCoderTable) consumed[pair.out_index] = true;
    }
    // The main coder is the first whose output feeds no other coder; if none is found, coder 0 is
    // used.
    size_t main = 0;
    for (size_t i = 0; i < block_.coders.size() && i < kMaxCoderTable; ++i) {
      if (!consumed[i]) {
        main = i;
        break;
      }
    }
    return get_in_stream2(main, 0);
  }

 private:
  // Blocks parsed by read_block have at most kMaxCoders (8) coders, well within this table.
  static constexpr size_t kMaxCoderTable = 32;
  // `building` marks a coder on the current path and `built` one already used.
  enum class Visit : uint8_t { none, building, built };

  // Absolute [start, end) of each packed stream: pack_pos 0, stream offset 100 and size 50 give
  // [132, 182).
  Result<void> compute_pack_ranges() {
    if (archive_.pack_pos > std::numeric_limits<uint64_t>::max() - kSignatureHeaderSize) {
      return other_failure("pack position out of range");
    }
    // The block's packed streams are consecutive pack streams starting at this index.
    const size_t first = archive_.stream_map.block_first_pack_stream_index[block_index_];
    for (size_t k = 0; k < block_.packed_streams.size(); ++k) {
      const size_t j = first + k;
      uint64_t start = 0;
      uint64_t end = 0;
      if (__builtin_add_overflow(archive_.stream_map.pack_stream_offsets[j],
                                 archive_.pack_pos + kSignatureHeaderSize, &start)) {
        return other_failure("pack stream offset out of range");
      }
      if (__builtin_add_overflow(start, archive_.pack_sizes[j], &end))
        return other_failure("pack stream size out of range");
      ranges_.emplace_back(start, end);
    }
    return {};
  }

  // Numbers the block's inputs coder after coder: coders with 4, 1, 1 and 1 inputs start at 0, 4,
  // 5 and 6.
  void compute_first_inputs() {
    uint64_t next = 0;
    for (size_t i = 0; i < block_.coders.size() && i < kMaxCoderTable; ++i) {
      first_input_[i] = next;
      next += block_.coders[i].num_in_streams;
    }
  }

  Result<std::unique_ptr<Reader>> get_in_stream2(size_t index, size_t depth) {
    // Each coder adds one level, so a chain deeper than the coder count has to revisit a coder.
    if (depth > block_.coders.size()) return other_failure("cyclic coder bind-pair graph");
    // An unset first input means the index lies beyond the table.
    if (index >= block_.coders.size() || index >= kMaxCoderTable || !first_input_[index] ||
        index >= block_.unpack_sizes.size()) {
      return other_failure("in_stream_index out of range");
    }
    // A coder's one output feeds one input; building a coder twice would
    // either loop or multiply the decoders a small header can ask for.
    if (visits_[index] == Visit::building) return other_failure("cyclic coder bind-pair graph");
    // A coder already built means its one output was bound to a second input.
    if (visits_[index] == Visit::built) return other_failure("coder output bound to more than one input");
    visits_[index] = Visit::building;
    auto reader = build_coder(index, depth);
    visits_[index] = Visit::built;
    return reader;
  }

  Result<std::unique_ptr<Reader>> build_coder(size_t index, size_t depth) {
    const Coder& coder = block_.coders[index];
    const uint64_t first_input = *first_input_[index];
    const uint64_t output_size = block_.unpack_sizes[index];
    // A single-input coder gets the reader of that input and becomes one decoder with the caller's
    // memory limit and thread count.
    if (coder.num_in_streams == 1) {
      auto input = BRENTA_TRY(get_in_stream(first_input, depth + 1));
      return add_decoder(std::move(input), output_size, coder, password_, limit_kib_, thread_count_,
                         max_segment_input_);
    }
    const auto method = find_method(coder.encoder_method_id());
    if (!method || method->method != Method::BCJ2) {
      return tl::make_unexpected(
          Error::Unsupported("Unsupported multi-input coder: " + method_id_list(coder.encoder_method_id())));
    }
    // The four inputs are passed to make_bcj2_decoder in the order of the coder's input streams.
    if (coder.num_in_streams != 4) return other_failure("BCJ2 coder must declare exactly four input streams");
    std::array<std::unique_ptr<Reader>, 4> inputs;
    for (size_t k = 0; k < inputs.size(); ++k)
      inputs[k] = BRENTA_TRY(get_in_stream(first_input + k, depth + 1));
    return make_bcj2_decoder(std::move(inputs[0]), std::move(inputs[1]), std::move(inputs[2]),
                             std::move(inputs[3]), output_size);
  }

  Result<std::unique_ptr<Reader>> get_in_stream(uint64_t stream, size_t depth) {
    // An input that is a packed stream gets its own SharedBoundedReader over that stream's range,
    // so the inputs can be read in any order over one source.
    for (size_t k = 0; k < block_.packed_streams.size(); ++k) {
      if (block_.packed_streams[k] == stream) {
        return std::make_unique<SharedBoundedReader>(source_, ranges_[k].first, ranges_[k].second);
      }
    }
    // Any other input is fed by a bind pair, and the coder whose output it names is built in its
    // place.
    const auto pair = block_.find_bind_pair_for_in_stream(stream);
    if (!pair) return other_failure("Couldn't find bind pair for stream " + std::to_string(stream));
    return get_in_stream2(block_.bind_pairs[*pair].out_index, depth);
  }

  const Archive& archive_;
  const Block& block_;
  size_t block_index_;
  Source& source_;
  std::span<const uint8_t> password_;
  uint64_t limit_kib_;
  size_t thread_count_;
  uint64_t max_segment_input_;
  // ranges_[k] is the byte range of packed_streams[k].
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  std::array<std::optional<uint64_t>, kMaxCoderTable> first_input_{};
  std::array<Visit, kMaxCoderTable> visits_{};
};

// Reads and drops whatever a callback left unread of an entry, so the next
// entry starts at its own first byte and the entry's CRC is still checked.
IoResult<void> drain(Reader& reader) {
  // Reads in 16 KiB pieces until end of data; any error, including a CRC mismatch from a checking
  // reader, is returned.
  std::array<uint8_t, 16384> scratch{};
  for (;;) {
    const size_t n = BRENTA_TRY(reader.read(scratch));
    if (n == 0) return {};
  }
}

}  // namespace

Result<std::unique_ptr<Reader>> ArchiveReader::block_reader(size_t block_index, uint64_t limit_kib) {
  const Block& block = archive_.blocks[block_index];
  // A block with no more inputs than outputs is one chain of single-stream coders; otherwise the
  // bind-pair graph is built.
  if (block.total_input_streams <= block.total_output_streams)
    return simple_block_reader(block_index, limit_kib);
  return multi_input_block_reader(block_index, limit_kib);
}

Result<std::unique_ptr<Reader>> ArchiveReader::simple_block_reader(size_t block_index, uint64_t limit_kib) {
  const Block& block = archive_.blocks[block_index];
  const StreamMap& map = archive_.stream_map;
  // A simple block reads one pack stream, the block's first.
  const size_t first = map.block_first_pack_stream_index[block_index];
  uint64_t offset = 0;
  // The index is checked before pack_sizes is indexed below, and the absolute offset must fit in
  // 64 bits.
  if (first >= archive_.pack_sizes.size() ||
      __builtin_add_overflow(archive_.pack_pos, kSignatureHeaderSize, &offset) ||
      __builtin_add_overflow(offset, map.pack_stream_offsets[first], &offset)) {
    return other_failure("block offset out of range");
  }

  std::optional<uint64_t> expected_crc;
  // The block's own CRC is used first; a block of one sub-stream otherwise uses that sub-stream's
  // digest, which covers the same bytes.
  if (block.has_crc) {
    expected_crc = block.crc;
  } else if (block.num_unpack_sub_streams == 1 && archive_.sub_streams_info) {
    const size_t sub_stream = map.block_first_sub_stream_index[block_index];
    const SubStreamsInfo& info = *archive_.sub_streams_info;
    if (info.digest_defined.contains(sub_stream) && sub_stream < info.digests.size()) {
      expected_crc = info.digests[sub_stream];
    }
  }

  BRENTA_TRY(source_->seek(SeekFrom::start(offset)));
  uint64_t end = 0;
  // An end that would overflow is taken as the largest value, so the range is then bounded only by
  // the source.
  if (__builtin_add_overflow(offset, archive_.pack_sizes[first], &end))
    end = std::numeric_limits<uint64_t>::max();
  std::unique_ptr<Reader> reader = std::make_unique<SharedBoundedReader>(*source_, offset, end);

  OrderedCoderIter coders(block);
  while (auto next = coders.next()) {
    const auto [index, coder] = *next;
    if (coder->num_in_streams != 1 || coder->num_out_streams != 1) {
      return tl::make_unexpected(Error::Unsupported("Multi input/output stream coders are not supported"));
    }
    const uint64_t output_size = index < block.unpack_sizes.size() ? block.unpack_sizes[index] : 0;
    // Coders are stacked in OrderedCoderIter's order, each taking the previous reader as input.
    reader = BRENTA_TRY(add_decoder(std::move(reader), output_size, *coder, password_, limit_kib,
                                    thread_count_, max_segment_input_));
  }
  // The CRC covers the whole output of the block, so it is checked once all of it has been read.
  if (expected_crc) {
    reader =
        std::make_unique<Crc32VerifyingReader>(std::move(reader), *expected_crc, block.get_unpack_size());
  }
  return reader;
}

Result<std::unique_ptr<Reader>> ArchiveReader::multi_input_block_reader(size_t block_index,
                                                                        uint64_t limit_kib) {
  const Block& block = archive_.blocks[block_index];
  MultiInputBuilder builder(archive_, block_index, *source_, password_, limit_kib, thread_count_,
                            max_segment_input_);
  std::unique_ptr<Reader> reader = BRENTA_TRY(builder.build());
  // A digest of a single sub-stream is not used for multi-input blocks; only the block's own CRC
  // is checked.
  if (block.has_crc)
    reader = std::make_unique<Crc32VerifyingReader>(std::move(reader), block.crc, block.get_unpack_size());
  return reader;
}

// Walks the block's entries from its first one until every sub-stream it
// holds has been delivered. Entries without data that lie between them
// belong to the block too; each gets the empty reader here, once.
Result<bool> ArchiveReader::deliver_block(size_t block_index, Reader& block_data,
                                          const EntryCallback& callback) {
  // Entries share block_data in order, so each must be read to its end before the next starts;
  // drain below sees to that.
  const StreamMap& map = archive_.stream_map;
  const uint64_t sub_streams = archive_.blocks[block_index].num_unpack_sub_streams;
  uint64_t delivered = 0;
  for (size_t i = map.block_first_file_index[block_index];
       i < archive_.files.size() && delivered < sub_streams; ++i) {
    if (map.file_block_index[i] != block_index) continue;
    const ArchiveEntry& entry = archive_.files[i];
    if (entry.has_stream) ++delivered;

    EmptyReader empty;
    std::optional<BoundedReader> bounded;
    std::optional<Crc32VerifyingReader> checked;
    Reader* data = &empty;
    // An entry with a zero-size stream still counts as delivered but gets the empty reader.
    const bool with_data = entry.has_stream && entry.size > 0;
    if (with_data) {
      // With sub-streams of 30 and 70 bytes, the first entry's bounded reader takes bytes 0 to 29
      // of the block and the next one bytes 30 to 99.
      data = &bounded.emplace(block_data, entry.size);
      // The CRC reader sits over the bounded reader, so it checks exactly the entry's bytes.
      if (entry.has_crc) data = &checked.emplace(*bounded, entry.crc, entry.size);
    }
    auto answer = callback(entry, *data);
    if (!answer) {
      // Errors from entries without data are passed on as is; errors while reading data may stem
      // from a wrong password and are marked so when one was given.
      if (!with_data) return answer;
      return tl::make_unexpected(Error::maybe_bad_password(std::move(answer).error(), !password_.empty()));
    }
    // A callback answering false stops all delivery, and nothing is drained.
    if (!*answer) return false;
    BRENTA_TRY(drain(*data));
  }
  return true;
}

Result<void> ArchiveReader::for_each_entries_with_memory_limit(uint64_t limit_kib,
                                                               const EntryCallback& callback) {
  // The limit is clamped into [1, kMaxMemoryLimitKib], so a limit of 0 becomes 1 KiB.
  const uint64_t limit = std::clamp<uint64_t>(limit_kib, 1, kMaxMemoryLimitKib);
  for (size_t b = 0; b < archive_.blocks.size(); ++b) {
    // Each block's memory is checked against the limit before its reader is built; the previous
    // block's reader is released at the end of its iteration.
    BRENTA_TRY(validate_block_memory(archive_.blocks[b], limit));
    std::unique_ptr<Reader> block_data = BRENTA_TRY(block_reader(b, limit));
    // A false answer ends the walk early and still returns success.
    if (!BRENTA_TRY(deliver_block(b, *block_data, callback))) return {};
  }
  for (size_t i = 0; i < archive_.files.size(); ++i) {
    // Entries with a block were handed out above; those with no block index get the empty reader
    // here, after every block.
    if (archive_.stream_map.file_block_index[i]) continue;
    EmptyReader empty;
    if (!BRENTA_TRY(callback(archive_.files[i], empty))) return {};
  }
  return {};
}

}  // namespace brenta
