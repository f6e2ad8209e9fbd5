// An operation's outcome as the one string a test compares, so a table of
// cases can hold successes and failures side by side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace launcher::testing {

// "ok" for a value, the error's code otherwise.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().code;
}

// The error's code; empty for a value, and for no error at all.
template <class T>
std::string error_code(const Result<T>& result) {
  return result ? std::string() : result.error().code;
}
inline std::string error_code(const std::optional<LauncherError>& error) {
  return error ? error->code : std::string();
}

// The errors' codes in order, comma-separated.
inline std::string joined_codes(const std::vector<LauncherError>& errors) {
  std::string text;
  for (const LauncherError& error : errors) text += (text.empty() ? "" : ",") + error.code;
  return text;
}

}  // namespace launcher::testing
