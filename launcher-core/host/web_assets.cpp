#include "host/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "host/security_policy.hpp"

namespace launcher {
namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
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

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view content_type_of(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path) {
  const auto found = std::find_if(table.assets.begin(), table.assets.end(),
                                  [&](const EmbeddedAsset& asset) { return asset.path == path; });
  if (found == table.assets.end()) return std::nullopt;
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
  const std::string path = percent_decode(raw_path.substr(0, raw_path.find_first_of("?#")));
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string(kEntryPage)}) {
    auto bytes = lookup_asset(table, candidate);
    if (!bytes) continue;
    ServedAsset served{candidate, std::move(*bytes), content_type_of(candidate), {}};
    if (ends_with(candidate, ".html")) {
      served.policy = page_policy(policy, table.general_hashes, page_hash_sources(table, candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace launcher
