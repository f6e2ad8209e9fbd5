/*
 * Reads the catalog's JSON records, writes them back, and checks them before they are used.
 * Consoles and games are read key by key through `ObjectReader`, and each kind is written by one
 * append helper, so a record and the record built around it share the same keys. A large snapshot
 * is parsed in a streaming way: every console and game element becomes its record as soon as it is
 * read, and only then are the header keys checked. `validate` must run after parsing, since
 * parsing only checks types while `validate` checks counts, the console set, each game's fields
 * and unique ids. Queries come either as an object or as a ten-element array that is turned into
 * the object form.
 */
#include "records/model.hpp"

#include <algorithm>
#include <unordered_set>

#include "records/search.hpp"
#include "support/json_split.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// The key is required: the reader's error for a missing key is returned before the value is
// converted to the enum.
template <class E>
Result<E> read_enum(json::ObjectReader& reader, std::string_view key) {
  const json::Value* value = TRY(reader.required(key));
  return enum_from_json<E>(*value);
}

template <class E>
Result<std::optional<E>> read_optional_enum(json::ObjectReader& reader, std::string_view key) {
  // Returns an empty optional when the key is missing or null. A value present with the wrong form
  // is an error, not an empty optional.
  const json::Value* value = reader.find(key);
  if (value == nullptr || value->is_null()) return std::optional<E>{};
  auto parsed = TRY(enum_from_json<E>(*value));
  return std::optional<E>(parsed);
}

// Follows the same rule as `read_optional_enum`: missing or null gives empty, and a non-bool value
// is an error.
Result<std::optional<bool>> read_optional_bool(json::ObjectReader& reader, std::string_view key) {
  const json::Value* value = reader.find(key);
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  auto parsed = TRY(json::as_bool(*value));
  return std::optional<bool>(parsed);
}

// Writes the same keys that `ConsoleDefinition::from_json` reads. `ConsoleSummary` reuses it, so a
// change here changes both outputs.
void append_console(json::Value& out, const ConsoleDefinition& console) {
  out["slug"] = console.slug;
  out["name"] = console.name;
  out["family"] = enum_text(console.family);
  out["block"] = console.block;
  out["emulator"] = console.emulator;
  out["expectedWithUrl"] = console.expected_with_url;
}

// Mirrors `CatalogGame::from_json` key for key, and `LibraryGame` reuses it before adding its own
// keys.
void append_game(json::Value& out, const CatalogGame& game) {
  out["id"] = game.id;
  out["name"] = game.name;
  out["searchKey"] = game.search_key;
  out["consoleSlug"] = game.console_slug;
  out["reportedSizeBytes"] = json::from_optional(game.reported_size_bytes);
  out["coverUrl"] = json::from_optional(game.cover_url);
  out["hasSourceUrl"] = game.has_source_url;
  out["sourceStatus"] = enum_text(game.source_status);
  out["compatibility"] = enum_text(game.compatibility);
  out["active"] = game.active;
}

// `ids` receives the game's id as bytes: two ids that are equal once lowered
// are equal as bytes, since each must be the canonical text of its bytes.
bool game_passes(const CatalogGame& game, const std::unordered_set<std::string_view>& slugs,
                 std::vector<std::array<std::uint8_t, 16>>& ids) {
  const auto parsed = uuid::parse(game.id, uuid::ParseOptions{.hex_case = uuid::HexCase::any});
  if (!parsed) return false;
  if (parsed->text() != unicode::to_lower(game.id)) return false;
  // The bytes are pushed before the remaining checks. If a later check fails, `validate` fails
  // anyway, so the extra entry is never used.
  ids.push_back(parsed->bytes);
  if (unicode::trim_white_space(game.name).empty()) return false;
  if (unicode::scalar_count(game.name) > 1024) return false;
  // The stored search key must equal the normalized name exactly, so the two can never drift
  // apart.
  if (search::normalize(game.name) != game.search_key) return false;
  if (!slugs.contains(game.console_slug)) return false;
  // `hasSourceUrl` must be true exactly when the status is not `missing`. Either mismatch fails
  // the game.
  if (game.has_source_url != (game.source_status != SourceStatus::missing)) return false;
  // A size, when present, must lie between 1 and `kMaxSafeInteger`, so zero is refused.
  if (game.reported_size_bytes &&
      (*game.reported_size_bytes < 1 || *game.reported_size_bytes > kMaxSafeInteger))
    return false;
  if (game.cover_url && !game.cover_url->starts_with("https://") && !game.cover_url->starts_with("http://"))
    return false;
  return true;
}

}  // namespace

