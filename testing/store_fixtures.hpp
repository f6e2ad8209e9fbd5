// Builders for the library database's tests: catalogs that pass snapshot
// validation, and install manifests that pass their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/install_model.hpp"
#include "records/model.hpp"
#include "store/store.hpp"

namespace launcher::testing {

// A canonical version-4 id whose last group is `n`, so ids sort by `n`.
std::string game_id(std::uint64_t n);

// The twenty consoles in their fixed order, named "Console <slug>", block 1;
// the four PlayStation slugs are of the playstation family.
std::vector<ConsoleDefinition> all_consoles();

// A valid game: the search key is computed from `name`; it has a source and
// is active.
CatalogGame make_game(std::string id, std::string name, std::string console_slug = "snes",
                      std::optional<std::uint64_t> size = std::nullopt);

// A snapshot that validates, with every console and the given games.
CatalogSnapshot make_snapshot(std::vector<CatalogGame> games,
                              std::vector<ConsoleDefinition> consoles = all_consoles(),
                              char revision_digit = 'a');

// A manifest of `artifacts` raw files "file-<n>.bin" (ids "a<n>"), each with
// the given size, whose entry point is the first file. `revision_digit`
// distinguishes otherwise equal manifests.
InstallManifest make_manifest(const std::string& game_id, const std::string& console_slug = "snes",
                              int artifacts = 1, std::optional<std::uint64_t> size = 1000,
                              char revision_digit = 'b');

// Applies a snapshot the plain way, as a reference for the store's own
// apply_snapshot: in one transaction, every known game is marked inactive and
// then every game of the snapshot is written whether it changed or not.
Result<void> apply_snapshot_rewriting_every_row(const CatalogStore& store, const CatalogSnapshot& snapshot,
                                                std::string_view synced_at);

}  // namespace launcher::testing
