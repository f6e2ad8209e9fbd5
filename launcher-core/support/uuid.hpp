// UUIDs as the launcher stores and exchanges them: the 36-character hyphenated
// text (8-4-4-4-12 hex digits) and nothing else, so that a stored id compares
// equal to the same id received later as plain text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::uuid {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Canonical form: lower-case hex, hyphenated.
  std::string text() const;
  // The version nibble (the 13th hex digit of the text).
  int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Upper-case hex digits. A hyphenated UUID text has no other letters, so
// refusing them is the same as requiring the text to equal its canonical form.
enum class HexCase { lower_only, any };

struct ParseOptions {
  HexCase hex_case = HexCase::lower_only;
  // Only the version nibble is checked, never the variant bits: ids minted by
  // other systems with a non-RFC variant but version 4 are still accepted.
  bool require_v4 = false;
};

std::optional<Uuid> parse(std::string_view text, ParseOptions options = {});

// A random (version 4, RFC 4122 variant) UUID from the kernel's generator.
Uuid generate_v4();

// 64 bits from the same generator, for jitter and other non-secret choices.
uint64_t random_u64();

}  // namespace launcher::uuid
