// The JSON form of LauncherError, the same wherever it travels: command
// rejections, the `error` of a download job, the error_json columns, and the
// session supervisor's messages.
#pragma once

#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// {"code":…,"message":…} in that order.
json::Value error_to_json(const LauncherError& error);
// Compact text of the same; cannot fail (a message holding invalid UTF-8 is
// written with replacement characters rather than lost).
std::string error_to_json_text(const LauncherError& error);

// Reads an object with string `code` and `message` (other keys ignored) or an
// array of exactly two strings, code first. Anything else: INVALID_DATA.
Result<LauncherError> error_from_json(const json::Value& value);
// As above, with `null` read as no error.
Result<std::optional<LauncherError>> optional_error_from_json(const json::Value& value);

}  // namespace launcher
