// The line grammar shared by the INI files the launcher reads: section
// headers in square brackets, `key = value` lines, whole-line comments, and
// properties before the first header in an unnamed section. Quotes,
// backslashes and percent signs are left exactly as written: what they mean
// is the business of each dialect built on top, and no dialect here knows
// continuation lines or comments after a value.
//
// Lines end at a line feed; a carriage return before it, like every other
// white space at either end of a line, key or value, is trimmed away.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace launcher::ini {

struct Property {
  std::string_view key;    // trimmed, never empty
  std::string_view value;  // trimmed, the raw text after the first "="
};

// One header and the properties under it, in file order. A header written
// twice gives two sections; merging them is the dialect's decision.
struct Section {
  std::optional<std::string_view> name;  // none for the properties before the first header
  std::vector<Property> properties;
};

// The 1-based number of the first line that is none of the forms above.
struct SyntaxError {
  std::size_t line = 0;
};

// Text without White_Space code points at either end (Unicode's property, as
// every trim of these files uses; U+FEFF is not white space).
std::string_view trim(std::string_view text);

// One line as `parse` reads it. An editor that changes a file line by line
// asks this too, so that it never reads a line differently from the reader.
struct Line {
  enum class Kind { blank, comment, header, property, invalid };
  Kind kind = Kind::blank;
  std::string_view name;   // header: the trimmed text between "[" and the first "]"
  std::string_view key;    // property: trimmed, never empty
  std::string_view value;  // property: trimmed
};

// `line` without its line feed; views point into it.
Line read_line(std::string_view line);

// The sections in file order; the unnamed one comes first, and only when it
// holds a property. Views point into `text`.
//   [name]       a header: the trimmed text up to the first "]", nothing but
//                white space after it
//   ; text       a comment; so is a line starting with "#"
//   key = value  a property: split at the first "=", the key must not be empty
// Blank lines are skipped; any other line is a syntax error.
tl::expected<std::vector<Section>, SyntaxError> parse(std::string_view text);

}  // namespace launcher::ini
