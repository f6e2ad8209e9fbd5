/*
 * Checks the shape of a catalog access token: exact length, the build-time prefix, then only
 * letters, digits, "_" and "-". The prefix itself is checked at compile time to be four visible
 * ASCII characters.
 */
#include "catalog/access_token.hpp"

#include <algorithm>

namespace launcher {

namespace {

// Taken from a build macro; the static_assert below rejects a bad value when compiling.
constexpr std::string_view kPrefix = LAUNCHER_TOKEN_PREFIX;

// The prefix travels in an Authorization header, so it must be visible ASCII.
constexpr bool is_visible_ascii(std::string_view text) {
  // Excludes space (0x20) and everything from DEL (0x7f) up.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}
static_assert(kPrefix.size() == 4 && is_visible_ascii(kPrefix),
              "LAUNCHER_TOKEN_PREFIX must be four visible ASCII characters");

// Explicit ranges rather than locale-dependent classification.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string_view access_token_prefix() {
  return kPrefix;
}

LauncherError invalid_access_token() {
  return LauncherError::make("INVALID_ACCESS_TOKEN", "A credencial informada não possui um formato válido.");
}

Result<void> validate_access_token(std::string_view token) {
  // Length is checked first, so with the four-byte prefix the body is always 43 bytes.
  if (token.size() != kAccessTokenLength || !token.starts_with(kPrefix)) return fail(invalid_access_token());
  auto body = token.substr(kPrefix.size());
  if (!std::all_of(body.begin(), body.end(), is_token_character)) return fail(invalid_access_token());
  return {};
}

}  // namespace launcher