// Exactly 64 characters, each a digit or a lowercase a to f. Uppercase hex fails.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A linear search over the fixed list of known slugs.
bool is_console_slug(std::string_view slug) {
  return std::find(kConsoleSlugs.begin(), kConsoleSlugs.end(), slug) != kConsoleSlugs.end();
}

LauncherError invalid_snapshot() {
  return LauncherError::make("INVALID_SNAPSHOT",
                             "O catálogo recebido é inválido. A biblioteca anterior foi preservada.");
}

LauncherError invalid_query() {
  return LauncherError::make("INVALID_QUERY", "Confira os filtros e tente novamente.");
}

// ---- ConsoleDefinition ----

Result<ConsoleDefinition> ConsoleDefinition::from_json(const json::Value& value) {
  // Fields are read in a fixed order, and `close` runs only after every key has been read.
  auto reader = TRY(json::ObjectReader::open(value));
  ConsoleDefinition console;
  console.slug = TRY(reader.string("slug"));
  console.name = TRY(reader.string("name"));
  console.family = TRY(read_enum<Family>(reader, "family"));
  // Read as a `uint8_t` here. The range 1 to 3 is enforced later, in `validate`.
  console.block = TRY(reader.integer<std::uint8_t>("block"));
  console.emulator = TRY(reader.string("emulator"));
  console.expected_with_url = TRY(reader.integer<std::uint64_t>("expectedWithUrl"));
  TRY(reader.close());
  return console;
}

json::Value ConsoleDefinition::to_json() const {
  json::Value out = json::Value::object();
  append_console(out, *this);
  return out;
}

// ---- CatalogGame ----

Result<CatalogGame> CatalogGame::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  CatalogGame game;
  game.id = TRY(reader.string("id"));
  game.name = TRY(reader.string("name"));
  game.search_key = TRY(reader.string("searchKey"));
  game.console_slug = TRY(reader.string("consoleSlug"));
  game.reported_size_bytes = TRY(reader.optional_integer<std::uint64_t>("reportedSizeBytes"));
  game.cover_url = TRY(reader.optional_string("coverUrl"));
  game.has_source_url = TRY(reader.boolean("hasSourceUrl"));
  game.source_status = TRY(read_enum<SourceStatus>(reader, "sourceStatus"));
  game.compatibility = TRY(read_enum<Compatibility>(reader, "compatibility"));
  game.active = TRY(reader.boolean("active"));
  TRY(reader.close());
  return game;
}

json::Value CatalogGame::to_json() const {
  json::Value out = json::Value::object();
  append_game(out, *this);
  return out;
}

// ---- CatalogSnapshot ----

namespace {

// The snapshot's own keys; `consoles` and `games` must hold arrays, whose
// elements the caller reads.
Result<void> read_snapshot_header(const json::Value& value, CatalogSnapshot& snapshot,
                                  const json::Value*& consoles, const json::Value*& games) {
  // Reads only the header's own keys, plus the two array values, which are type-checked after
  // `close`.
  auto reader = TRY(json::ObjectReader::open(value));
  snapshot.schema_version = TRY(reader.integer<std::uint32_t>("schemaVersion"));
  snapshot.revision = TRY(reader.string("revision"));
  snapshot.game_count = TRY(reader.integer<std::uint64_t>("gameCount"));
  consoles = TRY(reader.required("consoles"));
  games = TRY(reader.required("games"));
  TRY(reader.close());
  // Both values must be arrays. Anything else is invalid data, even when every other key is valid.
  if (!consoles->is_array() || !games->is_array()) return fail(errors::invalid_data());
  return {};
}

// The two keys whose array elements are split out and handed to the callback one by one.
constexpr std::string_view kSnapshotArrays[] = {"consoles", "games"};

}  // namespace

