// A whole catalog synchronisation of 100,000 games (about 30 MiB of JSON)
// from a loopback server into an empty library, beside the floor a user's own
// tools set for the same work: `curl -o` of the same answer, `python3` with
// `json.load` of it, and the `sqlite3` shell importing the same records (a
// CSV written beforehand) into a table of the same shape, then building the
// same page indexes.
//
// Each side runs in processes of its own, so the system's figures for them
// are the side's alone: ours is one process (bench/catalog_sync_child.cpp);
// the floor's time is the sum of its three processes and its peak the largest
// of their peaks. Counters (medians of alternating rounds): ours_s, floor_s,
// ratio, ours_peak_MiB, floor_peak_MiB, body_MiB and ours_peak/body.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/generated_catalog.hpp"
#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

void write_csv_field(std::ofstream& out, const std::string& text) {
  out << '"';
  for (char c : text) {
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

// The rows a first import writes, as CSV for the shell's .import.
void write_records_csv(const CatalogSnapshot& snapshot, const std::filesystem::path& file) {
  std::ofstream out(file);
  for (const CatalogGame& game : snapshot.games) {
    write_csv_field(out, game.id);
    out << ',';
    write_csv_field(out, game.console_slug);
    out << ',';
    write_csv_field(out, game.search_key);
    out << ',';
    if (game.reported_size_bytes) out << *game.reported_size_bytes;
    out << ',' << (game.has_source_url ? 1 : 0) << ',' << (game.active ? 1 : 0) << ',';
    write_csv_field(out, json::write(game.to_json()).value());
    out << '\n';
  }
}

void remove_database(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + suffix);
}

void BM_CatalogSync(benchmark::State& state) {
  const int games = static_cast<int>(state.range(0));
  testing::TempDir dir("launcher-sync-bench");
  const CatalogSnapshot snapshot = bench::generate_snapshot(games);
  const std::string body = testing::json_text(testing::snapshot_json(snapshot));
  testing::FakeCatalogServer fake;
  fake.set_open(true);
  fake.set_catalog(body, snapshot.revision);
  testing::HttpServer server(fake.handler());
  const auto csv = dir.path() / "records.csv";
  write_records_csv(snapshot, csv);
  const auto ours_db = dir.path() / "ours.sqlite";
  const auto floor_db = dir.path() / "floor.sqlite";
  const auto downloaded = dir.path() / "catalog.json";

  std::vector<double> ours_s, floor_s, ratios, ours_peak, floor_peak;
  const int rounds = bench::rounds(3);
  auto run_ours = [&] {
    remove_database(ours_db);
    const auto run = bench::run_tool_measured({LAUNCHER_SYNC_CHILD, server.url("/"), ours_db.string()});
    if (run.status != 0) state.SkipWithError("the synchronisation failed");
    ours_s.push_back(run.seconds);
    ours_peak.push_back(run.peak_mib);
    return run.seconds;
  };
  auto run_floor = [&] {
    remove_database(floor_db);
    std::filesystem::remove(downloaded);
    const std::vector<std::vector<std::string>> steps = {
        {"curl", "-s", "--noproxy", "*", "-H", "Accept: application/json", "-o", downloaded.string(),
         server.url("/api/catalog")},
        {"python3", "-c", "import json, sys; json.load(open(sys.argv[1], 'rb'))", downloaded.string()},
        {"sqlite3", "-batch", floor_db.string(),
         "CREATE TABLE catalog_games (id TEXT PRIMARY KEY, console_slug TEXT NOT NULL, search_key TEXT NOT "
         "NULL,"
         " reported_size_bytes INTEGER, has_source_url INTEGER NOT NULL, active INTEGER NOT NULL,"
         " metadata_json TEXT NOT NULL)",
         ".import --csv " + csv.string() + " catalog_games",
         "CREATE INDEX games_active_search ON catalog_games(active, search_key, id, console_slug, "
         "reported_size_bytes)",
         "CREATE INDEX games_active_size ON catalog_games(active, reported_size_bytes, search_key, id, "
         "console_slug, has_source_url)",
         "CREATE INDEX games_console_search ON catalog_games(console_slug, active, search_key, id, "
         "reported_size_bytes)"}};
    double seconds = 0, peak = 0;
    for (const auto& step : steps) {
      const auto run = bench::run_tool_measured(step, "/dev/null");
      if (run.status != 0) state.SkipWithError(("the floor's " + step[0] + " failed").c_str());
      seconds += run.seconds;
      peak = std::max(peak, run.peak_mib);
    }
    floor_s.push_back(seconds);
    floor_peak.push_back(peak);
    return seconds;
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double ours = 0, floor = 0;
      if (round % 2 == 0) {
        ours = run_ours();
        floor = run_floor();
      } else {
        floor = run_floor();
        ours = run_ours();
      }
      ratios.push_back(ours / floor);
    }
  }
  const double body_mib = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["ours_s"] = bench::median(ours_s);
  state.counters["floor_s"] = bench::median(floor_s);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["ours_peak_MiB"] = bench::median(ours_peak);
  state.counters["floor_peak_MiB"] = bench::median(floor_peak);
  state.counters["body_MiB"] = body_mib;
  state.counters["ours_peak/body"] = bench::median(ours_peak) / body_mib;
  bench::record_load(state);
}

const int kGames = bench::sized(100'000, 200);
BENCHMARK(BM_CatalogSync)->Arg(kGames)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace launcher
