/*
 * Builds catalog JSON documents with the json::Value API: twenty fixed console objects, game
 * objects whose searchKey goes through search::normalize, snapshots that wrap games and consoles,
 * and install manifests. When no revision is given, snapshot and manifest derive one by hashing
 * the compact text json_text writes, so equal content yields an equal revision. sample_game_id
 * lays a number out as a distinct id.
 */
#include "catalog_samples.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "search.hpp"
#include "support/digest.hpp"

namespace launcher::testing {

namespace {

// One row of kConsoles; block is written as a number, the other fields as text.
struct ConsoleRow {
  const char* slug;
  const char* name;
  const char* family;
  int block;
  const char* emulator;
};

constexpr std::array<ConsoleRow, 20> kConsoles = {{
    {"nes", "Nintendo Entertainment System", "nintendo", 1, "RetroArch (FCEUmm)"},
    {"fds", "Famicom Disk System", "nintendo", 1, "RetroArch (FCEUmm)"},
    {"snes", "Super Nintendo", "nintendo", 1, "RetroArch (Snes9x)"},
    {"sufami", "Sufami Turbo", "nintendo", 1, "RetroArch (Snes9x)"},
    {"n64", "Nintendo 64", "nintendo", 1, "RetroArch (Mupen64Plus-Next)"},
    {"gb", "Game Boy", "nintendo", 1, "RetroArch (Gambatte)"},
    {"gbc", "Game Boy Color", "nintendo", 1, "RetroArch (Gambatte)"},
    {"gba", "Game Boy Advance", "nintendo", 1, "RetroArch (mGBA)"},
    {"gameandwatch", "Game & Watch", "nintendo", 1, "RetroArch (Game & Watch)"},
    {"virtualboy", "Virtual Boy", "nintendo", 1, "RetroArch (Beetle VB)"},
    {"psx", "PlayStation", "playstation", 2, "RetroArch (PCSX ReARMed)"},
    {"psp", "PlayStation Portable", "playstation", 2, "PPSSPP"},
    {"nds", "Nintendo DS", "nintendo", 2, "melonDS"},
    {"3ds", "Nintendo 3DS", "nintendo", 2, "Azahar"},
    {"gamecube", "GameCube", "nintendo", 2, "Dolphin"},
    {"wii", "Wii", "nintendo", 2, "Dolphin"},
    {"ps2", "PlayStation 2", "playstation", 2, "PCSX2"},
    {"wiiu", "Wii U", "nintendo", 3, "Cemu"},
    {"switch", "Nintendo Switch", "nintendo", 3, "Eden"},
    {"ps3", "PlayStation 3", "playstation", 3, "RPCS3"},
}};

}  // namespace

std::string json_text(const json::Value& value) {
  auto text = json::write(value);
  // A failed write throws instead of returning, so callers get the text or an exception.
  if (!text) throw std::runtime_error("sample document cannot be written: " + text.error().display());
  return std::move(*text);
}

json::Value sample_consoles() {
  json::Value consoles = json::Value::array();
  for (const ConsoleRow& row : kConsoles) {
    json::Value console = json::Value::object();
    console["slug"] = row.slug;
    console["name"] = row.name;
    console["family"] = row.family;
    console["block"] = row.block;
    console["emulator"] = row.emulator;
    // Every console starts with expectedWithUrl at 0, whatever games the snapshot holds.
    console["expectedWithUrl"] = 0;
    consoles.push_back(std::move(console));
  }
  return consoles;
}

json::Value sample_game(const SampleGame& game) {
  json::Value out = json::Value::object();
  out["id"] = game.id;
  out["name"] = game.name;
  out["searchKey"] = search::normalize(game.name);
  out["consoleSlug"] = game.console_slug;
  out["reportedSizeBytes"] = json::from_optional(game.reported_size_bytes);
  out["coverUrl"] = json::from_optional(game.cover_url);
  out["hasSourceUrl"] = game.has_source;
  // has_source true gives candidate and false gives missing; compatibility is always untested.
  out["sourceStatus"] = game.has_source ? "candidate" : "missing";
  out["compatibility"] = "untested";
  out["active"] = game.active;
  return out;
}

json::Value sample_snapshot(const std::vector<SampleGame>& games, std::optional<std::string> revision) {
  json::Value list = json::Value::array();
  for (const SampleGame& game : games) list.push_back(sample_game(game));
  json::Value snapshot = json::Value::object();
  snapshot["schemaVersion"] = 1;
  // The derived revision hashes only the games list, so consoles, gameCount and schemaVersion
  // leave it unchanged while any change to a game alters it.
  snapshot["revision"] = revision ? *revision : sha256_hex(json_text(list));
  snapshot["gameCount"] = games.size();
  snapshot["consoles"] = sample_consoles();
  snapshot["games"] = std::move(list);
  return snapshot;
}

json::Value sample_manifest(const std::string& game_id, const std::string& console_slug,
                            const std::vector<SampleArtifact>& artifacts, const std::string& entrypoint,
                            std::uint64_t max_expanded_bytes, std::optional<std::string> revision) {
  json::Value list = json::Value::array();
  for (const SampleArtifact& artifact : artifacts) {
    json::Value out = json::Value::object();
    out["id"] = artifact.id;
    out["url"] = artifact.url;
    out["fileName"] = artifact.file_name;
    out["format"] = artifact.format;
    out["sizeBytes"] = json::from_optional(artifact.size_bytes);
    out["sha256"] = json::from_optional(artifact.sha256);
    list.push_back(std::move(out));
  }
  json::Value manifest = json::Value::object();
  manifest["schemaVersion"] = 1;
  manifest["gameId"] = game_id;
  manifest["consoleSlug"] = console_slug;
  // The derived revision covers game_id, the artifact list and entrypoint; consoleSlug and
  // maxExpandedBytes are left out, so changing only those keeps the revision.
  manifest["revision"] = revision ? *revision : sha256_hex(game_id + json_text(list) + entrypoint);
  manifest["artifacts"] = std::move(list);
  manifest["entrypoint"] = entrypoint;
  manifest["maxExpandedBytes"] = max_expanded_bytes;
  return manifest;
}

std::string sample_game_id(std::uint32_t n) {
  // 36 characters plus the NUL; n = 1 gives 00000001-0000-4000-8000-000000000001, n in hex filling
  // both the first and the last group.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

}  // namespace launcher::testing
