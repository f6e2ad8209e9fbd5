/*
 * Reads RAR 4 and RAR 5 archives in two passes: a header walk that builds a RarArchiveInfo of
 * members, flags, sizes and data offsets without decoding anything, then a data pass that seeks to
 * each member's packed bytes and copies or decodes them into files. walk_rar picks the format by
 * signature and hands a HeaderSource to walk_rar4 or walk_rar5, which step header by header and
 * turn anything malformed into a RarFailure. extract_rar keeps a fixed order: walk, refuse
 * multi-volume archives and members over the limits, register every entry, then raise the reader
 * budget and decode all members in archive order through one shared decoder. Each file is held to
 * its stated size and checked against its CRC32 or BLAKE2sp.
 */
#include "archive/archive_rar.hpp"

#include <blake2.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "records/managed_paths.hpp"
#include "rovere/decoder.hpp"
#include "support/unicode.hpp"

namespace launcher {

// Folds the walk's failure kinds into the three launcher errors: formats and features not handled
// become unsupported, size limits become limit-exceeded, and corrupt data, or any kind that leaves
// the switch, becomes invalid.
LauncherError rar_error(const RarFailure& failure) {
  switch (failure.kind) {
    case RarFailureKind::missing_volume:
    case RarFailureKind::encrypted_archive:
    case RarFailureKind::encrypted_member:
    case RarFailureKind::unsupported_method:
      return unsupported_archive();
    case RarFailureKind::dictionary_too_large:
    case RarFailureKind::resource_limit:
      return archive_limit_exceeded();
    case RarFailureKind::corrupt:
      break;
  }
  return invalid_archive();
}

namespace {

using Walk = tl::expected<RarArchiveInfo, RarFailure>;
using Bytes = std::vector<std::uint8_t>;

// The lengths are given explicitly because each signature holds a zero byte, where a string_view
// built from the literal alone would stop; the two signatures share their first six bytes and
// differ in the seventh.
constexpr std::string_view kRar4Signature("Rar!\x1a\x07\x00", 7);
constexpr std::string_view kRar5Signature("Rar!\x1a\x07\x01\x00", 8);
// A RAR 5 header size above this is refused before any buffer of that size is allocated.
constexpr std::uint64_t kMaxHeaderBytes = 2 * 1024 * 1024;
// 256 GiB; check_limits refuses any member whose packed size is larger.
constexpr std::uint64_t kMaxPackedBytes = 274'877'906'944;  // 256 GiB
// 128 MiB; it bounds both a member's stated dictionary and the decoder's window.
constexpr std::uint64_t kMaxDictionaryBytes = 128 * 1024 * 1024;
// The RAR 2.9 method's PPM blocks name a model of up to 256 MiB; the same
// memory bound as the largest dictionary applies.
constexpr std::uint64_t kMaxPpmModelBytes = 128 * 1024 * 1024;

// Wraps a failure kind and a short detail so walk and check functions can return it directly as
// the error side of their expected.
tl::unexpected<RarFailure> failure(RarFailureKind kind, std::string detail) {
  return tl::make_unexpected(RarFailure{kind, std::move(detail)});
}
tl::unexpected<RarFailure> corrupt(std::string detail) {
  return failure(RarFailureKind::corrupt, std::move(detail));
}

// Little-endian value of `width` bytes, built from the last byte down; bytes 0x34 0x12 with width
// 2 give 0x1234. The caller makes sure `width` bytes are present.
std::uint64_t le(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// True with the sum in `out` when a + b fits in 64 bits, false otherwise, so every offset step can
// refuse a wrap-around.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Positioned reads through the budgeted reader; the walk keeps its own offset.
class HeaderSource {
 public:
  // `length` is the archive's byte length, fixed for the walk; every read is checked against it.
  explicit HeaderSource(HeaderReader& reader, std::uint64_t length) : reader_(reader), length_(length) {}

  std::uint64_t length() const { return length_; }

  // Refuses a range whose end wraps or lies past the archive's length before seeking, so the
  // buffer allocated below is never larger than the archive itself.
  tl::expected<Bytes, RarFailure> read_at(std::uint64_t offset, std::uint64_t count) {
    std::uint64_t end;
    if (!add(offset, count, end) || end > length_) return corrupt("truncated header");
    if (!reader_.seek(static_cast<std::int64_t>(offset), HeaderReader::Whence::start))
      return corrupt("seek failed");
    Bytes bytes(static_cast<std::size_t>(count));
    if (!reader_.read_exact(std::as_writable_bytes(std::span(bytes)))) return corrupt("header read failed");
    return bytes;
  }

 private:
  HeaderReader& reader_;
  std::uint64_t length_;
};

// ---- RAR 4 ----

enum : std::uint8_t {
  kRar4Main = 0x73,
  kRar4File = 0x74,
  kRar4Service = 0x7A,
  kRar4End = 0x7B,
};

// RAR 4 keeps only the low 16 bits of a CRC32 in a header's first two bytes; the CRC covers bytes
// 2 up to `covered`, so `covered` must be at least 2, which the 7-byte minimum from
// read_rar4_header gives.
bool rar4_crc_ok(const Bytes& header, std::size_t covered) {
  const std::uint32_t crc = lzma_crc32(header.data() + 2, covered - 2, 0);
  return (crc & 0xFFFF) == le(header.data(), 2);
}

bool rar4_header_crc_ok(const Bytes& header) {
  return rar4_crc_ok(header, header.size());
}

// RAR 1.5 to 2.0 kept a comment inside the archive header (its flag 0x02)
// or inside a file header (0x08), and their CRC covers the header only up
// to the comment: the archive header's first 13 bytes, a file header up to
// the end of its name.
bool rar4_old_comment_header_crc_ok(const Bytes& h) {
  // A header whose CRC covers all its bytes passes here; only when that fails is the shorter,
  // pre-comment coverage tried.
  if (rar4_header_crc_ok(h)) return true;
  const unsigned flags = static_cast<unsigned>(le(&h[3], 2));
  std::size_t covered = 0;
  if (h[2] == kRar4Main && (flags & 0x02)) {
    covered = 13;
  } else if (h[2] == kRar4File && (flags & 0x08) && h.size() >= 32) {
    // The name ends 32 bytes in, 8 more when flag 0x100 adds high size words, plus the name length
    // at bytes 26 to 27; a 10-byte name without 0x100 gives 42 covered bytes.
    covered = 32 + ((flags & 0x100) ? 8 : 0) + static_cast<std::size_t>(le(&h[26], 2));
  }
  // No comment flag leaves `covered` at 0, and a coverage longer than the header also fails.
  return covered != 0 && covered <= h.size() && rar4_crc_ok(h, covered);
}

void append_utf8(std::string& out, char32_t c) {
  unicode::append_utf8(out, c);
}

// UTF-16 code units to UTF-8; a unit of 0 ends the name, as in a C string.
tl::expected<std::string, RarFailure> utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return corrupt("bad UTF-16 name");
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return corrupt("bad UTF-16 name");
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// RAR's compact 16-bit name encoding: an OEM name, a zero byte, then a high
// byte and groups of two-bit modes that say how each code unit is made.
tl::expected<std::string, RarFailure> decode_rar4_unicode(std::span<const std::uint8_t> field,
                                                          std::size_t zero) {
  // `zero` is the index of the first zero byte in the field, so `oem` is the single-byte name
  // before it and `encoded` everything after it.
  const auto oem = field.first(zero);
  const auto encoded = field.subspan(zero + 1);
  // Caps the decoded name at 65,535 units, so a run of copy modes cannot grow it without bound.
  constexpr std::size_t kMaxUnits = 65'535;
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  auto next = [&]() -> std::optional<std::uint8_t> {
    if (pos >= encoded.size()) return std::nullopt;
    return encoded[pos++];
  };
  // The first encoded byte is the high byte used by modes 1 and 3; without it the name is refused.
  const auto high = next();
  if (!high) return corrupt("bad Unicode name");
  unsigned flags = 0;
  int flag_bits = 0;
  // The loop ends when the encoded bytes run out, so a name may stop partway through a flag byte;
  // the dereference below is safe because this condition was just checked.
  while (pos < encoded.size() && units.size() < kMaxUnits) {
    // Each flag byte carries four two-bit modes read from its top bits down: flags 0b01100011 give
    // modes 1, 2, 0, 3.
    if (flag_bits == 0) {
      flags = *next();
      flag_bits = 8;
    }
    flag_bits -= 2;
    const unsigned mode = (flags >> flag_bits) & 3;
    // Mode 0 takes one byte as the whole unit; mode 1 puts the shared high byte above it.
    if (mode == 0 || mode == 1) {
      const auto low = next();
      if (!low) return corrupt("bad Unicode name");
      units.push_back(static_cast<std::uint16_t>(*low | (mode == 1 ? *high << 8 : 0)));
    } else if (mode == 2) {
      const auto low = next();
      const auto up = next();
      if (!low || !up) return corrupt("bad Unicode name");
      units.push_back(static_cast<std::uint16_t>(*low | (*up << 8)));
    } else {
      // Mode 3 copies a run of the OEM name's bytes at the same positions: the low seven bits plus
      // 2 give the run length, so 0x03 copies five units, and bit 0x80 brings a correction byte
      // added to each copied byte, with the high byte placed above.
      const auto length = next();
      if (!length) return corrupt("bad Unicode name");
      std::optional<std::uint8_t> correction;
      if (*length & 0x80) {
        correction = next();
        if (!correction) return corrupt("bad Unicode name");
      }
      for (unsigned n = (*length & 0x7F) + 2; n > 0 && units.size() < kMaxUnits; --n) {
        const std::size_t at = units.size();
        // A run may only copy positions the OEM name actually has.
        if (at >= oem.size()) return corrupt("bad Unicode name");
        units.push_back(correction
                            ? static_cast<std::uint16_t>(((oem[at] + *correction) & 0xFF) | (*high << 8))
                            : static_cast<std::uint16_t>(oem[at]));
      }
    }
  }
  return utf16_to_utf8(units);
}

// Without the Unicode flag, or when the field has no zero byte, the name is the field's bytes up
// to any zero byte, taken as they stand.
tl::expected<std::string, RarFailure> rar4_name(std::span<const std::uint8_t> field, bool unicode) {
  const auto zero = std::find(field.begin(), field.end(), 0);
  std::string name;
  if (unicode && zero != field.end()) {
    name = TRY(decode_rar4_unicode(field, static_cast<std::size_t>(zero - field.begin())));
  } else {
    name.assign(field.begin(), zero);
  }
  // Windows separators, as every RAR 4 reader turns them.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The fixed part of a RAR 4 file header is 32 bytes: packed size at 7, unpacked size at 11, host
// at 15, CRC32 at 16, version at 24, method at 25, name length at 26 and attributes at 28.
tl::expected<RarMember, RarFailure> parse_rar4_file(const Bytes& h) {
  if (h.size() < 32) return corrupt("short file header");
  const unsigned flags = static_cast<unsigned>(le(&h[3], 2));
  RarMember m;
  m.packed_size = le(&h[7], 4);
  std::uint64_t unpacked = le(&h[11], 4);
  const std::uint8_t host = h[15];
  m.crc32 = static_cast<std::uint32_t>(le(&h[16], 4));
  m.unpack_version = h[24];
  m.method = h[25];
  const std::size_t name_size = static_cast<std::size_t>(le(&h[26], 2));
  m.attributes = le(&h[28], 4);
  std::size_t at = 32;
  // Flag 0x100 adds four high bytes to each size, and the name then starts at 40 instead of 32.
  if (flags & 0x100) {
    if (h.size() < 40) return corrupt("short file header");
    m.packed_size |= le(&h[32], 4) << 32;
    unpacked |= le(&h[36], 4) << 32;
    at = 40;
  }
  if (at + name_size > h.size()) return corrupt("name past the header");
  m.unpacked_size = unpacked;
  m.name = TRY(rar4_name(std::span(h).subspan(at, name_size), flags & 0x200));
  // Low flag bits: 0x01 and 0x02 mark data continued from or into another volume, 0x04 encryption,
  // 0x10 a member that continues the solid stream.
  m.split_before = flags & 0x01;
  m.split_after = flags & 0x02;
  m.encrypted = flags & 0x04;
  m.solid = flags & 0x10;
  // RAR 1.5 on MS-DOS may mark a folder by its attribute alone.
  m.is_directory = (flags & 0xE0) == 0xE0 || (m.unpack_version == 15 && host == 0 && (m.attributes & 0x10));
  // Bits 5 to 7 pick a dictionary of 64 KiB shifted left by their value: 4 gives 1 MiB. All three
  // set marks a folder, which gets no dictionary.
  m.dictionary_bytes = m.is_directory ? 0 : (std::uint64_t{64} * 1024) << ((flags >> 5) & 7);
  // Unix and BeOS store a Unix mode; the others store DOS/Windows attributes.
  m.unix_host = host == 3 || host == 5;
  return m;
}

// One header of any kind: its full bytes, read after the 7-byte base tells
// its size.
tl::expected<Bytes, RarFailure> read_rar4_header(HeaderSource& source, std::uint64_t offset) {
  // Bytes 5 to 6 of the 7-byte base give the header's full size, at most 65,535, which is then
  // read again from the same offset.
  Bytes base = TRY(source.read_at(offset, 7));
  const std::uint64_t size = le(&base[5], 2);
  // Below 7 the header could not even hold its base, and the CRC and type reads after it would run
  // short.
  if (size < 7) return corrupt("header size below 7");
  return source.read_at(offset, size);
}

// Bytes of data that follow an old-style block: its ADD_SIZE when it has one.
tl::expected<std::uint64_t, RarFailure> rar4_block_data(const Bytes& h) {
  // Flag 0x8000 says four bytes at offset 7 give the size of data following the block; without it
  // nothing follows.
  if (!(le(&h[3], 2) & 0x8000)) return 0;
  if (h.size() < 11) return corrupt("short block");
  return le(&h[7], 4);
}

// Walks the headers one after another from just past the signature; each step moves past the
// header and the data it announces. Only an end header or reaching exactly the archive's length
// stops it.
Walk walk_rar4(HeaderSource& source) {
  RarArchiveInfo info;
  info.version = 4;
  std::uint64_t offset = kRar4Signature.size();
  bool seen_main = false;
  while (offset != source.length()) {
    const Bytes h = TRY(read_rar4_header(source, offset));
    const std::uint8_t type = h[2];
    const unsigned flags = static_cast<unsigned>(le(&h[3], 2));
    // Nothing but the archive header may come first.
    if (!seen_main && type != kRar4Main) return corrupt("no archive header");
    std::uint64_t data = 0;
    switch (type) {
      case kRar4Main:
        // The archive header must be unique, at least 13 bytes long and pass its CRC, allowing for
        // an old-style comment.
        if (seen_main || h.size() < 13 || !rar4_old_comment_header_crc_ok(h))
          return corrupt("bad archive header");
        seen_main = true;
        // Everything after an archive header with this flag is encrypted.
        if (flags & 0x80) return failure(RarFailureKind::encrypted_archive, "encrypted headers");
        info.volume = flags & 0x01;
        // Flag 0x08 makes a solid archive; 0x100 marks the first volume.
        info.solid = flags & 0x08;
        info.first_volume = flags & 0x100;
        break;
      case kRar4File:
      case kRar4Service: {
        if (!rar4_old_comment_header_crc_ok(h)) return corrupt("file header CRC");
        RarMember member = TRY(parse_rar4_file(h));
        // A file or service header's data is its packed size, skipped to reach the next header.
        data = member.packed_size;
        member.data_offset = offset + h.size();
        // RAR 1.5 wrote no per-file solid flag: the archive's says it.
        member.continues = member.unpack_version < 20 ? info.solid && !info.members.empty() : member.solid;
        // Service headers are read and checked but not kept as members; only their data is
        // skipped.
        if (type == kRar4File) info.members.push_back(std::move(member));
        break;
      }
      case kRar4End:
        if (!rar4_header_crc_ok(h)) return corrupt("end header CRC");
        // End header flag 0x01 says more volumes follow, which spans_volumes then refuses.
        info.more_volumes = flags & 0x01;
        return info;
      case 0x75:  // old comment, AV, subblock, recovery and signature blocks
      case 0x76:
      case 0x77:
      case 0x78:
      case 0x79:
        data = TRY(rar4_block_data(h));
        break;
      default:
        return corrupt("unknown header type");
    }
    std::uint64_t next;
    // The next header must start inside the archive or exactly at its end; going past the end, or
    // a sum that wraps, is corrupt.
    if (!add(offset, h.size(), next) || !add(next, data, next) || next > source.length())
      return corrupt("data past the end");
    offset = next;
  }
  // An archive that ends with no end header still counts when its archive header was seen.
  if (!seen_main) return corrupt("no archive header");
  return info;
}

// ---- RAR 5 ----

// Reads RAR 5's little-endian base-128 numbers from one header's bytes.
class FieldReader {
 public:
  FieldReader(const Bytes& bytes, std::size_t begin, std::size_t end)
      : bytes_(bytes), pos_(begin), end_(end) {}

  // Seven bits per byte, lowest first, with 0x80 meaning another byte follows: E5 8E 26 give 0x65
  // + (0x0E << 7) + (0x26 << 14) = 624485. At bit 63 only the lowest bit may be set, so the value
  // stays within 64 bits.
  tl::expected<std::uint64_t, RarFailure> vint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= end_) return corrupt("truncated number");
      const std::uint8_t byte = bytes_[pos_++];
      if (shift == 63 && (byte & 0x7E)) return corrupt("number over 64 bits");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return value;
    }
    return corrupt("number over 64 bits");
  }