// A server's snapshot can reach 32 MiB: as one tree it would take several
// times that, so each console and game becomes its record as soon as it has
// been read, and only the records are kept.
namespace {

// No game that reads as a record is written in fewer bytes: its eight
// required keys alone take more.
constexpr std::size_t kSmallestGameText = 100;

// Each console and game becomes its record as soon as it is read. The games'
// room is set once for as many as the text could hold: the vector never moves
// while it fills, and the part never written is never made resident.
template <class Text>
Result<CatalogSnapshot> parse_snapshot(Text&& text, std::size_t text_size) {
  CatalogSnapshot snapshot;
  // For example, a 32 MiB text reserves 33,554,432 / 100 = 335,544 slots, the most games it could
  // hold.
  snapshot.games.reserve(text_size / kSmallestGameText);
  // Called once for each element of either array. An error from a record stops the whole parse
  // with that error.
  json::ElementSplit split{kSnapshotArrays, [&](std::string_view key, json::Value&& item) -> Result<void> {
                             if (key == kSnapshotArrays[0])
                               snapshot.consoles.push_back(TRY(ConsoleDefinition::from_json(item)));
                             else
                               snapshot.games.push_back(TRY(CatalogGame::from_json(item)));
                             return {};
                           }};
  // What comes back is the header tree, with the split arrays' elements already turned into
  // records.
  const json::Value header = TRY(json::parse_strict_splitting(std::forward<Text>(text), split));
  const json::Value* consoles = nullptr;
  const json::Value* games = nullptr;
  // The header keys are checked only after every element has been read, so a bad element fails the
  // parse first.
  TRY(read_snapshot_header(header, snapshot, consoles, games));
  return snapshot;
}

}  // namespace

Result<CatalogSnapshot> CatalogSnapshot::parse(std::string_view bytes) {
  return parse_snapshot(bytes, bytes.size());
}

Result<CatalogSnapshot> CatalogSnapshot::parse(std::vector<std::string>&& blocks) {
  // The total size of all blocks sets the games' reserve, just as the single text's size does.
  std::size_t size = 0;
  for (const std::string& block : blocks) size += block.size();
  return parse_snapshot(std::move(blocks), size);
}

// Reads a tree that is already parsed, so the exact counts are known and reserved before each
// loop.
Result<CatalogSnapshot> CatalogSnapshot::from_json(const json::Value& value) {
  CatalogSnapshot snapshot;
  const json::Value* consoles = nullptr;
  const json::Value* games = nullptr;
  TRY(read_snapshot_header(value, snapshot, consoles, games));
  snapshot.consoles.reserve(consoles->size());
  for (const auto& item : *consoles) snapshot.consoles.push_back(TRY(ConsoleDefinition::from_json(item)));
  snapshot.games.reserve(games->size());
  for (const auto& item : *games) snapshot.games.push_back(TRY(CatalogGame::from_json(item)));
  return snapshot;
}

Result<void> CatalogSnapshot::validate() const {
  // The order of checks: schema 1, then a count that matches, then a digest revision, then the
  // console set, each console, each game, and finally unique ids.
  if (schema_version != 1) return fail(invalid_snapshot());
  if (game_count != games.size()) return fail(invalid_snapshot());
  if (!is_lower_hex_digest(revision)) return fail(invalid_snapshot());

  std::unordered_set<std::string_view> slugs;
  // The views point into `consoles`' own strings, which outlive the set.
  for (const auto& console : consoles) slugs.insert(console.slug);
  // A duplicated slug shrinks the set. For example, if the known list has 10 slugs and one console
  // appears twice, the set holds 9 and the check fails.
  if (consoles.size() != kConsoleSlugs.size() || slugs.size() != kConsoleSlugs.size())
    return fail(invalid_snapshot());
  // Together with the size checks, this makes the consoles exactly the known slugs, each appearing
  // once.
  for (std::string_view known : kConsoleSlugs)
    if (!slugs.contains(known)) return fail(invalid_snapshot());

  for (const auto& console : consoles)
    if (console.name.empty() || console.block < 1 || console.block > 3) return fail(invalid_snapshot());

  // Sixteen bytes a game, sorted once, instead of a hashed copy of every id.
  std::vector<std::array<std::uint8_t, 16>> ids;
  ids.reserve(games.size());
  for (const auto& game : games)
    if (!game_passes(game, slugs, ids)) return fail(invalid_snapshot());
  // After sorting, equal ids sit side by side, so one `adjacent_find` spots any duplicate.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return fail(invalid_snapshot());
  return {};
}

// ---- Records returned to the user interface ----

json::Value LibraryGame::to_json() const {
  json::Value out = json::Value::object();
  append_game(out, game);
  out["favorite"] = favorite;
  out["installed"] = installed;
  out["lastPlayedAt"] = json::from_optional(last_played_at);
  return out;
}

