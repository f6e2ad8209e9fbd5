// The library page query and catalog replacement on generated catalogs of
// 20,000 and 200,000 games.
//
// Pages (the first one and the last one, for a search, a filter and every
// sort order) are set beside the same SQL run by the sqlite3 command-line
// shell on the same file. "The same SQL" is taken, not retyped: every
// connection the store opens gets a statement trace, and the statements one
// operation ran are captured with their bound values expanded into the text.
// The shell then runs that text K times in one process; its time per run is
// (time of that process - time of a process that only opens the file and loads
// the schema) / K. The store's time also includes what every store operation
// does by design and the shell does once: opening a connection and loading the
// schema. Counters: store_ms and shell_ms (best of three alternating rounds of
// K runs each) and ratio (store_ms / shell_ms).
//
// The catalog state (the counts read before every synchronisation) is set
// beside the shell in the same way.
//
// Replacement (apply_snapshot) is set beside the same snapshots applied the
// plain way, every game marked inactive and then every game written, on a copy
// of the database in the same state: a first import into an empty database, a
// new revision in which one game in a hundred changed, and the same snapshot
// again. Counters: store_s and rewrite_all_s (medians of three alternating
// rounds), ratio (median of store_s / rewrite_all_s per round) and the load
// average at the end.
//
// The Time column is Google Benchmark's own measure. A smoke run
// (bench/smoke.hpp) uses one catalog of 200 games and runs each side once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/generated_catalog.hpp"
#include "bench/measure.hpp"
#include "bench/smoke.hpp"
#include "records/search.hpp"
#include "store/store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using bench::generate_snapshot;
using Clock = std::chrono::steady_clock;

// ---- Statement capture ----

std::atomic<bool> capturing{false};
std::mutex captured_mutex;
std::vector<std::string> captured;

int trace_statement(unsigned, void*, void* statement, void*) {
  if (!capturing.load()) return 0;
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (expanded != nullptr) {
    std::lock_guard lock(captured_mutex);
    captured.emplace_back(expanded);
    sqlite3_free(expanded);
  }
  return 0;
}

int trace_every_connection(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
  return SQLITE_OK;
}

template <class Operation>
std::vector<std::string> capture(Operation&& operation) {
  {
    std::lock_guard lock(captured_mutex);
    captured.clear();
  }
  capturing = true;
  operation();
  capturing = false;
  std::lock_guard lock(captured_mutex);
  return std::move(captured);
}

// ---- The sqlite3 shell ----

testing::TempDir& scratch() {
  static testing::TempDir folder("launcher-store-bench");
  return folder;
}

double run_shell_seconds(const std::filesystem::path& database, const std::filesystem::path& script) {
  const std::string command =
      "sqlite3 -batch '" + database.string() + "' < '" + script.string() + "' > /dev/null 2>&1";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return NAN;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_script(const std::filesystem::path& script, const std::vector<std::string>& statements,
                  int repeats) {
  std::ofstream out(script);
  // The baseline's statement, so both processes load the schema once.
  out << "SELECT COUNT(*) FROM sqlite_master;\n";
  for (int i = 0; i < repeats; ++i)
    for (const auto& statement : statements) out << statement << ";\n";
}

struct Comparison {
  double store_ms = 0;
  double shell_ms = 0;
};

// The store's operation and the shell's run of the same statements, measured
// in alternation (best of three rounds each), so a busy machine slows both
// alike rather than whichever happened to run during a burst.
template <class Operation>
Comparison compare(const std::filesystem::path& database, Operation&& operation) {
  const auto statements = capture(operation);
  auto time_store = [&](int runs) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) operation();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  };
  // Enough runs for about half a second of work per round.
  const int runs = bench::smoke_run()
                       ? 1
                       : static_cast<int>(std::clamp(500.0 / std::max(time_store(1), 0.01), 1.0, 5000.0));
  const auto baseline_script = scratch().path() / "baseline.sql";
  const auto script = scratch().path() / "script.sql";
  write_script(baseline_script, {}, 0);
  write_script(script, statements, runs);
  double store = INFINITY, shell = INFINITY, baseline = INFINITY;
  const int rounds = bench::smoke_run() ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    store = std::min(store, time_store(runs));
    baseline = std::min(baseline, run_shell_seconds(database, baseline_script));
    shell = std::min(shell, run_shell_seconds(database, script));
  }
  return {store, std::max(shell - baseline, 0.0) * 1000.0 / runs};
}

