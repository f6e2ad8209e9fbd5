/*
 * Implements the UTF-8 helpers in two layers. A strict decoder of its own (lead_rule,
 * decode_strict) is what validation, decoding, trimming and the length counts loop over. Thin
 * wrappers convert to ICU's UTF-16 strings for normalization and case mapping, and back again. The
 * decoder advances a byte offset owned by the caller, so every loop here calls it until that
 * offset reaches the end. The ICU normalizer instances are fetched on each call, and any ICU
 * failure aborts the process instead of returning.
 */
#include "support/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace launcher::unicode {
namespace {

// The lead byte decides the length and the range allowed for the second byte;
// the narrowed second-byte ranges are what exclude overlongs, surrogates and
// values above U+10FFFF (Unicode Table 3-7, "Well-Formed UTF-8 Byte Sequences").
struct LeadRule {
  int length;
  uint8_t second_low;
  uint8_t second_high;
};

// Lead bytes 0x80–0xC1 and 0xF5–0xFF give nullopt: continuation bytes cannot start a sequence, and
// C0, C1 and F5 up could only start overlong or out-of-range ones. 0xE0 and 0xED must be tested
// before the general 0xE1–0xEF range, or they would get its wide second-byte range.
std::optional<LeadRule> lead_rule(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return LeadRule{2, 0x80, 0xBF};
  if (lead == 0xE0) return LeadRule{3, 0xA0, 0xBF};
  if (lead == 0xED) return LeadRule{3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return LeadRule{3, 0x80, 0xBF};
  if (lead == 0xF0) return LeadRule{4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return LeadRule{4, 0x80, 0xBF};
  if (lead == 0xF4) return LeadRule{4, 0x80, 0x8F};
  return std::nullopt;
}

bool is_continuation(uint8_t byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// Decodes one code point at `offset`; on ill-formed input consumes the maximal
// subpart (at least one byte) and reports nullopt.
std::optional<char32_t> decode_strict(std::string_view text, size_t& offset) {
  // Precondition: offset < text.size(); every caller checks this first.
  const auto lead = static_cast<uint8_t>(text[offset]);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  const auto rule = lead_rule(lead);
  if (!rule) {
    ++offset;
    return std::nullopt;
  }
  const size_t available = text.size() - offset;
  // The lead keeps its low bits under the mask 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // "\xC3\xA9": 0xC3 & 0x1F = 3, then (3 << 6) | (0xA9 & 0x3F) = 0xE9, which is U+00E9.
  char32_t value = lead & (0x7F >> rule->length);
  for (int i = 1; i < rule->length; ++i) {
    if (static_cast<size_t>(i) >= available) {
      offset += i;
      return std::nullopt;
    }
    const auto byte = static_cast<uint8_t>(text[offset + i]);
    // Only the second byte uses the narrowed range; later bytes need just 0x80–0xBF.
    const bool fits = i == 1 ? byte >= rule->second_low && byte <= rule->second_high : is_continuation(byte);
    if (!fits) {
      // The offset moves past the i bytes that were well formed so far, and the offending byte
      // starts the next read. For "\xF0\x9F\x98a" the first three bytes become one U+FFFD, and 'a'
      // is read next.
      offset += i;
      return std::nullopt;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  offset += rule->length;
  return value;
}

icu::UnicodeString to_icu(std::string_view text) {
  // ICU lengths are int32_t, so a longer text could not be described by the StringPiece.
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
  // fromUTF8 replaces ill-formed subparts with U+FFFD, as decode_next does.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU fails here only when its data library is missing or memory ran out while
// building its tables once; neither leaves a launcher that could go on.
void require_success(UErrorCode status) {
  if (U_FAILURE(status)) std::abort();
}

// get is one of ICU's Normalizer2 instance getters; the object it returns is owned by ICU and
// shared, so nothing is freed here.
const icu::Normalizer2& normalizer(const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = get(status);
  require_success(status);
  return *instance;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t offset = 0;
  while (offset < text.size()) {
    if (!decode_strict(text, offset)) return false;
  }
  return true;
}

std::optional<char32_t> decode_next(std::string_view text, size_t& offset) {
  if (offset >= text.size()) return std::nullopt;
  return decode_strict(text, offset).value_or(kReplacementCharacter);
}

// Example: U+20AC is below 0x10000, so it takes three bytes: 0xE0 | 0x2 = 0xE2, 0x80 | 0x02 =
// 0x82, 0x80 | 0x2C = 0xAC.
void append_utf8(std::string& out, char32_t code_point) {
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
    code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string nfd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer(&icu::Normalizer2::getNFDInstance).normalize(to_icu(text), status);
  require_success(status);
  return from_icu(result);
}

bool is_nfc(std::string_view text) {
  // Checked first because to_icu turns ill-formed subparts into U+FFFD. Without this check, bytes
  // such as "\xC3" would be judged normalized.
  if (!is_valid_utf8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer(&icu::Normalizer2::getNFCInstance).isNormalized(to_icu(text), status);
  require_success(status);
  return normalized;
}

std::string remove_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t offset = 0;
  // Ill-formed subparts arrive as U+FFFD, which is not a mark, so they are written out as U+FFFD
  // instead of being dropped.
  while (auto code_point = decode_next(text, offset)) {
    const auto category = u_charType(static_cast<UChar32>(*code_point));
    if (category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK ||
        category == U_ENCLOSING_MARK)
      continue;
    append_utf8(out, *code_point);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  return from_icu(to_icu(text).toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view text) {
  return from_icu(to_icu(text).toUpper(icu::Locale::getRoot()));
}

bool is_white_space(char32_t code_point) {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string_view without_byte_order_marks(std::string_view text) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  // begin == text.size() means no non-white code point has been seen yet; end is the byte offset
  // just past the last one seen.
  size_t begin = text.size();
  size_t end = 0;
  size_t offset = 0;
  while (offset < text.size()) {
    const size_t start = offset;
    // decode_next always has a value here because offset < text.size(). Ill-formed bytes read as
    // U+FFFD, which is not white space, so they are kept in their original bytes.
    const char32_t code_point = *decode_next(text, offset);
    if (is_white_space(code_point)) continue;
    if (begin == text.size()) begin = start;
    end = offset;
  }
  // For an empty or all-white text, returns an empty view at the end of the input that still
  // points into it.
  if (begin == text.size()) return text.substr(text.size());
  // For " x ", begin is 1 and end is 2, giving "x" as a view into the caller's buffer.
  return text.substr(begin, end - begin);
}

bool is_control(char32_t code_point) {
  return u_charType(static_cast<UChar32>(code_point)) == U_CONTROL_CHAR;
}

size_t scalar_count(std::string_view text) {
  size_t count = 0;
  size_t offset = 0;
  while (decode_next(text, offset)) ++count;
  return count;
}

size_t utf16_length(std::string_view text) {
  size_t length = 0;
  size_t offset = 0;
  while (auto code_point = decode_next(text, offset)) length += *code_point > 0xFFFF ? 2 : 1;
  return length;
}

}  // namespace launcher::unicode
