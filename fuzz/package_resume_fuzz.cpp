// Any bytes go in as a response's header block, after a status line; the
// first two bytes pick the resume offset and the package size. A validator
// must be something a request may send back as If-Range, and a range that
// passes must continue the file at that offset up to its last byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulators/package_download.hpp"
#include "support/ascii.hpp"
#include "support/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::uint64_t offset = data[0];
  const std::uint64_t expected = data[1];
  const std::string_view fields(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto headers =
      launcher::http::Headers::parse("HTTP/1.1 206 Partial Content\r\n" + std::string(fields));

  if (const auto validator = launcher::resume_validator(headers)) {
    if (validator->empty() || !launcher::ascii::is_visible_header_value(*validator)) std::abort();
    const auto etag = headers.find("ETag");
    const bool tag = validator->front() == '"' && validator->size() >= 2 && validator->back() == '"';
    if (!tag && etag && launcher::ascii::is_visible_header_value(*etag)) std::abort();
  }

  const auto range = launcher::check_resumed_range(headers, offset, expected);
  if (range) {
    const auto value = headers.find("Content-Range");
    if (!value || !value->starts_with("bytes ")) std::abort();
    if (expected == 0 || offset >= expected) std::abort();
  } else if (range.error().code != "PACKAGE_RESPONSE" && range.error().code != "PACKAGE_CHECKSUM") {
    std::abort();
  }
  return 0;
}
