/*
 * Converts 16-byte UUIDs to and from the 36-character hyphenated text, and mints random values.
 * parse reads the text once: it checks for hyphens at fixed offsets and packs two hex digits into
 * each byte. text writes the same layout back in lower case. generate_v4 and random_u64 both draw
 * from fill_random, which reads getrandom and uses libuuid only for the bytes getrandom did not
 * supply.
 */
#include "support/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace launcher::uuid {
namespace {

constexpr size_t kTextLength = 36;

// These are the offsets where the 8-4-4-4-12 groups end; the other 32 offsets must all be hex
// digits.
bool is_hyphen_position(size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

std::optional<uint8_t> hex_value(char c, HexCase hex_case) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // Upper-case letters count only when the caller asks for HexCase::any; with lower_only, 'A'
  // falls through to nullopt and the whole parse fails.
  if (hex_case == HexCase::any && c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// getrandom(2) never blocks once the kernel pool is ready and only fails where
// the call itself is missing (pre-3.17 kernels, some sandboxes); there libuuid
// still reaches a random source of its own.
void fill_random(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    // A zero return is neither progress nor an error, so the loop tries again; EINTR also retries,
    // while any other error leaves the remaining bytes to the libuuid loop below.
    if (got > 0) {
      out += got;
      size -= static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  // Each round here adds at most six bytes, so filling all 16 bytes of a UUID takes three libuuid
  // calls.
  while (size > 0) {
    uuid_t random;
    uuid_generate_random(random);
    // Bytes 0..5 of a version 4 UUID carry no version or variant bits.
    const size_t take = std::min<size_t>(size, 6);
    std::memcpy(out, random, take);
    out += take;
    size -= take;
  }
}

}  // namespace

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kTextLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 lands after 8, 12, 16 and 20 digits, which puts the
    // hyphens at offsets 8, 13, 18 and 23, where parse expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> parse(std::string_view text, ParseOptions options) {
  // Checking the length first keeps every index in range, and it means the 32 non-hyphen positions
  // fill exactly 16 bytes.
  if (text.size() != kTextLength) return std::nullopt;
  Uuid uuid;
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const auto value = hex_value(text[i], options.hex_case);
    if (!value) return std::nullopt;
    uint8_t& byte = uuid.bytes[nibble / 2];
    // An even nibble overwrites the byte with its high half, and the odd nibble ORs in the low
    // half; for example "12" gives 0x10, then 0x10 | 0x2 = 0x12.
    byte = static_cast<uint8_t>(nibble % 2 == 0 ? *value << 4 : byte | *value);
    ++nibble;
  }
  // The version is read only once the whole text has parsed, so a malformed text fails on its
  // format even when require_v4 is set.
  if (options.require_v4 && uuid.version() != 4) return std::nullopt;
  return uuid;
}

Uuid generate_v4() {
  Uuid uuid;
  fill_random(uuid.bytes.data(), uuid.bytes.size());
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become
  // binary 10 (the RFC 4122 variant), so character 19 of the text is always 8, 9, a or b.
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

uint64_t random_u64() {
  uint8_t bytes[8];
  fill_random(bytes, sizeof bytes);
  uint64_t value = 0;
  // The value is assembled big-endian: bytes[0] ends up in the top eight bits of the result.
  for (uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

}  // namespace launcher::uuid
