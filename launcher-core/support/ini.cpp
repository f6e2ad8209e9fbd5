/*
 * Splits a text into lines at each line feed and classifies every trimmed line. Properties are
 * gathered under the most recent header, and a leading unnamed section is created only for
 * properties that come before any header. The first line that fits no form ends the parse with its
 * 1-based number.
 */
#include "support/ini.hpp"

#include "support/unicode.hpp"

namespace launcher::ini {

std::string_view trim(std::string_view text) {
  return unicode::trim_white_space(text);
}

Line read_line(std::string_view line) {
  using Kind = Line::Kind;
  const std::string_view text = trim(line);
  if (text.empty()) return Line{Kind::blank, {}, {}, {}};
  // This is checked before the header and property forms, so "#k=v" or ";[s]" is a comment, never
  // a property or header.
  if (text.front() == ';' || text.front() == '#') return Line{Kind::comment, {}, {}, {}};
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || !trim(text.substr(close + 1)).empty())
      return Line{Kind::invalid, {}, {}, {}};
    // For "[ s t ]" close is 6, so substr(1, 5) gives " s t " and the name "s t". "[]" gives an
    // empty name and is accepted.
    return Line{Kind::header, trim(text.substr(1, close - 1)), {}, {}};
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return Line{Kind::invalid, {}, {}, {}};
  const std::string_view key = trim(text.substr(0, equals));
  if (key.empty()) return Line{Kind::invalid, {}, {}, {}};
  return Line{Kind::property, {}, key, trim(text.substr(equals + 1))};
}

tl::expected<std::vector<Section>, SyntaxError> parse(std::string_view text) {
  std::vector<Section> sections;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    const Line line = read_line(text.substr(start, end - start));
    // With no line feed, end equals the size, so start passes it and the loop stops; a final "\n"
    // therefore adds no empty last line.
    start = end + 1;
    ++line_number;

    switch (line.kind) {
      case Line::Kind::blank:
      case Line::Kind::comment:
        break;
      case Line::Kind::invalid:
        return tl::make_unexpected(SyntaxError{line_number});
      case Line::Kind::header:
        sections.push_back(Section{line.name, {}});
        break;
      case Line::Kind::property:
        if (sections.empty()) sections.push_back(Section{std::nullopt, {}});
        sections.back().properties.push_back(Property{line.key, line.value});
        break;
    }
  }
  return sections;
}

}  // namespace launcher::ini
