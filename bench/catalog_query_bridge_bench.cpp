// A catalog_query round trip as the library screen makes it, a page of 48
// games: from the page's script through the bridge, the command router and
// the command's body, back to the page as its promise settles; beside the
// same body called in C++ on the same library. Runs under
// testing/with-window.sh (a display and a session bus of its own) against
// the window host of the test build, the one WebKitWebDriver may drive.
//
// Each side runs the query in batches; one sample is a batch's time over its
// size, since the page's clock is too coarse for a single call; the first
// call of each side is not kept. A smoke run
// (bench/smoke.hpp) takes one batch of one call a side.
//
// Counters: bridge_ms and body_ms (medians of the samples), ratio
// (bridge_ms / body_ms), load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/smoke.hpp"
#include "records/host_target.hpp"
#include "sessions/session_manager.hpp"
#include "src/app_state.hpp"
#include "src/catalog_commands.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/webdriver.hpp"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;
using Json = testing::WebDriver::Json;

constexpr int kGames = 48;
constexpr const char* kQuery = R"({"page":1,"pageSize":48})";

// A library of 48 active games over four consoles in `data`.
void fill_library(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  CatalogStore store = CatalogStore::open(data / "library.sqlite").value();
  const char* consoles[] = {"snes", "nes", "psx", "nds"};
  std::vector<CatalogGame> games;
  for (int n = 1; n <= kGames; ++n)
    games.push_back(testing::make_game(testing::game_id(n), "Jogo " + std::to_string(n), consoles[n % 4],
                                       1024 * 1024 * static_cast<std::uint64_t>(n)));
  if (!store.apply_snapshot(testing::make_snapshot(games), "2024-01-01T00:00:00Z")) std::abort();
}

// The page's side: one sample, `size` sequential round trips. Each sample is
// a script of its own, well within the driver's time limit for one.
constexpr const char* kPageBatch = R"JS(
const [size, query] = [arguments[0], arguments[1]];
(async () => {
  const host = window.__launcherHost;
  let items = 0;
  const start = performance.now();
  for (let k = 0; k < size; k++) items = (await host.invoke("catalog_query", { query })).items.length;
  done({ sample: (performance.now() - start) / size, items });
})().catch((error) => done({ error: String((error && error.code) || error) }));
)JS";

// `batches` samples from the page, after one round trip that is not kept.
std::vector<double> page_samples(testing::WebDriver& driver, int batches, int size, std::string& failure) {
  const Json query = Json::parse(kQuery);
  std::vector<double> samples;
  for (int b = -1; b < batches; ++b) {
    const Json batch = driver.run(kPageBatch, Json::array({b < 0 ? 1 : size, query}));
    if (!batch.contains("sample") || batch["items"] != kGames) {
      failure = batch.dump();
      return {};
    }
    if (b >= 0) samples.push_back(batch["sample"].get<double>());
  }
  return samples;
}

std::vector<double> body_samples(AppState& app, const CatalogQuery& query, int batches, int size) {
  std::vector<double> samples;
  if (!catalog_query(app, query)) return samples;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int k = 0; k < size; ++k) {
      auto page = catalog_query(app, query);
      if (!page || page->items.size() != kGames) return {};
      benchmark::DoNotOptimize(page);
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / size);
  }
  return samples;
}

void BM_CatalogQueryRoundTrip(benchmark::State& state) {
  if (!testing::window_available()) {
    state.SkipWithError("needs a display and a session bus: run it under testing/with-window.sh");
    return;
  }
  const int batches = bench::sized(30, 1);
  const int size = bench::sized(20, 1);
  testing::TempDir dir("launcher-catalog-query-bridge-bench");
  // Two copies of the same library: the window's application holds the
  // session lock of its data folder, so the body runs on the other.
  fill_library(dir.path() / "window");
  fill_library(dir.path() / "body");
  const json::Value query_json = json::parse_strict(kQuery).value();
  const CatalogQuery query = CatalogQuery::from_json(query_json).value();
  const std::filesystem::path body_data = dir.path() / "body";
  const CatalogStore body_store = CatalogStore::open(body_data / "library.sqlite").value();
  AppState app(body_store,
               AccessManager("https://catalogo.example.test", true,
                             std::make_shared<testing::MemoryCredentialStore>()),
               body_data, DownloadManager::create(body_store, body_data).value(),
               SessionManager::start_with_supervisor(
                   EmulatorManager::create(body_store.path(), body_data, build_host_target()).value(),
                   body_data / "no-supervisor")
                   .value());

  testing::WebDriver driver(LAUNCHER_BRIDGE_BENCH_HOST,
                            {"--automation", "--data=" + (dir.path() / "window").string()});
  if (!driver.ready() || !driver.start_session("launcher://localhost/index.html") ||
      !driver.eventually("window.__launcherHost")) {
    state.SkipWithError("the window did not open under WebKitWebDriver");
    return;
  }
  for (auto _ : state) {
    std::string failure;
    const std::vector<double> page = page_samples(driver, batches, size, failure);
    if (page.empty()) {
      state.SkipWithError(("the page's queries failed: " + failure).c_str());
      return;
    }
    const std::vector<double> body = body_samples(app, query, batches, size);
    if (body.empty()) {
      state.SkipWithError("the body's queries failed");
      return;
    }
    const double bridge_ms = bench::median(page);
    const double body_ms = bench::median(body);
    state.counters["bridge_ms"] = bridge_ms;
    state.counters["body_ms"] = body_ms;
    state.counters["ratio"] = bridge_ms / body_ms;
  }
  bench::record_load(state);
  driver.end_session();
}
BENCHMARK(BM_CatalogQueryRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace launcher