// Once per benchmark: Google Benchmark calls a function several times while it
// settles on an iteration count.
template <class Operation>
void report_comparison(benchmark::State& state, const std::string& key, const std::filesystem::path& database,
                       Operation&& operation) {
  static std::map<std::string, Comparison> done;
  auto found = done.find(key);
  if (found == done.end()) found = done.emplace(key, compare(database, operation)).first;
  const Comparison& c = found->second;
  state.counters["store_ms"] = c.store_ms;
  state.counters["shell_ms"] = c.shell_ms;
  state.counters["ratio"] = c.shell_ms > 0 ? c.store_ms / c.shell_ms : 0;
}

// ---- Generated catalogs ----

struct Library {
  std::filesystem::path file;
  std::optional<CatalogStore> store;
  CatalogSnapshot snapshot;
};

// Favourites, installations and play sessions for a few per cent of the
// games, so the orders that read them have something to order.
void add_local_state(const CatalogStore& store) {
  auto db = store.connect();
  if (!db || !db->execute(R"sql(
    BEGIN;
    INSERT INTO favorites SELECT id, 1 FROM catalog_games WHERE rowid % 50 = 0;
    INSERT INTO installations SELECT id, 'rev', '{}', 'installations/' || id, '[]',
      strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + rowid * 37, 'unixepoch') FROM catalog_games WHERE rowid % 100 = 0;
    INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at, status)
      SELECT 's' || rowid, id, 'p', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + rowid * 53, 'unixepoch'),
        strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700003600 + rowid * 53, 'unixepoch'), 'finished'
      FROM catalog_games WHERE rowid % 33 = 0;
    COMMIT;)sql"))
    std::abort();
}

Library& library(int games) {
  static std::map<int, std::unique_ptr<Library>> libraries;
  static std::once_flag registered;
  std::call_once(registered,
                 [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_every_connection)); });
  auto& slot = libraries[games];
  if (!slot) {
    slot = std::make_unique<Library>();
    slot->file = scratch().path() / ("catalog-" + std::to_string(games) + ".sqlite");
    slot->store.emplace(CatalogStore::open(slot->file).value());
    slot->snapshot = generate_snapshot(games);
    if (!slot->store->apply_snapshot(slot->snapshot, "2024-05-01T00:00:00+00:00")) std::abort();
    add_local_state(*slot->store);
  }
  return *slot;
}

// ---- Benchmarks ----

struct QueryCase {
  std::string name;
  CatalogQuery query;
};

std::vector<QueryCase> query_cases() {
  std::vector<QueryCase> cases;
  CatalogQuery base;
  base.page = 1;
  base.page_size = 24;
  CatalogQuery search = base;
  search.query = "mario";
  cases.push_back({"search", search});
  CatalogQuery filter = base;
  filter.family = Family::playstation;
  filter.size = SizeFilter::large;
  cases.push_back({"filter", filter});
  for (std::size_t i = 0; i < EnumText<SortOrder>::names.size(); ++i) {
    CatalogQuery sorted = base;
    sorted.sort = static_cast<SortOrder>(i);
    cases.push_back({std::string("sort-") + std::string(EnumText<SortOrder>::names[i]), sorted});
  }
  return cases;
}

void BM_QueryGames(benchmark::State& state, std::string key, int games, CatalogQuery query, bool last) {
  Library& lib = library(games);
  if (last) {
    // The deepest page: the last one that holds a game.
    const auto total = lib.store->query_games(query).value().total;
    query.page = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (total + query.page_size - 1) / query.page_size));
  }
  for (auto _ : state) {
    auto page = lib.store->query_games(query);
    if (!page) state.SkipWithError(page.error().display().c_str());
    benchmark::DoNotOptimize(page);
  }
  report_comparison(state, key, lib.file, [&] { (void)lib.store->query_games(query); });
}