  tl::expected<std::uint64_t, RarFailure> fixed(int width) {
    // Checks the width against the bytes left before reading; `end_ - pos_` does not wrap because
    // reads never move `pos_` past `end_`.
    if (end_ - pos_ < static_cast<std::size_t>(width)) return corrupt("truncated field");
    const std::uint64_t value = le(&bytes_[pos_], width);
    pos_ += static_cast<std::size_t>(width);
    return value;
  }

  // Returns a view into the header's own bytes, valid only while that header lives, and moves past
  // them.
  tl::expected<std::span<const std::uint8_t>, RarFailure> bytes(std::uint64_t count) {
    if (end_ - pos_ < count) return corrupt("truncated field");
    std::span<const std::uint8_t> out(bytes_.data() + pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return out;
  }

  std::size_t position() const { return pos_; }
  bool done() const { return pos_ >= end_; }

 private:
  const Bytes& bytes_;
  std::size_t pos_;
  std::size_t end_;
};

enum : std::uint64_t {
  kRar5Main = 1,
  kRar5File = 2,
  kRar5Service = 3,
  kRar5Encryption = 4,
  kRar5End = 5,
};

struct Rar5Header {
  Bytes bytes;                   // the header data after its size field
  std::uint64_t total_size = 0;  // CRC, size field and header data
  std::uint64_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t extra_size = 0;
  std::uint64_t data_size = 0;
  std::size_t fields_begin = 0;  // first type-specific field
  std::size_t fields_end = 0;    // where the extra area begins
};

// A RAR 5 header is a CRC32, a base-128 size and then that many bytes; the CRC covers the size
// field and the header bytes, and the result keeps the type, flags, the optional extra and data
// sizes, and the bounds of its type-specific fields.
tl::expected<Rar5Header, RarFailure> read_rar5_header(HeaderSource& source, std::uint64_t offset) {
  // CRC32 and the size, a number of up to ten bytes.
  const std::uint64_t available = source.length() - offset;
  // Fourteen bytes cover the 4-byte CRC and the longest size field of ten bytes, or fewer when the
  // archive ends sooner.
  const Bytes start = TRY(source.read_at(offset, std::min<std::uint64_t>(available, 14)));
  // Needs the CRC and at least one size byte.
  if (start.size() < 5) return corrupt("truncated header");
  FieldReader size_field(start, 4, start.size());
  const std::uint64_t size = TRY(size_field.vint());
  if (size > kMaxHeaderBytes) return failure(RarFailureKind::resource_limit, "header over 2 MiB");
  if (size == 0) return corrupt("empty header");
  const std::size_t size_end = size_field.position();
  Rar5Header header;
  // Reads the whole header again from its start, so the CRC can be checked over the size field and
  // the data together.
  const Bytes whole = TRY(source.read_at(offset, size_end + size));
  const std::uint32_t crc = lzma_crc32(whole.data() + 4, whole.size() - 4, 0);
  if (crc != le(whole.data(), 4)) return corrupt("header CRC");
  header.bytes.assign(whole.begin() + static_cast<std::ptrdiff_t>(size_end), whole.end());
  header.total_size = whole.size();
  FieldReader fields(header.bytes, 0, header.bytes.size());
  header.type = TRY(fields.vint());
  header.flags = TRY(fields.vint());
  // Header flag 0x1 adds an extra-area size and 0x2 a data-area size, in that order.
  if (header.flags & 0x1) header.extra_size = TRY(fields.vint());
  if (header.flags & 0x2) header.data_size = TRY(fields.vint());
  header.fields_begin = fields.position();
  // The extra area sits at the header's end and must fit after the common fields; `fields_end` is
  // where it begins.
  if (header.extra_size > header.bytes.size() - header.fields_begin)
    return corrupt("extra area past the header");
  header.fields_end = header.bytes.size() - static_cast<std::size_t>(header.extra_size);
  return header;
}

RarRedirection redirection_kind(std::uint64_t type) {
  switch (type) {
    case 1:
      return RarRedirection::unix_link;
    case 2:
      return RarRedirection::windows_link;
    case 3:
      return RarRedirection::junction;
    case 4:
      return RarRedirection::hard_link;
    case 5:
      return RarRedirection::file_copy;
    default:
      return RarRedirection::unknown;
  }
}

// Steps through the extra area's records, each a size, then a type and its fields; whatever a
// record holds beyond the fields read here is skipped by moving the area reader past its whole
// size.
tl::expected<void, RarFailure> parse_rar5_extra(const Rar5Header& h, RarMember& m) {
  FieldReader area(h.bytes, h.fields_end, h.bytes.size());
  while (!area.done()) {
    const std::uint64_t size = TRY(area.vint());
    const std::size_t record_begin = area.position();
    // A record size of zero or one reaching past the header is refused.
    if (size == 0 || size > h.bytes.size() - record_begin) return corrupt("extra record past the header");
    FieldReader record(h.bytes, record_begin, record_begin + static_cast<std::size_t>(size));
    const std::uint64_t type = TRY(record.vint());
    if (type == 1) {
      m.encrypted = true;
    } else if (type == 2) {
      // Hash record: only hash type 0, a 32-byte BLAKE2sp digest, is kept; other hash types leave
      // the member without a digest.
      if (TRY(record.vint()) == 0) {
        const auto digest = TRY(record.bytes(32));
        std::array<std::uint8_t, 32> value{};
        std::copy(digest.begin(), digest.end(), value.begin());
        m.blake2sp = value;
      }
    } else if (type == 5) {
      // Type 5 is a file-system redirection; register_members refuses any member that has one.
      m.redirection = redirection_kind(TRY(record.vint()));
    }
    TRY(area.bytes(size));
  }
  return {};
}

// File flags: 0x1 a folder, 0x2 a 4-byte time that is skipped, 0x4 a CRC32, 0x8 an unknown
// unpacked size, in which case the member has no stated size.
tl::expected<RarMember, RarFailure> parse_rar5_file(const Rar5Header& h) {
  FieldReader fields(h.bytes, h.fields_begin, h.fields_end);
  RarMember m;
  const std::uint64_t file_flags = TRY(fields.vint());
  const std::uint64_t unpacked = TRY(fields.vint());
  m.attributes = TRY(fields.vint());
  if (file_flags & 0x2) TRY(fields.fixed(4));
  if (file_flags & 0x4) m.crc32 = static_cast<std::uint32_t>(TRY(fields.fixed(4)));
  const std::uint64_t compression = TRY(fields.vint());
  const std::uint64_t host = TRY(fields.vint());
  const std::uint64_t name_size = TRY(fields.vint());
  const auto name = TRY(fields.bytes(name_size));
  m.name.assign(name.begin(), name.end());
  m.is_directory = file_flags & 0x1;
  if (!(file_flags & 0x8)) m.unpacked_size = unpacked;
  m.packed_size = h.data_size;
  // Compression info: bits 0 to 5 are the format version added to 50, bit 6 solid, bits 7 to 9 the
  // method, bits 10 to 13 a dictionary of 128 KiB shifted left, so 5 gives 4 MiB.
  m.unpack_version = 50 + static_cast<unsigned>(compression & 0x3F);
  m.solid = compression & 0x40;
  m.continues = m.solid;
  m.method = static_cast<unsigned>((compression >> 7) & 0x7);
  m.dictionary_bytes = m.is_directory ? 0 : (std::uint64_t{128} * 1024) << ((compression >> 10) & 0xF);
  m.unix_host = host == 1;
  // Header flags 0x08 and 0x10 mark data split from or into another volume.
  m.split_before = h.flags & 0x08;
  m.split_after = h.flags & 0x10;
  // Extra records may set encryption, a digest or a redirection on the member, so they are read
  // after the fixed fields.
  auto extra = parse_rar5_extra(h, m);
  if (!extra) return tl::make_unexpected(extra.error());
  return m;
}

// Same header walk as walk_rar4 for RAR 5; the data offset of each member is just past its whole
// header, CRC and size field included.
Walk walk_rar5(HeaderSource& source) {
  RarArchiveInfo info;
  info.version = 5;
  std::uint64_t offset = kRar5Signature.size();
  bool seen_main = false;
  while (offset != source.length()) {
    const Rar5Header h = TRY(read_rar5_header(source, offset));
    // Encrypted headers are refused at once, before the archive-header check.
    if (h.type == kRar5Encryption) return failure(RarFailureKind::encrypted_archive, "encrypted headers");
    if (!seen_main && h.type != kRar5Main) return corrupt("no archive header");
    FieldReader fields(h.bytes, h.fields_begin, h.fields_end);
    switch (h.type) {
      case kRar5Main: {
        if (seen_main) return corrupt("second archive header");
        seen_main = true;
        const std::uint64_t flags = TRY(fields.vint());
        info.volume = flags & 0x1;
        // Main flag 0x1 marks a volume, 0x2 adds a volume number and 0x4 a solid archive.
        if (flags & 0x2) info.volume_number = TRY(fields.vint());
        info.solid = flags & 0x4;
        break;
      }
      case kRar5File:
      case kRar5Service: {
        RarMember member = TRY(parse_rar5_file(h));
        member.data_offset = offset + h.total_size;
        if (h.type == kRar5File) info.members.push_back(std::move(member));
        break;
      }
      case kRar5End:
        // Some writers leave the end flags out altogether.
        if (!fields.done()) info.more_volumes = TRY(fields.vint()) & 0x1;
        return info;
      default:
        // An unknown header type is only passed over when its flag 0x4 allows skipping it.
        if (!(h.flags & 0x4)) return corrupt("unknown header type");
        break;
    }
    std::uint64_t next;
    if (!add(offset, h.total_size, next) || !add(next, h.data_size, next) || next > source.length())
      return corrupt("data past the end");
    offset = next;
  }
  if (!seen_main) return corrupt("no archive header");
  return info;
}

}  // namespace

// The RAR 5 signature is tried first and the RAR 4 one only when it does not match; an archive
// shorter than a signature is simply not matched by it.
Walk walk_rar(HeaderReader& reader) {
  auto length = reader.length();
  if (!length) return corrupt("no length");
  HeaderSource source(reader, *length);
  if (*length >= kRar5Signature.size()) {
    const Bytes start = TRY(source.read_at(0, kRar5Signature.size()));
    if (std::equal(kRar5Signature.begin(), kRar5Signature.end(), start.begin())) return walk_rar5(source);
  }
  if (*length >= kRar4Signature.size()) {
    const Bytes start = TRY(source.read_at(0, kRar4Signature.size()));
    if (std::equal(kRar4Signature.begin(), kRar4Signature.end(), start.begin())) return walk_rar4(source);
  }
  return corrupt("not a RAR archive");
}

namespace {

// ---- checks before anything is written ----

bool spans_volumes(const RarArchiveInfo& info) {
  // Any volume flag, a volume number other than 0, or a member split across volumes makes the
  // archive multi-volume.
  if (info.volume || info.first_volume || info.more_volumes || info.volume_number.value_or(0) != 0)
    return true;
  return std::any_of(info.members.begin(), info.members.end(),
                     [](const RarMember& m) { return m.split_before || m.split_after; });
}

// The limits the reader enforces as it reads each member's header.
tl::expected<void, RarFailure> check_limits(const RarArchiveInfo& info, std::uint64_t max_unpacked) {
  // A member of unknown unpacked size passes the size check here as 0; the writer bounds it later
  // as data arrives.
  for (const auto& m : info.members) {
    if (m.dictionary_bytes > kMaxDictionaryBytes)
      return failure(RarFailureKind::dictionary_too_large, "dictionary over 128 MiB");
    if (m.packed_size > kMaxPackedBytes || m.unpacked_size.value_or(0) > max_unpacked)
      return failure(RarFailureKind::resource_limit, "member over the size limits");
  }
  return {};
}

// Stored data, copied as it is.
bool is_stored(const RarMember& m, int version) {
  // RAR 4 marks stored data as method 0x30, RAR 5 as method 0.
  return version == 4 ? m.method == 0x30 : m.method == 0;
}

// What the decoders here can decode, solid or not: in RAR 4 stored data and
// the RAR 1.5, 2.0 and 2.9 methods; in RAR 5 stored data and the RAR 5.0
// method (compression version 0), of stated or unknown size, with any
// dictionary up to the 128 MiB limit.
bool decodable(const RarMember& m, int version) {
  return m.is_directory || is_stored(m, version) || rar_decoder_method(m, version);
}

bool allowed_type(const RarMember& m) {
  // On a Unix host only a mode with no type, a folder (0x4000) or a regular file (0x8000) passes,
  // so links and device nodes are refused.
  if (m.unix_host) {
    const auto type = m.attributes & 0xF000;
    return type == 0 || type == 0x4000 || type == 0x8000;
  }
  return !(m.attributes & 0x400);  // a reparse point: a Windows link or junction
}

// Every entry is checked and registered before any data is written, so one refused member stops
// the extraction before a file exists.
Result<void> register_members(ArchiveExtractor& extractor, const RarArchiveInfo& info) {
  for (const auto& m : info.members) {
    if (m.encrypted || !decodable(m, info.version)) return fail(unsupported_archive());
    if (m.redirection != RarRedirection::none || !allowed_type(m)) return fail(invalid_archive());
    TRY(extractor.register_entry(m.name, m.is_directory));
  }
  return {};
}

// A folder is made at once; a file is created and filled by `copy`, then
// held to its stated size. An error the writer kept is the result, whatever
// `copy` says after it.
template <class Copy>
Result<void> write_member(ArchiveExtractor& extractor, const RarMember& m, Copy&& copy) {
  if (m.is_directory) {
    TRY(extractor.make_directory(m.name));
    return {};
  }
  // A stated size larger than the bytes left is refused before the file is created.
  if (m.unpacked_size && *m.unpacked_size > extractor.remaining_bytes())
    return fail(archive_limit_exceeded());
  fs::UniqueFd file = TRY(extractor.create_file(m.name));
  EntryWriter writer(extractor, std::move(file), m.unpacked_size);
  Result<void> copied = copy(writer);
  // The writer's own error wins, since a refused write also fails the copy with a less precise
  // error.
  if (writer.error()) return fail(*writer.error());
  TRY(std::move(copied));
  // A stated size must be met exactly: fewer bytes written is invalid.
  if (m.unpacked_size && *m.unpacked_size != writer.written()) return fail(invalid_archive());
  return extractor.finish_entry(m.name, writer);
}

// ---- the data pass, ours ----

// The member's packed bytes, read from where the walk found them.
class PackedSource final : public rovere::Source {
 public:
  PackedSource(HeaderReader& reader, std::uint64_t size) : reader_(reader), left_(size) {}

