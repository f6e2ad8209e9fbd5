// Any bytes go in as a Content-Range value; the first byte picks the resume
// offset and whether a total is already known. Whatever is accepted must
// continue the file at that offset up to its last byte, within 2^53 - 1.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "downloads/resume_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint64_t offset = data[0] & 0x7f;
  const std::optional<std::uint64_t> known =
      (data[0] & 0x80) != 0 ? std::optional<std::uint64_t>(300) : std::nullopt;
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto total = launcher::parse_content_range(value, offset, known);
  if (!total) return 0;
  if (*total < 1 || *total > (std::uint64_t{1} << 53) - 1 || *total - 1 < offset) std::abort();
  if (known && *total != *known) std::abort();
  if (!value.starts_with("bytes ")) std::abort();
  return 0;
}
