// What the operating system hands a program: arguments and environment values
// are byte strings, paths are bytes too. Their JSON forms, shared by every
// record that carries them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// Any bytes, UTF-8 or not (an argument naming a file on a foreign volume, a
// value copied from another tool). Only NUL cannot reach a program.
using OsString = std::string;

// {"Unix":[97,98]}: the bytes as decimal integers, in order. The array keeps
// bytes that are not UTF-8, which a JSON string could not carry.
json::Value os_string_to_json(std::string_view bytes);
// Exactly that form: an object whose only key is "Unix", holding integers 0
// to 255. Anything else is INVALID_DATA.
Result<OsString> os_string_from_json(const json::Value& value);

// A path travels as a JSON string. A path whose bytes are not UTF-8 makes the
// record unwritable (json::write refuses it), never silently changed.
json::Value path_to_json(const std::filesystem::path& path);
Result<std::filesystem::path> path_from_json(const json::Value& value);

}  // namespace launcher