  // Never asks the reader for more than the bytes left, so decoding cannot run into the next
  // header; returns 0 once the member's packed size is used up. The caller seeks to the data
  // first.
  rovere::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
    if (want == 0) return 0;
    auto got = reader_.read(std::as_writable_bytes(into.first(want)));
    if (!got) return rovere::fail(rovere::ErrorKind::input, "package read failed");
    left_ -= *got;
    return *got;
  }

 private:
  HeaderReader& reader_;
  std::uint64_t left_;
};

// Hands the decoded bytes on and keeps their CRC32, and their BLAKE2sp when
// the member states one.
class MemberSink final : public rovere::Sink {
 public:
  // The BLAKE2sp state is only set up when the member states a digest; the digest is 32 bytes.
  explicit MemberSink(const RarDataWriter& write, bool blake2 = false) : write_(write), blake2_(blake2) {
    if (blake2_) blake2sp_init(&blake2_state_, 32);
  }

  rovere::Result<void> write(std::span<const std::uint8_t> bytes) override {
    // The CRC32 is chained over every block, starting from 0, so after the last write it covers
    // the whole member.
    crc_ = lzma_crc32(bytes.data(), bytes.size(), crc_);
    if (blake2_) blake2sp_update(&blake2_state_, bytes.data(), bytes.size());
    if (!write_(std::as_bytes(bytes))) return rovere::fail(rovere::ErrorKind::output, "writer refused");
    return {};
  }
  std::uint32_t crc() const { return crc_; }
  // Whether the bytes match every checksum the member states.
  bool matches(const RarMember& m) {
    if (m.crc32 && *m.crc32 != crc_) return false;
    if (m.blake2sp) {
      std::array<std::uint8_t, 32> digest{};
      if (!blake2_) return false;
      blake2sp_final(&blake2_state_, digest.data(), digest.size());
      if (digest != *m.blake2sp) return false;
    }
    return true;
  }

