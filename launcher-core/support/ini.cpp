#include "support/ini.hpp"

#include "support/unicode.hpp"

namespace launcher::ini {

std::string_view trim(std::string_view text) {
  return unicode::trim_white_space(text);
}

tl::expected<std::vector<Section>, SyntaxError> parse(std::string_view text) {
  std::vector<Section> sections;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++line_number;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos || !trim(line.substr(close + 1)).empty())
        return tl::make_unexpected(SyntaxError{line_number});
      sections.push_back(Section{trim(line.substr(1, close - 1)), {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return tl::make_unexpected(SyntaxError{line_number});
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) return tl::make_unexpected(SyntaxError{line_number});
    if (sections.empty()) sections.push_back(Section{std::nullopt, {}});
    sections.back().properties.push_back(Property{key, trim(line.substr(equals + 1))});
  }
  return sections;
}

}  // namespace launcher::ini
