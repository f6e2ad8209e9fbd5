#include "downloads/resume_headers.hpp"

#include <algorithm>

#include "downloads/download_http.hpp"
#include "support/ascii.hpp"
#include "support/http_date.hpp"

namespace launcher {

namespace {

// A Last-Modified this much older than the answer's Date can no longer
// change within the same second unnoticed, so it may serve as a validator.
constexpr std::int64_t kStrongLastModifiedSeconds = 60;

// Any number of digits, leading zeros included; callers bound the value.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  return ascii::parse_decimal(text, ascii::kAnyDigitCount);
}

}  // namespace

Result<std::optional<std::string_view>> header(const http::Headers& headers, std::string_view name) {
  const auto value = headers.find(name);
  if (!value) return std::optional<std::string_view>();
  if (!ascii::is_visible_header_value(*value)) return fail(protocol_error());
  return value;
}

bool strong_etag(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  const std::string_view inner = etag.substr(1, etag.size() - 2);
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte != '"' && byte != 127;
  });
}

bool strong_last_modified(const std::optional<std::string>& last_modified,
                          std::optional<std::string_view> date) {
  if (!last_modified || !date) return false;
  const auto modified = http_date::parse_http_date(*last_modified);
  const auto answered = http_date::parse_http_date(*date);
  return modified && answered && answered->seconds - modified->seconds >= kStrongLastModifiedSeconds;
}

Result<std::uint64_t> parse_content_range(std::string_view value, std::uint64_t offset,
                                          std::optional<std::uint64_t> known_total) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return fail(protocol_error());
  value.remove_prefix(kUnit.size());
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return fail(protocol_error());
  const std::string_view span = value.substr(0, slash);
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return fail(protocol_error());
  const auto first = unsigned_decimal(span.substr(0, dash));
  const auto last = unsigned_decimal(span.substr(dash + 1));
  const auto total = unsigned_decimal(value.substr(slash + 1));
  if (!first || !last || !total) return fail(protocol_error());
  if (*first != offset || *last < *first || *total < 1 || *total > kMaxPosition || *last != *total - 1)
    return fail(protocol_error());
  if (known_total && *known_total != *total) return fail(protocol_error());
  return *total;
}

std::optional<std::uint64_t> unsatisfied_range_total(std::string_view value) {
  constexpr std::string_view kUnsatisfied = "bytes */";
  if (!value.starts_with(kUnsatisfied)) return std::nullopt;
  return unsigned_decimal(value.substr(kUnsatisfied.size()));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  return unsigned_decimal(value.starts_with('+') ? value.substr(1) : value);
}

}  // namespace launcher
