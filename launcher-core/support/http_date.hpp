// HTTP-date (RFC 9110 section 5.6.7), read strictly: Last-Modified, Date,
// Retry-After and similar fields from servers we do not control must either
// mean exactly one instant or be refused. libcurl's curl_getdate guesses at
// far more shapes than the grammar allows, so it is not used for this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/time.hpp"

namespace launcher::http_date {

// Reads the three forms, with the exact spelling of the grammar: case-sensitive
// day and month names and "GMT", single spaces, zero-padded fields.
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994" (day space-padded, or two digits)
// The day name must be the weekday of the date. Second 60 is accepted as a
// leap second and reads as the first second of the next minute, the same rule
// as the RFC 3339 reader (IMF-fixdate is a subset of RFC 5322 dates, which allow
// it). A two-digit RFC 850 year is taken in the window current_year - 49 ..
// current_year + 50: a year that would be more than 50 years in the future
// belongs to the previous century.
std::optional<time::Instant> parse_http_date(std::string_view text, int current_year);

// As above with the current UTC year.
std::optional<time::Instant> parse_http_date(std::string_view text);

// The preferred IMF-fixdate form. Fractions of a second are dropped; instants
// outside time::kEarliestWritable..kLatestWritable are clamped to that range.
std::string format_imf_fixdate(time::Instant instant);

}  // namespace launcher::http_date
