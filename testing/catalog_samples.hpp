// Catalog documents as the catalog server writes them, for the fake server,
// the development server and tests: the twenty consoles, games with their
// search keys computed the way the server does, snapshots and install
// manifests that pass validation unless a test breaks them on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace launcher::testing {

// The twenty console definitions, in slug order.
json::Value sample_consoles();

struct SampleGame {
  std::string id;
  std::string name;
  std::string console_slug;
  bool has_source = true;
  std::optional<std::uint64_t> reported_size_bytes;
  std::optional<std::string> cover_url;
  bool active = true;
};

// One CatalogGame object; its searchKey is computed from the name.
json::Value sample_game(const SampleGame& game);

// A snapshot of these games. Without a revision, one is derived from the
// games, so equal content gives an equal revision.
json::Value sample_snapshot(const std::vector<SampleGame>& games, std::optional<std::string> revision = {});

// The compact text of a document (throws when it cannot be written).
std::string json_text(const json::Value& value);

struct SampleArtifact {
  std::string id;
  std::string url;
  std::string file_name;
  std::string format = "raw";  // "raw", "zip", "7z" or "rar"
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
};

// An install manifest (schema 1). Without a revision, one is derived from the
// rest.
json::Value sample_manifest(const std::string& game_id, const std::string& console_slug,
                            const std::vector<SampleArtifact>& artifacts, const std::string& entrypoint,
                            std::uint64_t max_expanded_bytes, std::optional<std::string> revision = {});

// A fixed, well-formed version 4 id, different for each `n`.
std::string sample_game_id(std::uint32_t n);

}  // namespace launcher::testing
