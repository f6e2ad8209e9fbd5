/*
 * Table tests of the strict resume-header helpers: each case sends a Content-Range, an entity tag
 * or a raw header block through one function and checks the result, and every refusal is expected
 * to be the protocol error.
 */
#include "downloads/resume_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "downloads/download_http.hpp"

namespace launcher {
namespace {

TEST(TransferHeaders, ContentRangeMustContinueTheFileToItsEnd) {
  struct Case {
    std::string_view value;
    std::uint64_t offset;
    std::optional<std::uint64_t> known;
    std::optional<std::uint64_t> total;
  };
  // Each refused case breaks one rule: the range must start exactly at the offset, end at TOTAL-1,
  // equal known_total when one is given, use lowercase "bytes" with a single space, carry a
  // numeric total, and keep that total within kMaxPosition (2^53 is one past it). "bytes 5-4/5"
  // starts at the offset and is still refused.
  for (const auto& c : std::initializer_list<Case>{
           {"bytes 100-299/300", 100, std::nullopt, 300},
           {"bytes 100-299/300", 100, 300, 300},
           {"bytes 100-299/300", 100, 301, std::nullopt},
           {"bytes 100-199/300", 100, std::nullopt, std::nullopt},
           {"bytes 99-299/300", 100, std::nullopt, std::nullopt},
           {"Bytes 100-299/300", 100, std::nullopt, std::nullopt},
           {"bytes  100-299/300", 100, std::nullopt, std::nullopt},
           {"bytes 100-299/*", 100, std::nullopt, std::nullopt},
           {"bytes 0-9007199254740991/9007199254740992", 0, std::nullopt, std::nullopt},
           {"bytes 0-9007199254740990/9007199254740991", 0, std::nullopt, 9007199254740991},
           {"bytes 5-4/5", 5, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.value);
    const auto total = parse_content_range(c.value, c.offset, c.known);
    // Folds the Result into an optional, so accepted and refused cases share one comparison with
    // the expected total.
    EXPECT_EQ(total ? std::optional(*total) : std::nullopt, c.total);
    if (!total) {
      EXPECT_EQ(total.error(), protocol_error());
    }
  }
}

TEST(TransferHeaders, OnlyQuotedTagsAreStrong) {
  // A tag counts as strong only when it is quoted, has no W/ prefix, and has no space, inner quote
  // or DEL byte between its quotes. The empty quoted tag still passes.
  for (auto [tag, strong] : std::initializer_list<std::pair<std::string_view, bool>>{{"\"v1\"", true},
                                                                                     {"\"\"", true},
                                                                                     {"W/\"v1\"", false},
                                                                                     {"v1", false},
                                                                                     {"\"a b\"", false},
                                                                                     {"\"a\"b\"", false},
                                                                                     {"\"", false},
                                                                                     {"\"\x7f\"", false}}) {
    EXPECT_EQ(strong_etag(tag), strong) << tag;
  }
}

TEST(TransferHeaders, HeaderValuesAreVisibleAscii) {
  // The ETag value holds bytes above visible ASCII and the Date value holds a tab. Only the first
  // is refused.
  const auto headers = http::Headers::parse("HTTP/1.1 200 OK\r\nETag: \"caf\xC3\xA9\"\r\nDate: x\ty\r\n\r\n");
  EXPECT_EQ(header(headers, "etag").error(), protocol_error());
  EXPECT_EQ(header(headers, "date").value(), "x\ty");
  // An absent header is a successful none, not an error.
  EXPECT_EQ(header(headers, "last-modified").value(), std::nullopt);
}

}  // namespace
}  // namespace launcher
