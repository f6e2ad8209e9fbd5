// Catalog records as the catalog server sends them, the records the catalog
// commands return, and the page request of the library screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/enum_text.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher {

// The twenty consoles, in the order validation looks for them.
inline constexpr std::array<std::string_view, 20> kConsoleSlugs = {
    "nes", "fds", "snes", "sufami", "n64",      "gb",  "gbc", "gba",  "gameandwatch", "virtualboy",
    "psx", "psp", "nds",  "3ds",    "gamecube", "wii", "ps2", "wiiu", "switch",       "ps3"};

bool is_console_slug(std::string_view slug);

// Exactly 64 digits 0-9 and a-f: revisions and SHA-256 digests.
bool is_lower_hex_digest(std::string_view text);

// The largest byte count anywhere in the system: the front end is JavaScript.
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

enum class Family { nintendo, playstation };
enum class SourceStatus { candidate, manual, missing, review };
enum class Compatibility { untested, verified, experimental, unsupported };

template <>
struct EnumText<Family> {
  static constexpr std::array<std::string_view, 2> names = {"nintendo", "playstation"};
};
template <>
struct EnumText<SourceStatus> {
  static constexpr std::array<std::string_view, 4> names = {"candidate", "manual", "missing", "review"};
};
template <>
struct EnumText<Compatibility> {
  static constexpr std::array<std::string_view, 4> names = {"untested", "verified", "experimental",
                                                            "unsupported"};
};

struct ConsoleDefinition {
  std::string slug;
  std::string name;
  Family family = Family::nintendo;
  std::uint8_t block = 1;
  std::string emulator;
  std::uint64_t expected_with_url = 0;

  static Result<ConsoleDefinition> from_json(const json::Value& value);
  json::Value to_json() const;
  friend bool operator==(const ConsoleDefinition&, const ConsoleDefinition&) = default;
};

struct CatalogGame {
  std::string id;
  std::string name;
  std::string search_key;
  std::string console_slug;
  std::optional<std::uint64_t> reported_size_bytes;
  std::optional<std::string> cover_url;
  bool has_source_url = false;
  SourceStatus source_status = SourceStatus::missing;
  Compatibility compatibility = Compatibility::untested;
  bool active = true;

  static Result<CatalogGame> from_json(const json::Value& value);
  json::Value to_json() const;
  friend bool operator==(const CatalogGame&, const CatalogGame&) = default;
};

struct CatalogSnapshot {
  std::uint32_t schema_version = 0;
  std::string revision;
  std::uint64_t game_count = 0;
  std::vector<ConsoleDefinition> consoles;
  std::vector<CatalogGame> games;

  // Reads the server's answer; every reading failure is INVALID_DATA.
  static Result<CatalogSnapshot> parse(std::string_view bytes);
  // The same, from an answer held in blocks, each released once read.
  static Result<CatalogSnapshot> parse(std::vector<std::string>&& blocks);
  static Result<CatalogSnapshot> from_json(const json::Value& value);
  // The first broken rule gives INVALID_SNAPSHOT; nothing else is reported.
  Result<void> validate() const;
};

LauncherError invalid_snapshot();

struct LibraryGame {
  CatalogGame game;
  bool favorite = false;
  bool installed = false;
  std::optional<std::string> last_played_at;

  json::Value to_json() const;
};

struct ConsoleSummary {
  ConsoleDefinition console;
  std::uint64_t total = 0;
  std::uint64_t with_source_url = 0;

  json::Value to_json() const;
};

struct CatalogState {
  std::optional<std::string> revision;
  std::optional<std::string> synced_at;
  std::uint64_t total = 0;
  std::uint64_t with_source_url = 0;

  json::Value to_json() const;
  friend bool operator==(const CatalogState&, const CatalogState&) = default;
};

struct SyncResult {
  bool changed = false;
  CatalogState state;

  json::Value to_json() const;
};

struct GamePage {
  std::uint64_t total_bytes = 0;
  std::vector<LibraryGame> items;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  std::uint32_t page_size = 1;

  json::Value to_json() const;
};

// ---- The page request of the library screen ----

enum class SortOrder {
  name_asc,
  name_desc,
  size_desc,
  size_asc,
  console,
  recently_played,
  recently_installed
};
enum class InstallationFilter { installed, available };
enum class SizeFilter { small, medium, large, huge };

template <>
struct EnumText<SortOrder> {
  static constexpr std::array<std::string_view, 7> names = {
      "name-asc", "name-desc", "size-desc", "size-asc", "console", "recently-played", "recently-installed"};
};
template <>
struct EnumText<InstallationFilter> {
  static constexpr std::array<std::string_view, 2> names = {"installed", "available"};
};
template <>
struct EnumText<SizeFilter> {
  static constexpr std::array<std::string_view, 4> names = {"small", "medium", "large", "huge"};
};

// Bounds of a size bucket: [lower, upper), either side open when absent.
struct SizeBounds {
  std::optional<std::uint64_t> lower;
  std::optional<std::uint64_t> upper;
};
SizeBounds size_bounds(SizeFilter filter);

struct CatalogQuery {
  std::optional<std::string> query;
  std::optional<Family> family;
  std::optional<std::string> console_slug;
  std::optional<bool> favorites_only;
  std::optional<bool> installed_only;
  std::optional<InstallationFilter> installation;
  std::optional<SizeFilter> size;
  std::optional<SortOrder> sort;
  std::uint32_t page = 1;
  std::uint32_t page_size = 1;

  // Either an object with the ten keys (page and pageSize required) or an
  // array of exactly ten values in field order. Failures are INVALID_DATA.
  static Result<CatalogQuery> from_json(const json::Value& value);
  // INVALID_QUERY on the first failing rule.
  Result<void> validate() const;
};

LauncherError invalid_query();

}  // namespace launcher
