// The form of a catalog access token, checked before a token is sent or saved.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

// A token is the fixed build-time prefix followed by 43 characters of the
// URL-safe base64 alphabet (letters, digits, "_" and "-"): 47 bytes in all.
inline constexpr std::size_t kAccessTokenLength = 47;

// The prefix every token the catalog server issues starts with (the
// LAUNCHER_TOKEN_PREFIX build setting, four characters).
std::string_view access_token_prefix();

// Exactly the form above, nothing trimmed: INVALID_ACCESS_TOKEN otherwise.
Result<void> validate_access_token(std::string_view token);

// INVALID_ACCESS_TOKEN
LauncherError invalid_access_token();

}  // namespace launcher
