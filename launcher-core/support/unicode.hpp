// Unicode operations on UTF-8 text, the ones search keys and names are built
// from. Everything here takes UTF-8 as std::string_view.
//
// Ill-formed UTF-8 never causes undefined behaviour: each maximal ill-formed
// subpart (the Unicode "substitution of maximal subparts" practice, which ICU
// follows too) is read as one U+FFFD REPLACEMENT CHARACTER, and the functions
// that return text write that U+FFFD. Callers that must refuse such input check
// is_valid_utf8 first; is_nfc answers false for it.
//
// The functions that go through ICU (nfd, is_nfc, to_lower, to_upper) throw
// std::length_error for texts of 2 GiB or more, which ICU's 32-bit lengths
// cannot hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::unicode {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Strict: refuses overlong forms, surrogates (U+D800..U+DFFF), code points
// above U+10FFFF and truncated or stray bytes.
bool is_valid_utf8(std::string_view text);

// Reads the code point at `offset` and moves `offset` past it. Returns nullopt
// once `offset` is at (or beyond) the end. An ill-formed subpart yields U+FFFD
// and is skipped as a whole, so a loop always ends.
std::optional<char32_t> decode_next(std::string_view text, size_t& offset);

// Writes `code_point` as UTF-8; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Canonical decomposition (Normalization Form D). Compatibility mappings are
// not applied: the ligature U+FB01 stays as it is.
std::string nfd(std::string_view text);

// Whether the text is in Normalization Form C (the full test, never "maybe").
bool is_nfc(std::string_view text);

// Drops every code point of General Category Mn, Mc or Me.
std::string remove_marks(std::string_view text);

// Full case mappings of the root locale: one code point may become several
// (U+00DF to "SS"), Greek capital sigma becomes final sigma at the end of a
// word, and no language tailoring applies ("I" lower-cases to "i").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The White_Space property (U+00A0, U+0085, U+2028, U+3000 are white space;
// U+200B ZERO WIDTH SPACE is not).
bool is_white_space(char32_t code_point);

// The text without White_Space code points at either end; inner ones stay.
std::string_view trim_white_space(std::string_view text);

// The text without the UTF-8 byte-order marks it starts with (editors may
// write more than one).
std::string_view without_byte_order_marks(std::string_view text);

// General Category Cc.
bool is_control(char32_t code_point);

// Number of code points; each ill-formed subpart counts as one.
size_t scalar_count(std::string_view text);

// Length in UTF-16 code units: two for each code point above U+FFFF.
size_t utf16_length(std::string_view text);

}  // namespace launcher::unicode