json::Value ConsoleSummary::to_json() const {
  json::Value out = json::Value::object();
  append_console(out, console);
  out["total"] = total;
  out["withSourceUrl"] = with_source_url;
  return out;
}

json::Value CatalogState::to_json() const {
  json::Value out = json::Value::object();
  out["revision"] = json::from_optional(revision);
  out["syncedAt"] = json::from_optional(synced_at);
  out["total"] = total;
  out["withSourceUrl"] = with_source_url;
  return out;
}

json::Value SyncResult::to_json() const {
  json::Value out = json::Value::object();
  out["changed"] = changed;
  out["state"] = state.to_json();
  return out;
}

json::Value GamePage::to_json() const {
  json::Value out = json::Value::object();
  out["totalBytes"] = total_bytes;
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item.to_json());
  out["items"] = std::move(list);
  out["total"] = total;
  out["page"] = page;
  out["pageSize"] = page_size;
  return out;
}

// ---- CatalogQuery ----

SizeBounds size_bounds(SizeFilter filter) {
  // 100 MiB, 1 GiB and 8 GiB in bytes. Neighbouring filters share their edge value, and a missing
  // bound leaves that side open.
  constexpr std::uint64_t kMiB100 = 104'857'600, kGiB1 = 1'073'741'824, kGiB8 = 8'589'934'592;
  switch (filter) {
    case SizeFilter::small:
      return {std::nullopt, kMiB100};
    case SizeFilter::medium:
      return {kMiB100, kGiB1};
    case SizeFilter::large:
      return {kGiB1, kGiB8};
    case SizeFilter::huge:
      return {kGiB8, std::nullopt};
  }
  // Reached only for a value outside the four listed filters, which gets no bounds on either side.
  return {};
}

namespace {

// The positional form lists the same ten fields in the same order; it is
// turned into the object form so both go through one reader.
Result<json::Value> query_object_from_array(const json::Value& array) {
  // The array form must list its values in exactly this order, because its positions map to these
  // keys.
  static constexpr std::array<std::string_view, 10> keys = {
      "query",        "family", "consoleSlug", "favoritesOnly", "installedOnly",
      "installation", "size",   "sort",        "page",          "pageSize"};
  // Any length other than ten is refused as invalid data.
  if (array.size() != keys.size()) return fail(errors::invalid_data());
  json::Value object = json::Value::object();
  for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = array[i];
  return object;
}

}  // namespace

Result<CatalogQuery> CatalogQuery::from_json(const json::Value& value) {
  if (value.is_array()) {
    auto object = TRY(query_object_from_array(value));
    // The object built here is never an array, so this recursion goes only one level deep.
    return from_json(object);
  }
  auto reader = TRY(json::ObjectReader::open(value));
  CatalogQuery query;
  query.query = TRY(reader.optional_string("query"));
  query.family = TRY(read_optional_enum<Family>(reader, "family"));
  query.console_slug = TRY(reader.optional_string("consoleSlug"));
  query.favorites_only = TRY(read_optional_bool(reader, "favoritesOnly"));
  query.installed_only = TRY(read_optional_bool(reader, "installedOnly"));
  query.installation = TRY(read_optional_enum<InstallationFilter>(reader, "installation"));
  query.size = TRY(read_optional_enum<SizeFilter>(reader, "size"));
  query.sort = TRY(read_optional_enum<SortOrder>(reader, "sort"));
  // Unlike the other fields, `page` and `pageSize` are required.
  query.page = TRY(reader.integer<std::uint32_t>("page"));
  query.page_size = TRY(reader.integer<std::uint32_t>("pageSize"));
  TRY(reader.close());
  return query;
}

Result<void> CatalogQuery::validate() const {
  // Pages hold 1 to 100 items, and the page number runs from 1 to 1,000,000.
  if (page_size < 1 || page_size > 100) return fail(invalid_query());
  if (page < 1 || page > 1'000'000) return fail(invalid_query());
  // The search text may hold at most 100 scalar values, and any console slug given must be a known
  // one.
  if (query && unicode::scalar_count(*query) > 100) return fail(invalid_query());
  if (console_slug && !is_console_slug(*console_slug)) return fail(invalid_query());
  return {};
}

}  // namespace launcher
