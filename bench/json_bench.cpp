// The strict reader against nlohmann's own lenient DOM parse of the same text:
// what refusing repeated keys and building an ordered tree costs on a
// catalog-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/smoke.hpp"
#include "support/json.hpp"

namespace {

// Builds a catalog-shaped document once; each object repeats no key, so the strict reader accepts
// it.
std::string catalog_text(int games) {
  std::string text = R"({"schemaVersion":1,"revision":")" + std::string(64, 'a') + R"(","games":[)";
  for (int i = 0; i < games; ++i) {
    if (i) text += ',';
    // The id's last group is 100000000000 + i, and the index in names and sizes keeps every entry
    // distinct; the accented name also gives the parsers non-ASCII UTF-8 to read.
    text +=
        R"({"id":"0f8fad5b-d9cb-469f-a165-)" + std::to_string(100000000000 + i) +
        R"(","name":"Jogo de ação número )" + std::to_string(i) + R"(","searchKey":"jogo de acao numero )" +
        std::to_string(i) + R"(","consoleSlug":"snes","sizeBytes":)" + std::to_string(1000 + i * 7) +
        R"(,"coverUrl":null,"hasSourceUrl":true,"sourceStatus":"candidate","compatibility":"verified","active":true})";
  }
  return text + "]}";
}

void BM_ParseStrict(benchmark::State& state) {
  // The text is built outside the timed loop, so only parsing is measured.
  const std::string text = catalog_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(launcher::json::parse_strict(text));
  // Throughput is the iteration count times the document length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = catalog_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both benchmarks read documents of the same count of games, so their times compare directly.
const int kGames = launcher::bench::sized(20000, 20);
BENCHMARK(BM_ParseStrict)->Arg(kGames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(kGames)->Unit(benchmark::kMillisecond);

}  // namespace
