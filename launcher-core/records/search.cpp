#include "records/search.hpp"

#include "support/unicode.hpp"

namespace launcher::search {

std::string normalize(std::string_view text) {
  const std::string lowered = unicode::to_lower(unicode::remove_marks(unicode::nfd(text)));
  return std::string(unicode::trim_white_space(lowered));
}

std::string escape(std::string_view text) {
  const std::string key = normalize(text);
  std::string pattern;
  pattern.reserve(key.size() + 2);
  pattern.push_back('%');
  // '!' first, so the escapes added for '%' and '_' are not doubled again.
  for (char c : key) {
    if (c == '!' || c == '%' || c == '_') pattern.push_back('!');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace launcher::search
