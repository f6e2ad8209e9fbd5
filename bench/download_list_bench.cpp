// The download list the page reads after every change event, on queues of
// 100, 1,000 and 5,000 jobs: the command's own read (one transaction that
// joins each job to its game, then the concurrency value, all turned into
// records) beside one join over the same rows run by the sqlite3
// command-line shell on the same file.
//
// The shell's time per run is (time of a process running the join K times -
// time of a process that only opens the file) / K.
//
// A smoke run (bench/smoke.hpp) uses a queue of 10 jobs and runs each side
// once.
//
// Counters: list_ms (the command's read, without the session list), shell_ms
// and ratio (list_ms / shell_ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/smoke.hpp"
#include "src/download_list.hpp"
#include "store/store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The same rows in one statement: each job with its byte sums and its
// game's stored record, in queue order.
constexpr const char* kJoin =
    "SELECT j.id,j.game_id,j.status,SUM(a.downloaded_bytes),"
    "CASE WHEN COUNT(a.total_bytes)=COUNT(*) THEN SUM(a.total_bytes) ELSE NULL END,"
    "j.error_json,g.metadata_json,g.console_slug,j.created_at,j.updated_at "
    "FROM download_jobs j JOIN download_artifacts a ON a.job_id=j.id JOIN catalog_games g ON g.id=j.game_id "
    "GROUP BY j.id ORDER BY j.queue_order,j.created_at,j.id;\n"
    "SELECT concurrency FROM download_settings;\n";

CatalogStore queue_of(const testing::TempDir& dir, int jobs) {
  CatalogStore store = CatalogStore::open(dir.path() / "library.sqlite").value();
  std::vector<CatalogGame> games;
  for (int n = 1; n <= jobs; ++n)
    games.push_back(testing::make_game(testing::game_id(n), "Jogo " + std::to_string(n), "snes", 4096));
  if (!store.apply_snapshot(testing::make_snapshot(games), "2024-01-01T00:00:00Z")) std::abort();
  for (int n = 1; n <= jobs; ++n)
    if (!store.enqueue(testing::make_manifest(testing::game_id(n), "snes", 2))) std::abort();
  return store;
}

double shell_seconds(const std::filesystem::path& database, const std::filesystem::path& script) {
  const std::string command =
      "sqlite3 -batch '" + database.string() + "' < '" + script.string() + "' > /dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return NAN;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DownloadList(benchmark::State& state) {
  const int jobs = bench::sized(static_cast<int>(state.range(0)), 10);
  testing::TempDir dir("launcher-download-list-bench");
  const CatalogStore store = queue_of(dir, jobs);

  double list_ms = INFINITY;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto snapshot = read_download_queue(store);
    list_ms = std::min(list_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!snapshot || snapshot->jobs.size() != static_cast<std::size_t>(jobs)) {
      state.SkipWithError("the download list did not read back");
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }

  const int repeats = bench::smoke_run() ? 1 : 20;
  const auto baseline = dir.path() / "baseline.sql";
  const auto joined = dir.path() / "join.sql";
  std::ofstream(baseline) << "SELECT COUNT(*) FROM sqlite_master;\n";
  {
    std::ofstream out(joined);
    out << "SELECT COUNT(*) FROM sqlite_master;\n";
    for (int i = 0; i < repeats; ++i) out << kJoin;
  }
  double shell = INFINITY, empty = INFINITY;
  for (int round = 0; round < (bench::smoke_run() ? 1 : 3); ++round) {
    shell = std::min(shell, shell_seconds(dir.path() / "library.sqlite", joined));
    empty = std::min(empty, shell_seconds(dir.path() / "library.sqlite", baseline));
  }
  if (std::isnan(shell) || std::isnan(empty)) {
    state.SkipWithError("the sqlite3 shell did not run");
    return;
  }
  const double shell_ms = std::max(shell - empty, 0.0) * 1000.0 / repeats;
  state.counters["list_ms"] = list_ms;
  state.counters["shell_ms"] = shell_ms;
  state.counters["ratio"] = shell_ms > 0 ? list_ms / shell_ms : NAN;
}

BENCHMARK(BM_DownloadList)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace launcher
