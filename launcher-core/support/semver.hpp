// Semantic versions (major.minor.patch[-pre-release][+build]) as Semantic
// Versioning 2.0.0 writes them: the launcher's own version, the versions an
// update channel announces and the ones a package signature names.
//
// Two orders, because the callers need both: `compare_precedence` is the
// standard's precedence, where build metadata does not count; `compare` goes on
// to the build metadata when the precedence is equal, so it agrees with ==
// (two versions are equal only when every part is).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace launcher::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-", without it; empty when none.
  std::string pre_release;
  // The dot-separated identifiers after "+", without it; empty when none.
  std::string build;

  friend bool operator==(const Version&, const Version&) = default;
};

// Why a text is not a version, in English, for diagnostics and for the
// updater's own error texts. Bytes that are not printable ASCII are written as
// \xNN, so the text is always ASCII.
struct ParseError {
  std::string text;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Exactly the grammar of the standard: numbers without leading zeros that fit
// in 64 bits, non-empty identifiers of [0-9A-Za-z-], numeric pre-release
// identifiers without leading zeros (build identifiers may have them), and
// nothing before or after the version (no "v", no blanks).
tl::expected<Version, ParseError> parse(std::string_view text);

// The text `parse` reads back to the same version.
std::string to_string(const Version& version);

// Semantic Versioning precedence: major, minor, patch, then the pre-release (a
// version with one ranks below the same version without one; identifiers
// compare numerically when both are numeric, numeric ones rank below the
// others, the others compare as ASCII, and a longer list ranks higher when
// all before are equal). Build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence first; when that is equal, the build metadata: none ranks below
// any, then identifier by identifier (numeric ones by value, a shorter
// spelling first for equal values such as 1 and 01, numeric below the others,
// the others as ASCII) and a longer list ranks higher.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace launcher::semver