 private:
  const RarDataWriter& write_;
  std::uint32_t crc_ = 0;
  bool blake2_;
  blake2sp_state blake2_state_{};
};

rovere::Result<void> copy_stored(PackedSource& source, std::uint64_t size, MemberSink& sink) {
  // At most 256 KiB at a time; a member of 0 bytes gets an empty buffer and the loop does not run.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 256 * 1024)));
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t got = ROVERE_TRY(source.read(buffer));
    // A read of 0 before `size` bytes arrive means the packed data ended early.
    if (got == 0) return rovere::corrupt("stored data cut short");
    ROVERE_TRY(sink.write(std::span(buffer).first(got)));
    left -= got;
  }
  return {};
}

LauncherError decoder_error(const rovere::Error& error) {
  switch (error.kind) {
    case rovere::ErrorKind::unsupported:
      return unsupported_archive();
    case rovere::ErrorKind::limit:
      return archive_limit_exceeded();
    case rovere::ErrorKind::corrupt:
    case rovere::ErrorKind::input:
    case rovere::ErrorKind::output:
      break;
  }
  return invalid_archive();
}

}  // namespace

namespace {

// The same 128 MiB bounds the decoder's window and its PPM model.
constexpr rovere::Limits kDecoderLimits{.max_window_bytes = kMaxDictionaryBytes,
                                        .max_model_bytes = kMaxPpmModelBytes};

// A member's data through `decoder`, which holds the archive's stream:
// stored data is copied and leaves the stream as it is; an empty RAR 4
// member (no packed and no unpacked bytes) is empty; compressed data
// continues the stream or starts a new one. A RAR 5 member of unknown size
// takes what its stream holds, bounded by `write` as it goes.
Result<void> copy_data_of(HeaderReader& reader, int version, const RarMember& member,
                          rovere::Decoder& decoder, const RarDataWriter& write) {
  // Dispatches one member to copying or decoding after the reader is seeked to its data, then
  // checks the result against the member's checksums.
  const bool stored = is_stored(member, version);
  const auto method = rar_decoder_method(member, version);
  // RAR 4 members always carry a stated size from parse_rar4_file, so the decode call below can
  // read it.
  if (member.encrypted || (version == 4 && !member.unpacked_size) || (!stored && !method))
    return fail(unsupported_archive());
  if (!reader.seek(static_cast<std::int64_t>(member.data_offset), HeaderReader::Whence::start))
    return fail(invalid_archive());
  PackedSource source(reader, member.packed_size);
  MemberSink sink(write, member.blake2sp.has_value());
  rovere::Result<void> copied;
  if (stored) {
    // Stored data is what it is; the writer holds it to the stated size.
    copied = copy_stored(source, member.packed_size, sink);
  } else if (version == 5 || member.packed_size != 0 || *member.unpacked_size != 0) {
    try {
      copied = decoder.decode({.method = *method,
                               .packed_size = member.packed_size,
                               .unpacked_size = member.unpacked_size,
                               .continues = member.continues,
                               .dictionary_bytes = member.dictionary_bytes},
                              source, sink);
    } catch (const std::bad_alloc&) {
      // An allocation failure inside the decoder counts as a limit being exceeded.
      return fail(archive_limit_exceeded());
    }
  }
  if (!copied) return fail(decoder_error(copied.error()));
  // Checksums are checked only after all data has been written out.
  if (!sink.matches(member)) return fail(invalid_archive());
  return {};
}

}  // namespace

