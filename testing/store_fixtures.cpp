/*
 * Builds catalog and install records in memory and writes a snapshot straight through SQL.
 * Snapshots default to all_consoles and usually hold games from make_game keyed by game_id, while
 * make_manifest stands alone. apply_snapshot_rewriting_every_row validates a built snapshot, then
 * upserts every console and game in one immediate transaction.
 */
#include "testing/store_fixtures.hpp"

#include <cstdio>

#include "records/search.hpp"
#include "support/sqlite.hpp"

namespace launcher::testing {

std::string game_id(std::uint64_t n) {
  char text[40];
  // Zero-pads `n` to twelve digits: n = 42 ends the id in -000000000042, and the equal width makes
  // text order follow numeric order.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(n));
  return text;
}

std::vector<ConsoleDefinition> all_consoles() {
  std::vector<ConsoleDefinition> consoles;
  for (std::string_view slug : kConsoleSlugs) {
    ConsoleDefinition console;
    console.slug = std::string(slug);
    console.name = "Console " + console.slug;
    // Any slug starting with "ps" is playstation; every other slug becomes nintendo.
    console.family = slug.starts_with("ps") ? Family::playstation : Family::nintendo;
    console.block = 1;
    console.emulator = "Emulador";
    console.expected_with_url = 0;
    consoles.push_back(std::move(console));
  }
  return consoles;
}

CatalogGame make_game(std::string id, std::string name, std::string console_slug,
                      std::optional<std::uint64_t> size) {
  CatalogGame game;
  game.id = std::move(id);
  // Must run before the next line moves `name` away.
  game.search_key = search::normalize(name);
  game.name = std::move(name);
  game.console_slug = std::move(console_slug);
  game.reported_size_bytes = size;
  game.has_source_url = true;
  game.source_status = SourceStatus::candidate;
  game.compatibility = Compatibility::verified;
  game.active = true;
  return game;
}

CatalogSnapshot make_snapshot(std::vector<CatalogGame> games, std::vector<ConsoleDefinition> consoles,
                              char revision_digit) {
  CatalogSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.revision = std::string(64, revision_digit);
  // Counted before `games` is moved into the snapshot below.
  snapshot.game_count = games.size();
  snapshot.consoles = std::move(consoles);
  snapshot.games = std::move(games);
  return snapshot;
}

InstallManifest make_manifest(const std::string& game_id, const std::string& console_slug, int artifacts,
                              std::optional<std::uint64_t> size, char revision_digit) {
  InstallManifest manifest;
  manifest.schema_version = 1;
  manifest.game_id = game_id;
  manifest.console_slug = console_slug;
  manifest.revision = std::string(64, revision_digit);
  // Numbering starts at 1: artifacts = 2 yields a1 with file-1.bin and a2 with file-2.bin, and
  // zero adds none.
  for (int i = 1; i <= artifacts; ++i) {
    const std::string n = std::to_string(i);
    InstallArtifact artifact;
    // Appended rather than "a" + n: g++ 12 warns falsely (-Wrestrict) on that form.
    artifact.id = std::string("a").append(n);
    artifact.url = "https://example.com/files/" + n;
    artifact.file_name = "file-" + n + ".bin";
    artifact.format = ArtifactFormat::raw;
    artifact.size_bytes = size;
    manifest.artifacts.push_back(std::move(artifact));
  }
  // Matches an artifact only when `artifacts` is at least 1.
  manifest.entrypoint = "file-1.bin";
  manifest.max_expanded_bytes = 1'000'000'000;
  return manifest;
}

Result<void> apply_snapshot_rewriting_every_row(const CatalogStore& store, const CatalogSnapshot& snapshot,
                                                std::string_view synced_at) {
  // Runs before connecting, so an invalid snapshot never touches the database.
  TRY(snapshot.validate());
  auto connection = TRY(store.connect());
  // A negative cache_size is in KiB in SQLite, so this asks for 64 MiB of page cache on this
  // connection.
  TRY(connection.execute("PRAGMA cache_size=-65536"));
  // An immediate transaction takes the write lock at its start, so no other writer lands between
  // the deactivation and the upserts.
  return sqlite::in_transaction(connection, sqlite::TransactionKind::immediate, [&]() -> Result<void> {
    auto consoles = TRY(connection.prepare(R"sql(
      INSERT INTO catalog_consoles(slug, family, definition_json) VALUES (?1, ?2, ?3)
      ON CONFLICT(slug) DO UPDATE SET family=excluded.family, definition_json=excluded.definition_json)sql"));
    // Consoles are only upserted, so one dropped from the snapshot keeps its row.
    for (const ConsoleDefinition& console : snapshot.consoles) {
      const std::string definition = TRY(json::write(console.to_json()));
      TRY(consoles.bind_all(console.slug, enum_text(console.family), definition));
      TRY(consoles.run());
      TRY(consoles.reset());
    }
    // Games absent from the snapshot stay inactive, because the upsert below sets active only for
    // the games it writes.
    TRY(connection.execute("UPDATE catalog_games SET active=0"));
    auto games = TRY(connection.prepare(R"sql(
      INSERT INTO catalog_games(id, console_slug, search_key, reported_size_bytes, has_source_url, active,
                                metadata_json)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
      ON CONFLICT(id) DO UPDATE SET console_slug=excluded.console_slug, search_key=excluded.search_key,
        reported_size_bytes=excluded.reported_size_bytes, has_source_url=excluded.has_source_url,
        active=excluded.active, metadata_json=excluded.metadata_json)sql"));
    for (const CatalogGame& game : snapshot.games) {
      const std::string metadata = TRY(json::write(game.to_json()));
      TRY(games.bind_all(game.id, game.console_slug, game.search_key, game.reported_size_bytes,
                         game.has_source_url, game.active, metadata));
      TRY(games.run());
      TRY(games.reset());
    }
    // Touches only row 1; with no such row, SQLite updates nothing and reports no error.
    auto meta = TRY(connection.prepare("UPDATE catalog_meta SET revision=?1, synced_at=?2 WHERE id=1"));
    TRY(meta.bind_all(snapshot.revision, synced_at));
    return meta.run();
  });
}

}  // namespace launcher::testing
