/*
 * Builds a fixed development catalog in memory and serves it. generate walks the twenty console
 * rows, numbering games with one counter n across all consoles; ids, names, flags, covers and file
 * bytes all come from n through mix, so a given base_url always yields the same catalog.
 * add_download fills the files and manifests maps with each game's artifacts, packages written by
 * libarchive into strings with a fixed timestamp. DevCatalogServer loads the result into a
 * FakeCatalogServer and a FakeArtifactHost, and its handler tries the API before the files.
 */
#include "testing/dev_catalog.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/access_token.hpp"
#include "records/search.hpp"
#include "support/digest.hpp"

namespace launcher::testing {

namespace {

// family is the model's enum; extension names the entry-point file made for each game.
struct ConsoleRow {
  std::string_view slug;
  std::string_view name;
  Family family;
  std::uint8_t block;
  std::string_view emulator;
  // An extension the console's emulator profile accepts for an entry point.
  std::string_view extension;
};

constexpr std::array<ConsoleRow, 20> kConsoles = {{
    {"nes", "Nintendo Entertainment System", Family::nintendo, 1, "RetroArch (FCEUmm)", "nes"},
    {"fds", "Famicom Disk System", Family::nintendo, 1, "RetroArch (FCEUmm)", "fds"},
    {"snes", "Super Nintendo", Family::nintendo, 1, "RetroArch (Snes9x)", "sfc"},
    {"sufami", "Sufami Turbo", Family::nintendo, 1, "RetroArch (Snes9x)", "st"},
    {"n64", "Nintendo 64", Family::nintendo, 1, "RetroArch (Mupen64Plus-Next)", "z64"},
    {"gb", "Game Boy", Family::nintendo, 1, "RetroArch (Gambatte)", "gb"},
    {"gbc", "Game Boy Color", Family::nintendo, 1, "RetroArch (Gambatte)", "gbc"},
    {"gba", "Game Boy Advance", Family::nintendo, 1, "RetroArch (mGBA)", "gba"},
    {"gameandwatch", "Game & Watch", Family::nintendo, 1, "RetroArch (Game & Watch)", "mgw"},
    {"virtualboy", "Virtual Boy", Family::nintendo, 1, "RetroArch (Beetle VB)", "vb"},
    {"psx", "PlayStation", Family::playstation, 2, "RetroArch (PCSX ReARMed)", "cue"},
    {"psp", "PlayStation Portable", Family::playstation, 2, "PPSSPP", "iso"},
    {"nds", "Nintendo DS", Family::nintendo, 2, "melonDS", "nds"},
    {"3ds", "Nintendo 3DS", Family::nintendo, 2, "Azahar", "3ds"},
    {"gamecube", "GameCube", Family::nintendo, 2, "Dolphin", "iso"},
    {"wii", "Wii", Family::nintendo, 2, "Dolphin", "wbfs"},
    {"ps2", "PlayStation 2", Family::playstation, 2, "PCSX2", "iso"},
    {"wiiu", "Wii U", Family::nintendo, 3, "Cemu", "rpx"},
    {"switch", "Nintendo Switch", Family::nintendo, 3, "Eden", "nsp"},
    {"ps3", "PlayStation 3", Family::playstation, 3, "RPCS3", "elf"},
}};

// A name is one noun, one complement and one suffix; (n * 3) % 10 visits every suffix, so three n
// in each ten get an empty one.
constexpr std::array<std::string_view, 30> kNouns = {
    "Aventura", "Lenda",     "Coração", "Dragão",  "Cavaleiro", "Floresta",   "Estrela",  "Pirâmide",
    "Ilha",     "Caçador",   "Fênix",   "Órbita",  "Pássaro",   "Tempestade", "Guardião", "Relâmpago",
    "Canção",   "Labirinto", "Vulcão",  "Corrida", "Missão",    "Espada",     "Príncipe", "Princesa",
    "Castelo",  "Galáxia",   "Máquina", "Tesouro", "Sombra",    "Trovão"};
constexpr std::array<std::string_view, 20> kComplements = {
    "do Sertão", "das Estrelas", "Perdida",     "Sombria",     "Encantada", "Mística",   "de Cristal",
    "Veloz",     "Invencível",   "da Amazônia", "do Pantanal", "de Açúcar", "sem Fim",   "do Além",
    "Lunar",     "Elétrica",     "Dourada",     "de Gelo",     "Ártica",    "Fantástica"};
constexpr std::array<std::string_view, 10> kSuffixes = {
    "", "", "", " II", " III", ": Edição Especial", " — O Retorno", " Deluxe", " 64", " Saga"};

constexpr std::string_view kLastModified = "Wed, 01 Jan 2025 00:00:00 GMT";
// Fixed, so the packages come out byte for byte the same on every run.
constexpr time_t kPackageTime = 1735689600;  // 2025-01-01T00:00:00Z

std::uint64_t mix(std::uint64_t x) {
  // splitmix64: cheap, well spread, fixed for a given input.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Each mix step fills eight bytes, lowest byte first, and the last step is cut to what remains:
// size 10 takes two steps and keeps two bytes of the second. Equal seeds give equal bytes.
std::string pseudo_random_bytes(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state = mix(state);
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(state >> (8 * b));
  }
  return out;
}

// The first group is de plus n in six hex digits; the last is the top 48 bits of mix(n), exactly
// twelve hex digits, so n = 0 starts de000000-5a1e-4c0d-8a7a-.
std::string dev_game_id(std::uint32_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "de%06x-5a1e-4c0d-8a7a-%012llx", n,
                static_cast<unsigned long long>(mix(n) >> 16));
  return text;
}

// A name's file-name form: no accents, lower case, words joined by "-".
std::string file_stem(std::string_view name) {
  std::string out;
  for (char c : search::normalize(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name with no letters or digits left falls back to jogo, so the file name never starts with
  // its dot.
  return out.empty() ? "jogo" : out;
}

std::string game_name(std::uint32_t n, std::set<std::string>& taken) {
  // n = 0 gives Aventura do Sertão; n = 1 takes noun 7, complement 13 and suffix 3, giving
  // Pirâmide do Além II. The n / 30 term shifts the complement once per noun cycle.
  std::string name = std::string(kNouns[(n * 7) % kNouns.size()]) + " " +
                     std::string(kComplements[(n * 13 + n / kNouns.size()) % kComplements.size()]) +
                     std::string(kSuffixes[(n * 3) % kSuffixes.size()]);
  std::string unique = name;
  // A repeated name gets a number from 2 on: a second Aventura do Sertão becomes Aventura do
  // Sertão 2. taken spans the whole catalog.
  for (int extra = 2; !taken.insert(unique).second; ++extra) unique = name + " " + std::to_string(extra);
  return unique;
}

// A ZIP or 7z package of `members` (path, bytes), made in memory.
std::string make_package(ArtifactFormat format,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  struct Sink {
    // The write callback appends each block to the string given to archive_write_open and reports
    // it fully written.
    static la_ssize_t write(archive*, void* data, const void* buffer, size_t length) {
      static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
      return static_cast<la_ssize_t>(length);
    }
  };
  std::string out;
  archive* writer = archive_write_new();
  // Any format other than zip takes the 7z branch.
  const bool configured =
      format == ArtifactFormat::zip
          ? archive_write_set_format_zip(writer) == ARCHIVE_OK
          : archive_write_set_format_7zip(writer) == ARCHIVE_OK &&
                archive_write_set_format_option(writer, "7zip", "compression", "lzma2") == ARCHIVE_OK &&
                // The default level sets up a ~100 MiB encoder per package;
                // the samples are small and incompressible anyway.
                archive_write_set_format_option(writer, "7zip", "compression-level", "0") == ARCHIVE_OK;
  // One byte per last block keeps libarchive from padding the output, so the string holds exactly
  // the package.
  bool ok = configured && archive_write_set_bytes_in_last_block(writer, 1) == ARCHIVE_OK &&
            archive_write_open(writer, &out, nullptr, &Sink::write, nullptr) == ARCHIVE_OK;
  for (const auto& [path, bytes] : members) {
    // After the first failure no more entries are written, but the writer is still closed and
    // freed below.
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(entry, kPackageTime, 0);
    ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
         archive_write_data(writer, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(entry);
  }
  // Close runs even after a failed entry, and its result joins ok, so either failure throws.
  ok = archive_write_close(writer) == ARCHIVE_OK && ok;
  // The message is copied before archive_write_free releases the writer that owns it.
  const std::string problem = archive_error_string(writer) != nullptr ? archive_error_string(writer) : "";
  archive_write_free(writer);
  if (!ok) throw std::runtime_error("cannot make a sample package: " + problem);
  return out;
}

std::string cover_svg(const std::string& name, const ConsoleRow& console, std::uint32_t n) {
  static constexpr std::array<std::string_view, 6> kColours = {"#1d4e89", "#8f2d56", "#2a7f62",
                                                               "#b5651d", "#5b3e96", "#3d5a80"};
  std::string title;
  for (char c : name) {
    // The game name has & and < escaped before it goes into the SVG text.
    if (c == '&') {
      title += "&amp;";
    } else if (c == '<') {
      title += "&lt;";
    } else {
      title.push_back(c);
    }
  }
  // A 300 by 400 card; the background cycles through six colours by n, with the console name near
  // the bottom.
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="400" viewBox="0 0 300 400">)"
         R"(<rect width="300" height="400" fill=")" +
         std::string(kColours[n % kColours.size()]) +
         R"("/><text x="150" y="190" font-family="sans-serif" font-size="22" fill="#fff" text-anchor="middle">)" +
         title +
         R"(</text><text x="150" y="370" font-family="sans-serif" font-size="16" fill="#ddd" )"
         R"(text-anchor="middle">)" +
         std::string(console.name) + "</text></svg>";
}

Artifact served(Blob blob, std::string content_type, const std::string& digest) {
  Artifact artifact;
  // The ETag is the given SHA-256 in quotes, so equal content gets an equal tag on every run.
  artifact.etag = "\"" + digest + "\"";
  artifact.last_modified = std::string(kLastModified);
  artifact.content_type = std::move(content_type);
  artifact.blob = std::move(blob);
  return artifact;
}

// One game's files and manifest. Formats rotate raw, zip, 7z; PlayStation
// discs come as a cue sheet beside its track; one raw game in ten is large
// enough (12 MiB, computed as it is sent) to watch its progress.
void add_download(DevCatalog& catalog, const std::string& base_url, const CatalogGame& game,
                  const ConsoleRow& console, std::uint32_t n) {
  const std::string stem = file_stem(game.name);
  const std::string rom_name = stem + "." + std::string(console.extension);
  const std::string prefix = "/artifacts/" + game.id + "/";
  // 8192 bytes plus up to 57343 more, so 8192 to 65535, seeded from n so each run rebuilds the
  // same bytes.
  const std::string rom = pseudo_random_bytes(mix(n) ^ 0x5eed, 8 * 1024 + mix(n) % (56 * 1024));
  // As 30 is a multiple of 3, every large game falls in case 0, the raw layout; packages always
  // hold the small rom.
  const bool large = n % 30 == 0;

  InstallManifest manifest;
  manifest.game_id = game.id;
  manifest.console_slug = game.console_slug;
  manifest.entrypoint = rom_name;
  // Each artifact's URL and served path share prefix + file_name, and its size and digest come
  // from the blob that is served.
  auto add_artifact = [&](std::string id, std::string file_name, ArtifactFormat format, Blob blob) {
    InstallArtifact artifact;
    artifact.id = std::move(id);
    artifact.url = base_url + prefix + file_name;
    artifact.file_name = file_name;
    artifact.format = format;
    artifact.size_bytes = blob.size();
    artifact.sha256 = blob_sha256(blob);
    catalog.files.insert_or_assign(prefix + file_name,
                                   served(std::move(blob), "application/octet-stream", *artifact.sha256));
    manifest.artifacts.push_back(std::move(artifact));
  };
  const Blob raw = large ? Blob::pattern(12 * 1024 * 1024, mix(n)) : Blob::bytes(rom);

  const std::string readme = "Jogo de demonstração do catálogo de desenvolvimento: " + game.name + "\n";
  // n % 3 picks the layout: 0 raw, 1 ZIP, 2 7z.
  switch (n % 3) {
    case 0:
      // The track is served raw beside a cue sheet named as the entry point, which refers to the
      // track by file name.
      if (console.slug == "psx") {
        const std::string track = stem + ".bin";
        add_artifact("faixa", track, ArtifactFormat::raw, raw);
        add_artifact(
            "indice", rom_name, ArtifactFormat::raw,
            Blob::bytes("FILE \"" + track + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
      } else {
        add_artifact("rom", rom_name, ArtifactFormat::raw, raw);
      }
      break;
    case 1:
      // Half of the ZIP packages keep the game in a folder of its own.
      if (n % 2 == 0) manifest.entrypoint = stem + "/" + rom_name;
      add_artifact("pacote", stem + ".zip", ArtifactFormat::zip,
                   Blob::bytes(make_package(ArtifactFormat::zip,
                                            {{manifest.entrypoint, rom}, {"LEIA-ME.txt", readme}})));
      break;
    default:
      add_artifact(
          "pacote", stem + ".7z", ArtifactFormat::sevenz,
          Blob::bytes(make_package(ArtifactFormat::sevenz, {{rom_name, rom}, {"LEIA-ME.txt", readme}})));
      break;
  }
  // A 10000-byte ROM with an 80-byte readme allows 2 × 10080 + 1048576 = 1068736 expanded bytes.
  manifest.max_expanded_bytes = 2 * (raw.size() + readme.size()) + 1024 * 1024;
  // The revision hashes game id, entry point and each artifact digest in order, so any change to
  // the files changes it.
  std::string identity = manifest.game_id + manifest.entrypoint;
  for (const InstallArtifact& artifact : manifest.artifacts) identity += *artifact.sha256;
  manifest.revision = sha256_hex(identity);
  catalog.manifests.insert_or_assign(game.id, std::move(manifest));
}

}  // namespace

std::string dev_catalog_token() {
  std::string token(access_token_prefix());
  token += "catalogo_de_desenvolvimento-local";
  // Pads with '0' up to kAccessTokenLength, or cuts a longer text down to it.
  token.resize(kAccessTokenLength, '0');
  return token;
}

DevCatalog DevCatalog::generate(const std::string& base_url) {
  DevCatalog catalog;
  catalog.snapshot.schema_version = 1;
  std::set<std::string> names;
  std::uint32_t n = 0;
  for (std::size_t c = 0; c < kConsoles.size(); ++c) {
    const ConsoleRow& row = kConsoles[c];
    ConsoleDefinition console;
    console.slug = std::string(row.slug);
    console.name = std::string(row.name);
    console.family = row.family;
    console.block = row.block;
    console.emulator = std::string(row.emulator);

    // c = 0 gives 10 games, c = 1 gives 17, c = 2 gives 13.
    const std::size_t games = 10 + (c * 7) % 11;  // 10 to 20 a console, about 300 in all
    // n keeps counting across consoles, so ids, names and seeds differ between them.
    for (std::size_t g = 0; g < games; ++g, ++n) {
      CatalogGame game;
      game.id = dev_game_id(n);
      game.name = game_name(n, names);
      game.search_key = search::normalize(game.name);
      game.console_slug = console.slug;
      // One game in nine has no source yet; one in fifty left the catalog.
      game.has_source_url = n % 9 != 4;
      static constexpr std::array<SourceStatus, 3> kWithSource = {SourceStatus::candidate,
                                                                  SourceStatus::manual, SourceStatus::review};
      // Games with a source cycle through candidate, manual and review by n % 3.
      game.source_status = game.has_source_url ? kWithSource[n % 3] : SourceStatus::missing;
      game.compatibility = static_cast<Compatibility>(mix(n) % 4);
      game.active = n % 50 != 49;
      // Four games in five get a cover, stored as a served file under /covers/.
      if (n % 5 != 3) {
        const std::string cover = "/covers/" + game.id + ".svg";
        game.cover_url = base_url + cover;
        std::string svg = cover_svg(game.name, row, n);
        const std::string digest = sha256_hex(svg);
        catalog.files.insert_or_assign(cover, served(Blob::bytes(std::move(svg)), "image/svg+xml", digest));
      }
      if (game.has_source_url) {
        add_download(catalog, base_url, game, row, n);
        std::uint64_t total = 0;
        // at() finds the manifest add_download just stored; the reported size is the sum of its
        // artifact sizes.
        for (const InstallArtifact& artifact : catalog.manifests.at(game.id).artifacts)
          total += *artifact.size_bytes;
        game.reported_size_bytes = total;
        ++console.expected_with_url;
      }
      catalog.snapshot.games.push_back(std::move(game));
    }
    catalog.snapshot.consoles.push_back(std::move(console));
  }
  catalog.snapshot.game_count = catalog.snapshot.games.size();
  // Hashed before the revision is filled in, so the revision covers everything else in the
  // snapshot.
  catalog.snapshot.revision = sha256_hex(json_text(snapshot_json(catalog.snapshot)));
  return catalog;
}

// open goes to set_open, and dev_catalog_token's token is accepted either way.
DevCatalogServer::DevCatalogServer(const DevCatalog& catalog, bool open) {
  api_.set_open(open);
  api_.accept_token(dev_catalog_token());
  api_.set_catalog(catalog.snapshot);
  for (const auto& [game_id, manifest] : catalog.manifests) api_.set_manifest(game_id, manifest);
  for (const auto& [path, file] : catalog.files) files_.put(path, file);
}

Handler DevCatalogServer::handler() {
  // The lambda keeps this, so the server must outlive every use of the handler; the file host
  // answers only what the API did not serve.
  return [this](Exchange& exchange) {
    if (!api_.serve(exchange)) files_.serve(exchange);
  };
}

}  // namespace launcher::testing