// RAR 5 takes methods 1 to 5 only with format version 0 (unpack version 50); RAR 4 takes methods
// 0x31 to 0x35, picking the decoder by unpack version: 15, 20 or 26, 29 or 36. Folders and stored
// data get no method.
std::optional<rovere::Method> rar_decoder_method(const RarMember& member, int version) {
  if (member.is_directory) return std::nullopt;
  if (version == 5) {
    if (member.method == 0 || member.method > 5 || member.unpack_version != 50) return std::nullopt;
    return rovere::Method::rar50;
  }
  if (member.method == 0x30 || member.method > 0x35) return std::nullopt;
  switch (member.unpack_version) {
    case 15:
      return rovere::Method::rar15;
    case 20:
    case 26:
      return rovere::Method::rar20;
    case 29:
    case 36:
      return rovere::Method::rar29;
    default:
      return std::nullopt;
  }
}

// The largest window any member needs, so one decoder can serve the whole archive; 0 when nothing
// needs decoding.
std::uint64_t rar_window_bytes(const RarArchiveInfo& info) {
  std::uint64_t bytes = 0;
  for (const auto& m : info.members) {
    if (const auto method = rar_decoder_method(m, info.version))
      bytes = std::max(bytes, rovere::window_bytes(*method, m.dictionary_bytes));
  }
  return bytes;
}

