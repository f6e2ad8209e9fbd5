// The front end compiled into the executable: each file of its build as one
// Brotli stream, the hash sources of its scripts, and the rule that turns a
// request of the application scheme into one of them. Nothing is read from
// disk at run time and no decompressed copy is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

struct EmbeddedAsset {
  // Relative to the build's output folder, "/" separators, leading "/".
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

struct PageHashSources {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Written by the build (embed_assets); lives for the whole process.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // The hash source of every script file: they apply to every HTML page.
  std::span<const std::string_view> general_hashes;
  // The hash sources of each HTML page's inline scripts.
  std::span<const PageHashSources> page_hashes;
};

// The decompressed bytes of the asset at exactly `path`; nothing when there
// is none or its stream does not decompress.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path);

// The page's own list, empty for a page that has none.
std::span<const std::string_view> page_hash_sources(const AssetTable& table, std::string_view page);

struct ServedAsset {
  std::string path;
  std::string bytes;
  std::string_view content_type;
  // The content security policy to send with it; empty for all but HTML.
  std::string policy;
};

// The answer to a request whose address has `raw_path` (as it stands in the
// address, query and fragment included or not): the path percent-decoded
// and then tried as is, with ".html", with "/index.html", and at last the
// entry page, so any unknown address shows the front end. Nothing only when
// the entry page itself is missing or damaged.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view raw_path,
                                       std::string_view policy);

inline constexpr std::string_view kEntryPage = "/index.html";

std::string_view content_type_of(std::string_view path);

}  // namespace launcher
