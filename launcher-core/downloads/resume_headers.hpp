// The answer headers a transfer decides a resume by: header values read
// strictly, the validators that may stand for the file (a strong entity tag,
// a Last-Modified old enough), and the ranges and lengths that say which bytes
// an answer carries. Every position stays within 2^53 - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/http.hpp"

namespace launcher {

// Positions in a file are kept below 2^53 so that every one of them survives
// the trip through a JSON number.
inline constexpr std::uint64_t kMaxPosition = (std::uint64_t{1} << 53) - 1;

// A header's value; an absent header is none, a value with a byte outside
// visible ASCII and tab is INVALID_DOWNLOAD_RESPONSE.
Result<std::optional<std::string_view>> header(const http::Headers& headers, std::string_view name);
// An entity tag that may serve as a validator: quoted, not weak.
bool strong_etag(std::string_view etag);
// A Last-Modified that may serve as a validator: a minute or more older than
// the answer's Date, so the file cannot have changed within the same second
// unnoticed. False when either is missing or no HTTP date.
bool strong_last_modified(const std::optional<std::string>& last_modified,
                          std::optional<std::string_view> date);
// The total of "bytes FIRST-LAST/TOTAL" when it continues at `offset` up to the
// last byte, within 2^53 - 1 and equal to `known_total` when there is one.
Result<std::uint64_t> parse_content_range(std::string_view value, std::uint64_t offset,
                                          std::optional<std::uint64_t> known_total);
// The total of a refused range, "bytes */TOTAL"; none for anything else.
// The caller bounds the value.
std::optional<std::uint64_t> unsatisfied_range_total(std::string_view value);
// A Content-Length: decimal digits after an optional "+"; none for anything
// else. The caller bounds the value.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace launcher