// Copies a single RAR 4 member with a decoder of its own; since a new decoder holds no earlier
// stream, a compressed member that continues one is refused.
Result<void> copy_rar4_member(HeaderReader& reader, const RarMember& member, const RarDataWriter& write) {
  if (member.continues && member.method != 0x30) return fail(unsupported_archive());
  const auto method = rar_decoder_method(member, 4);
  rovere::Decoder decoder(method ? rovere::window_bytes(*method, member.dictionary_bytes) : 0,
                          kDecoderLimits);
  return copy_data_of(reader, 4, member, decoder, write);
}

namespace {

Result<void> extract_data_member(ArchiveExtractor& extractor, HeaderReader& reader,
                                 const RarArchiveInfo& info, const RarMember& m, rovere::Decoder& decoder) {
  // The extractor's control is checked before each member, so extraction can stop between members.
  TRY(check_control(extractor.control()));
  return write_member(extractor, m, [&](EntryWriter& writer) {
    const RarDataWriter write = [&writer](std::span<const std::byte> bytes) {
      while (!bytes.empty()) {
        // The decoder's output is handed to the writer in slices of at most kChunkBytes; a refused
        // slice stops the write.
        const auto slice = bytes.first(std::min(bytes.size(), ArchiveExtractor::kChunkBytes));
        if (!writer.write(slice)) return false;
        bytes = bytes.subspan(slice.size());
      }
      return true;
    };
    return copy_data_of(reader, info.version, m, decoder, write);
  });
}

// Members in archive order, so a solid member finds the stream the one
// before it left; one decoder, and so one window, for the whole archive.
Result<void> copy_data(ArchiveExtractor& extractor, int fd, HeaderReader::Budget budget,
                       const RarArchiveInfo& info) {
  // A fresh reader over the same descriptor with the raised budget, separate from the one the walk
  // used.
  HeaderReader reader(fd, std::move(budget));
  rovere::Decoder decoder(rar_window_bytes(info), kDecoderLimits);
  for (const auto& m : info.members) TRY(extract_data_member(extractor, reader, info, m, decoder));
  return {};
}

}  // namespace

Result<void> extract_rar(ArchiveExtractor& extractor, int fd) {
  // The walk reads from offset 0 through the reader, so the descriptor is rewound first.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errors::filesystem());
  auto budget = HeaderReader::make_budget();
  HeaderReader reader(fd, budget);
  auto walked = walk_rar(reader);
  if (!walked) return fail(rar_error(walked.error()));
  const RarArchiveInfo& info = *walked;
  if (spans_volumes(info)) return fail(unsupported_archive());
  auto limits = check_limits(info, extractor.max_total_bytes());
  if (!limits) return fail(rar_error(limits.error()));
  TRY(register_members(extractor, info));
  // The budget is raised only once every header is walked and every entry registered, for the data
  // pass.
  HeaderReader::raise_to_maximum(budget);
  return copy_data(extractor, fd, budget, info);
}

}  // namespace launcher
