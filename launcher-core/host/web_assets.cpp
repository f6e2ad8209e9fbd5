/*
 * Serves the embedded front end. lookup_asset finds an asset by its exact path in the table and
 * decompresses its Brotli stream on every call. serve_asset maps a request address onto a chain of
 * candidate paths. Only an HTML answer gets a content security policy, built with the page's own
 * hash sources.
 */
#include "host/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "host/security_policy.hpp"
#include "support/url.hpp"

namespace launcher {
namespace {

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round gives the decoder a fresh 16 KiB buffer and keeps what it wrote. The loop ends on
  // success, on an error, or when the decoder needs input that has run out.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early asks for more input; bytes after its end are
  // damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path) {
  const auto found = std::find_if(table.assets.begin(), table.assets.end(),
                                  [&](const EmbeddedAsset& asset) { return asset.path == path; });
  if (found == table.assets.end()) return std::nullopt;
  // The stream is decompressed anew on each call. A damaged stream gives nothing, the same as a
  // missing path.
  return decompress(found->brotli);
}

std::span<const std::string_view> page_hash_sources(const AssetTable& table, std::string_view page) {
  for (const auto& entry : table.page_hashes) {
    if (entry.page == page) return entry.hashes;
  }
  return {};
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view raw_path,
                                       std::string_view policy) {
  // The query or fragment is cut off before decoding, so an encoded "?" stays part of the path.
  const std::string path = url::percent_decode(raw_path.substr(0, raw_path.find_first_of("?#")));
  // A missing or damaged candidate falls through to the next one. For "/" the tries are "/",
  // "/.html" and "//index.html", and then the entry page serves the request.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string(kEntryPage)}) {
    auto bytes = lookup_asset(table, candidate);
    if (!bytes) continue;
    ServedAsset served{candidate, std::move(*bytes), content_type_of(candidate), {}};
    // The check uses the candidate actually served, so a fallback to the entry page carries an
    // HTML policy as well.
    if (candidate.ends_with(".html")) {
      served.policy = page_policy(policy, table.general_hashes, page_hash_sources(table, candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace launcher
