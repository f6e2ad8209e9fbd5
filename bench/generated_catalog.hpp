// A generated catalog of any size, deterministic: Portuguese-looking names,
// every console, most games sized, four in five with a source, one in twenty
// inactive. Shared by the benchmarks of the store and of synchronisation.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <utility>

#include "records/model.hpp"
#include "records/search.hpp"

namespace launcher::bench {

// Each call returns the same catalog, because every value comes from one generator with a fixed
// seed, drawn in a fixed order.
inline CatalogSnapshot generate_snapshot(int games) {
  static const char* kWords[] = {"Mario",  "Zelda",     "Ação",    "Aventura", "Corrida", "Lenda",
                                 "Super",  "Mundo",     "Dragão",  "Estrela",  "Kart",    "Fúria",
                                 "Ilha",   "Cavaleiro", "Sombras", "Final",    "Ninja",   "Robô",
                                 "Espaço", "Tesouro",   "Pokémon"};
  // The draws below follow one another in code order, so moving or adding a pick call changes
  // every later game.
  std::mt19937_64 random(12345);
  // Gives 0 to n-1 by modulo.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

  CatalogSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.revision = std::string(64, 'a');
  for (std::string_view slug : kConsoleSlugs) {
    ConsoleDefinition console;
    console.slug = std::string(slug);
    console.name = "Console " + console.slug;
    // Slugs starting with "ps" go to the playstation family and all others to the nintendo one.
    console.family = slug.starts_with("ps") ? Family::playstation : Family::nintendo;
    console.emulator = "Emulador";
    snapshot.consoles.push_back(std::move(console));
  }
  for (int i = 0; i < games; ++i) {
    CatalogGame game;
    char id[40];
    // Eight hex digits from a draw, then the index padded to twelve digits, so two ids differ even
    // when the draws repeat; the longest result, 36 characters plus the terminator, fits in 40.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(random()), i);
    game.id = id;
    game.name = std::string(kWords[pick(std::size(kWords))]) + " " + kWords[pick(std::size(kWords))] + " " +
                std::to_string(i % 97);
    game.search_key = search::normalize(game.name);
    game.console_slug = std::string(kConsoleSlugs[pick(kConsoleSlugs.size())]);
    // Nine in ten games get a size, e^(14 + k/100) for k in 0..999; for example, k = 500 gives
    // e^19, about 178 million bytes.
    if (pick(10) != 0)
      game.reported_size_bytes = static_cast<std::uint64_t>(std::exp(14.0 + pick(1000) / 100.0));
    game.cover_url = "https://covers.example/" + game.id + ".jpg";
    game.has_source_url = pick(5) != 0;
    // The source status follows the flag just drawn.
    game.source_status = game.has_source_url ? SourceStatus::candidate : SourceStatus::missing;
    game.active = pick(20) != 0;
    snapshot.games.push_back(std::move(game));
  }
  // The count is set after the loop, so it always equals the number of games pushed.
  snapshot.game_count = snapshot.games.size();
  return snapshot;
}

}  // namespace launcher::bench
