// Versions come from release manifests and signature comments: no input may
// crash the parser, a version must write back to exactly the text it came
// from, and both orders must be consistent with equality.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace semver = launcher::semver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions from one input: before and after the first NUL.
  const std::size_t split = text.find('\0');
  const std::string_view first = text.substr(0, split);
  auto a = semver::parse(first);
  if (!a) {
    for (char c : a.error().text)
      if (static_cast<unsigned char>(c) >= 0x80) std::abort();  // messages stay ASCII
    return 0;
  }
  if (semver::to_string(*a) != first) std::abort();
  if (semver::compare(*a, *a) != 0 || semver::compare_precedence(*a, *a) != 0) std::abort();
  if (split == std::string_view::npos) return 0;
  auto b = semver::parse(text.substr(split + 1));
  if (!b) return 0;
  const auto total = semver::compare(*a, *b);
  if ((total == 0) != (*a == *b)) std::abort();
  if (semver::compare(*b, *a) != (0 <=> total)) std::abort();
  const auto precedence = semver::compare_precedence(*a, *b);
  if (precedence != 0 && precedence != total) std::abort();
  return 0;
}
