/*
 * Decides whether the first bytes of a body are an HTML page, and builds the two transfer errors
 * shared by the download code. is_html re-encodes the prefix it can decode, skips leading
 * byte-order marks and then white space, and matches a lower-cased tag prefix.
 */
#include "downloads/download_http.hpp"

#include <algorithm>

#include "support/ascii.hpp"
#include "support/error_json.hpp"
#include "support/unicode.hpp"

namespace launcher {

LauncherError protocol_error() {
  return LauncherError::make(
      "INVALID_DOWNLOAD_RESPONSE",
      "A origem enviou uma resposta inconsistente. O arquivo parcial foi preservado; tente "
      "novamente ou reinicie o download.");
}

LauncherError interrupted() {
  return LauncherError::make("DOWNLOAD_CONNECTION",
                             "A transferência foi interrompida. Você pode retomar o download.");
}

bool is_html(std::string_view first_bytes) {
  std::string text;
  // Decoding stops at the first invalid sequence, so a character cut at the sniff limit, and
  // anything after bad bytes, is dropped instead of making the check fail.
  for (std::size_t offset = 0; offset < first_bytes.size();) {
    const auto c = unicode::decode_next(first_bytes, offset);
    if (!c) break;
    unicode::append_utf8(text, *c);
  }
  // Byte-order marks first, then white space, in that order only.
  std::size_t offset = 0;
  auto skip = [&](auto&& matches) {
    while (offset < text.size()) {
      std::size_t next = offset;
      const auto c = unicode::decode_next(text, next);
      if (!c || !matches(*c)) return;
      offset = next;
    }
  };
  skip([](char32_t c) { return c == 0xFEFF; });
  skip([](char32_t c) { return unicode::is_white_space(c); });
  const std::string rest = ascii::to_lower(std::string_view(text).substr(offset));
  for (std::string_view prefix : {"<!doctype html", "<html", "<head", "<body"})
    if (rest.starts_with(prefix)) return true;
  return false;
}

}  // namespace launcher