// The catalog state, read before every synchronisation and by catalog_state:
// two counts over the active games.
void BM_CatalogState(benchmark::State& state, std::string key, int games) {
  Library& lib = library(games);
  for (auto _ : state) {
    auto read = lib.store->state();
    if (!read) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
  report_comparison(state, key, lib.file, [&] { (void)lib.store->state(); });
}

// ---- Catalog replacement ----
//
// apply_snapshot beside the same snapshots applied the plain way (every game
// marked inactive, then every game of the snapshot written), each on its own
// copy of the database in the same state, in alternation.

// The next revision: one game in a hundred changed (half renamed, a quarter
// resized, a quarter dropped); the dropped ones come back in the revision
// after, so applying the two in turn changes one per cent each time.
CatalogSnapshot one_percent_changed(const CatalogSnapshot& base) {
  CatalogSnapshot next;
  next.schema_version = base.schema_version;
  next.revision = std::string(64, 'b');
  next.consoles = base.consoles;
  for (std::size_t i = 0; i < base.games.size(); ++i) {
    CatalogGame game = base.games[i];
    if (i % 100 == 0) {
      switch (i / 100 % 4) {
        case 0:
        case 1:
          game.name += " II";
          game.search_key = search::normalize(game.name);
          break;
        case 2:
          game.reported_size_bytes = game.reported_size_bytes.value_or(1000) + 1;
          break;
        case 3:
          continue;
      }
    }
    next.games.push_back(std::move(game));
  }
  next.game_count = next.games.size();
  return next;
}

using Apply = Result<void> (*)(const CatalogStore&, const CatalogSnapshot&, std::string_view);

Result<void> apply_ours(const CatalogStore& store, const CatalogSnapshot& snapshot,
                        std::string_view synced_at) {
  auto applied = store.apply_snapshot(snapshot, synced_at);
  if (!applied) return fail(applied.error());
  return {};
}

enum class Replacement { first_import, one_percent, unchanged };

double seconds_of(Apply apply, const CatalogStore& store, const CatalogSnapshot& snapshot) {
  const auto start = Clock::now();
  if (!apply(store, snapshot, "2024-05-02T00:00:00+00:00")) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ApplySnapshot(benchmark::State& state, int games, Replacement kind) {
  const CatalogSnapshot base = generate_snapshot(games);
  const CatalogSnapshot changed = one_percent_changed(base);
  const int rounds = bench::sized(3, 1);
  std::vector<double> ours, plain, ratios;
  int file_number = 0;
  // A database holding `base`, or an empty one for a first import.
  auto fresh = [&] {
    const auto file = scratch().path() / ("apply-" + std::to_string(++file_number) + ".sqlite");
    CatalogStore store = CatalogStore::open(file).value();
    if (kind != Replacement::first_import && !store.apply_snapshot(base, "2024-05-01T00:00:00+00:00"))
      std::abort();
    return std::pair{file, std::move(store)};
  };
  for (auto _ : state) {
    auto [our_file, our_store] = fresh();
    auto [plain_file, plain_store] = fresh();
    for (int round = 0; round < rounds; ++round) {
      // First imports need an empty database each time.
      if (kind == Replacement::first_import && round > 0) {
        for (const auto& file : {our_file, plain_file})
          for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        our_store = CatalogStore::open(our_file).value();
        plain_store = CatalogStore::open(plain_file).value();
      }
      const CatalogSnapshot& next = kind == Replacement::one_percent && round % 2 == 0 ? changed : base;
      // Alternate which side goes first.
      double a, b;
      if (round % 2 == 0) {
        a = seconds_of(apply_ours, our_store, next);
        b = seconds_of(testing::apply_snapshot_rewriting_every_row, plain_store, next);
      } else {
        b = seconds_of(testing::apply_snapshot_rewriting_every_row, plain_store, next);
        a = seconds_of(apply_ours, our_store, next);
      }
      ours.push_back(a);
      plain.push_back(b);
      ratios.push_back(a / b);
    }
    for (const auto& file : {our_file, plain_file})
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
  state.counters["store_s"] = bench::median(ours);
  state.counters["rewrite_all_s"] = bench::median(plain);
  state.counters["ratio"] = bench::median(ratios);
  bench::record_load(state);
}

const bool registered = [] {
  const std::vector<int> sizes =
      bench::smoke_run() ? std::vector<int>{200} : std::vector<int>{20'000, 200'000};
  for (int games : sizes) {
    for (const auto& c : query_cases()) {
      for (bool last : {false, true}) {
        const std::string name =
            "query_games/" + std::to_string(games) + "/" + c.name + (last ? "/last-page" : "/first-page");
        benchmark::RegisterBenchmark(name.c_str(), BM_QueryGames, name, games, c.query, last)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (int games : sizes) {
    const std::string name = "catalog_state/" + std::to_string(games);
    benchmark::RegisterBenchmark(name.c_str(), BM_CatalogState, name, games)->Unit(benchmark::kMillisecond);
  }
  for (int games : sizes) {
    for (auto [kind, label] : {std::pair{Replacement::first_import, "first-import"},
                               std::pair{Replacement::one_percent, "one-percent-changed"},
                               std::pair{Replacement::unchanged, "unchanged"}}) {
      const std::string name = "apply_snapshot/" + std::to_string(games) + "/" + label;
      benchmark::RegisterBenchmark(name.c_str(), BM_ApplySnapshot, games, kind)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace launcher
