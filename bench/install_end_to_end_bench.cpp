// A whole installation as the user sees it, against the commands a user could
// run instead, on the same server and files in the same run: the application
// process (launcher-harness, driven by JSON lines as the front end drives the
// native side) from the download_enqueue request to the job's `ready` event,
// beside `curl -o`, then `sha256sum -c`, then `cp` / `7zz x` / `unzip`, then
// `sync`.
//
// One loopback catalog server serves three games:
//   raw  one file of pseudo-random bytes (1 GiB)
//   7z   about 2,000 files of mixed generated data (1 GiB), packed by 7zz as
//        solid LZMA2 with a 32 MiB dictionary
//   zip  about 2,000 files of the same kind of data (265 MiB), packed by zip
// Each game is timed alone, then all three enqueued at once (the tools then
// run as three jobs in parallel, followed by one `sync`).
//
// LAUNCHER_BENCH_E2E_MIB sets the raw and 7z games' size (default 1024; the
// ZIP game is 265/1024 of it); a smoke run uses a few KiB and a few files.
// LAUNCHER_BENCH_ROUNDS sets the pairs (default 5; 1 in a smoke run) and
// LAUNCHER_BENCH_E2E_DIR a folder that keeps the packages between runs.
//
// Each pair runs both sides in an order swapped from pair to pair; each side
// starts from an empty data folder (ours: a fresh harness that has already
// synchronised the catalog) after a sync of the file system, outside the
// timing. Counters: each side's median wall time, the median over pairs of
// ours/tools (below 1: faster than the tools) and the load average.
//
// The 7z-parts benchmarks take the 7z installation's extraction apart: the
// LZMA2 decoding alone on the threads the reader chooses under the game
// memory limit (the peak count of threads is shown), the same on one thread,
// the durable extraction (every file synced), and the same extraction of the
// same files stored uncompressed (a 7z with the Copy method), which is the
// writing side alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_formats.hpp"
#include "bench/generated_data.hpp"
#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "bench/work_dir.hpp"
#include "brenta/archive.hpp"
#include "brenta/reader.hpp"
#include "support/json.hpp"
#include "testing/archive_builders.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/supervisor_client.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

// A gigabyte game on a loaded machine may go long between two lines.
constexpr auto kLineWait = std::chrono::minutes(10);
// The memory limit the installer gives a game's 7z reader.
constexpr std::uint64_t kGameMemoryKib = 128 * 1024;

void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pieces of text, records, long runs and incompressible bytes in equal
// shares: about a third of its size once packed, as game data often is.
std::string mixed(std::size_t size, bench::Random& rng) {
  using Make = std::string (*)(std::size_t, bench::Random&);
  static const Make kinds[] = {bench::text, bench::records, bench::incompressible, bench::runs};
  std::string out;
  out.reserve(size);
  const std::size_t piece = 256 * 1024;
  while (out.size() < size)
    out += kinds[rng.next() % std::size(kinds)](std::min(piece, size - out.size()), rng);
  return out;
}

// `files` files of `total` bytes in all, of sizes spread around the mean,
// under root/Jogo in folders of a hundred.
void generate_tree(const stdfs::path& root, std::uint64_t total, int files, std::uint64_t seed) {
  bench::Random rng(seed);
  const std::uint64_t mean = std::max<std::uint64_t>(total / static_cast<std::uint64_t>(files), 1);
  std::uint64_t left = total;
  for (int i = 0; i < files && left > 0; ++i) {
    const std::uint64_t n = i + 1 == files ? left : std::min(left, mean / 2 + rng.next() % (mean + 1));
    // The first file is the disc image the game starts from.
    const stdfs::path path = i == 0 ? root / "Jogo" / "jogo.iso"
                                    : root / "Jogo" / ("pasta" + std::to_string(i / 100)) /
                                          ("arquivo" + std::to_string(i) + ".dat");
    write_file(path, mixed(static_cast<std::size_t>(n), rng));
    left -= n;
  }
}

struct Game {
  std::string name;
  std::string id;
  ArtifactFormat format = ArtifactFormat::raw;
  std::string file_name;
  std::string entrypoint;
  testing::Blob blob;
  std::uint64_t expanded = 0;
  stdfs::path package;  // on disk; none for the raw game
  std::string digest = testing::blob_sha256(blob);
};

struct Workload {
  bench::WorkDir work{"LAUNCHER_BENCH_E2E_DIR", "install-bench"};
  stdfs::path dir = work.path();
  std::uint64_t bytes = 0;
  int files = 0;
  std::map<std::string, Game> games;
  stdfs::path copy_7z;
  testing::FakeCatalogServer api;
  testing::FakeArtifactHost host;
  std::optional<testing::HttpServer> server;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_E2E_MIB");
    bytes = mib ? std::stoull(mib) << 20 : bench::sized<std::uint64_t>(std::uint64_t{1} << 30, 24 * 1024);
    files = bench::sized(2000, 4);
    server.emplace([this](testing::Exchange& exchange) {
      if (!api.serve(exchange)) host.serve(exchange);
    });
    add_raw();
    add_package("7z", ArtifactFormat::sevenz, bytes, 21);
    add_package("zip", ArtifactFormat::zip, bytes * 265 / 1024, 22);
    serve();
  }
  ~Workload() { server.reset(); }

  std::string catalog_address() const { return server->origin() + "/"; }
  std::string url(const Game& game) const { return server->url("/files/" + game.file_name); }

  void add_raw() {
    games.emplace("raw", Game{"raw",
                              testing::game_id(1),
                              ArtifactFormat::raw,
                              "jogo.iso",
                              "jogo.iso",
                              testing::Blob::pattern(bytes, 7),
                              bytes,
                              {}});
  }

  // The package of a generated tree, made once (kept when the folder is);
  // the 7z tree is also stored uncompressed for the writing-side benchmark.
  void add_package(const std::string& name, ArtifactFormat format, std::uint64_t total, std::uint64_t seed) {
    const std::string tag = std::to_string(total) + "-" + std::to_string(files);
    const stdfs::path package = dir / (name + "-" + tag + "." + name);
    const bool seven = format == ArtifactFormat::sevenz;
    if (seven) copy_7z = dir / ("copy-" + tag + ".7z");
    if (!stdfs::exists(package) || (seven && !stdfs::exists(copy_7z))) {
      const stdfs::path tree = dir / (name + "-tree");
      stdfs::remove_all(tree);
      std::fprintf(stderr, "generating the %s game (%llu KiB in %d files)...\n", name.c_str(),
                   static_cast<unsigned long long>(total >> 10), files);
      generate_tree(tree, total, files, seed);
      const std::string partial = package.string() + ".part";
      stdfs::remove(partial);
      const int packed =
          seven ? fixtures::run_tool(
                      {"7zz", "a", "-t7z", "-m0=LZMA2", "-md=32m", "-bd", "-bso0", partial, "Jogo"}, tree)
                : fixtures::run_tool({"zip", "-q", "-r", partial, "Jogo"}, tree);
      if (packed != 0) std::abort();
      if (seven) {
        stdfs::remove(copy_7z);
        if (fixtures::run_tool({"7zz", "a", "-t7z", "-m0=Copy", "-bd", "-bso0", copy_7z.string(), "Jogo"},
                               tree) != 0)
          std::abort();
      }
      stdfs::rename(partial, package);
      stdfs::remove_all(tree);
    }
    games.emplace(name, Game{name, testing::game_id(seven ? 2 : 3), format, "jogo." + name, "Jogo/jogo.iso",
                             testing::Blob::bytes(read_whole(package)), total, package});
  }

  void serve() {
    std::vector<CatalogGame> listed;
    for (auto& [name, game] : games) {
      listed.push_back(testing::make_game(game.id, "Jogo " + name, "ps2", game.blob.size()));
      InstallManifest manifest = testing::make_manifest(game.id, "ps2", 1, game.blob.size());
      InstallArtifact& artifact = manifest.artifacts[0];
      artifact.url = url(game);
      artifact.file_name = game.file_name;
      artifact.format = game.format;
      artifact.sha256 = game.digest;
      manifest.entrypoint = game.entrypoint;
      manifest.max_expanded_bytes = game.expanded + game.expanded / 8 + (1 << 20);
      api.set_manifest(game.id, manifest);
      testing::Artifact served;
      served.blob = game.blob;
      served.etag = "\"" + game.digest + "\"";
      host.put("/files/" + game.file_name, served);
    }
    api.set_open(true);
    api.set_catalog(testing::make_snapshot(std::move(listed)));
  }

  stdfs::path ours_dir() const { return dir / "dados"; }
  stdfs::path theirs_dir() const { return dir / "ferramentas"; }
};

Workload& workload() {
  static Workload w;
  return w;
}

std::optional<json::Value> parse_line(const std::string& text) {
  auto value = json::parse_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The application process on a data folder of its own: requests go in as
// lines, answers and events come back as lines.
class Harness {
 public:
  Harness(const stdfs::path& data, const std::string& catalog)
      : process_(LAUNCHER_HARNESS, {data.string(), catalog}) {}

  bool send(int id, const std::string& name, json::Value args) {
    json::Value request = json::Value::object();
    request["id"] = id;
    request["name"] = name;
    request["args"] = std::move(args);
    return process_.started() && process_.write(request.dump() + "\n");
  }

  // Reads until `done` says so; false when the harness ended, fell silent or
  // wrote a line that is not JSON.
  bool read_until(const std::function<bool(const json::Value&)>& done) {
    for (;;) {
      auto text = process_.read_line(kLineWait);
      if (!text) return false;
      auto line = parse_line(*text);
      if (!line) return false;
      if (done(*line)) return true;
    }
  }

  // The answer's value to a request; nothing when it was refused.
  std::optional<json::Value> call(int id, const std::string& name, json::Value args = nullptr) {
    if (!send(id, name, std::move(args))) return std::nullopt;
    std::optional<json::Value> value;
    if (!read_until([&](const json::Value& line) {
          if (!line.contains("id") || line["id"] != id) return false;
          if (line.contains("value")) value = line["value"];
          return true;
        }))
      return std::nullopt;
    return value;
  }

  // The end of the input is the exit request; the rest of the output is read.
  bool finish() {
    process_.close_input();
    process_.read_rest(kLineWait);
    return process_.wait_for(kLineWait) == 0;
  }

 private:
  testing::SupervisorClient process_;
};

// Enqueues every game in one write and reads until each job is ready; false
// (with the reason in `problem`) when a job failed or an enqueue was refused.
bool install(Harness& harness, const std::vector<const Game*>& games, std::string& problem) {
  std::map<int, std::string> game_of_request;
  for (std::size_t i = 0; i < games.size(); ++i) {
    json::Value which = json::Value::object();
    which["id"] = games[i]->id;
    const int id = 100 + static_cast<int>(i);
    game_of_request[id] = games[i]->name;
    if (!harness.send(id, "download_enqueue", which)) {
      problem = "the harness is gone";
      return false;
    }
  }
  std::map<std::string, std::string> status_of_job;
  std::vector<std::string> jobs;
  const auto all_ready = [&] {
    return jobs.size() == games.size() && std::all_of(jobs.begin(), jobs.end(), [&](const std::string& job) {
             return status_of_job[job] == "ready";
           });
  };
  const bool read = harness.read_until([&](const json::Value& line) {
    if (line.contains("id") && line["id"].is_number_integer() &&
        game_of_request.count(line["id"].get<int>())) {
      if (!line.contains("value")) {
        problem = "download_enqueue " + line.dump();
        return true;
      }
      // Its events may come before the answer.
      jobs.push_back(line["value"]["id"].get<std::string>());
    } else if (line.contains("event") && line["event"] == "download-progress" &&
               line["payload"]["type"] == "stateChanged") {
      const json::Value& job = line["payload"]["job"];
      const std::string status = job["status"].get<std::string>();
      status_of_job[job["id"].get<std::string>()] = status;
      if (status == "error" || status == "canceled") {
        problem = "a job ended as " + status + ": " + line.dump();
        return true;
      }
    }
    return all_ready();
  });
  if (!read && problem.empty()) problem = "the harness ended or fell silent";
  return problem.empty();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a user would type for one game, in a subshell of its own.
std::string tool_commands(const Workload& w, const Game& game) {
  const stdfs::path folder = w.theirs_dir() / game.name;
  const std::string package = quoted((w.theirs_dir() / game.file_name).string());
  const std::string out = quoted(folder.string());
  std::string extract;
  switch (game.format) {
    case ArtifactFormat::sevenz:
      extract = "7zz x -y -bd -bso0 -o" + out + " " + package;
      break;
    case ArtifactFormat::zip:
      extract = "unzip -q -o " + package + " -d " + out;
      break;
    default:
      extract = "mkdir -p " + out + " && cp " + package + " " + out + "/";
      break;
  }
  return "(set -e; curl -s --noproxy '*' -o " + package + " " + quoted(w.url(game)) + "; echo " +
         quoted(game.digest + "  ") + package + " | sha256sum -c --quiet -; " + extract + ")";
}

// The games' command lines run side by side, then one `sync`.
bool run_tools(const Workload& w, const std::vector<const Game*>& games) {
  std::string script;
  std::string waits;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const std::string job = "p" + std::to_string(i);
    script += tool_commands(w, *games[i]) + " & " + job + "=$!; ";
    waits += "wait $" + job + " && ";
  }
  return bench::run_tool({"sh", "-c", script + waits + "sync"}) == 0;
}

void BM_Install(benchmark::State& state, std::vector<std::string> names) {
  Workload& w = workload();
  std::vector<const Game*> games;
  std::uint64_t expanded = 0;
  for (const auto& name : names) {
    games.push_back(&w.games.at(name));
    expanded += games.back()->expanded;
  }
  std::optional<Harness> harness;
  std::string problem;
  const auto clear = [&] {
    if (harness && !harness->finish() && problem.empty()) problem = "the harness did not exit with 0";
    harness.reset();
    stdfs::remove_all(w.ours_dir());
    stdfs::remove_all(w.theirs_dir());
  };
  const auto prepare = [&](int side) {
    clear();
    if (side == 1) {
      stdfs::create_directories(w.theirs_dir());
      return;
    }
    harness.emplace(w.ours_dir(), w.catalog_address());
    if (!harness->call(1, "catalog_sync")) problem = "catalog_sync failed";
  };
  const auto run = [&](int side) {
    if (!problem.empty()) return false;
    if (side == 0) return install(*harness, games, problem);
    if (!run_tools(w, games)) problem = "the tools failed";
    return problem.empty();
  };
  bench::Pairs pairs;
  for (auto _ : state) {
    const bool ok = bench::time_pairs(bench::rounds(5), pairs, prepare, run);
    clear();
    if (!ok || !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expanded * pairs.ours.size()));
  bench::report_pairs(state, pairs, "tools");
}

// ---- where the 7z game's extraction time goes ----

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return n;
}

// The most threads this process had while `work` ran, looked at every
// millisecond, less the ones it had before.
std::size_t peak_extra_threads(const std::function<void()>& work) {
  const std::size_t before = thread_count();
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      peak = std::max(peak, thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  watcher.join();
  // The watcher itself is one of them.
  return peak > before + 1 ? peak - before - 1 : 0;
}

// Every entry's bytes read and dropped: the decoder alone.
bool decode_only(const stdfs::path& package, std::size_t threads) {
  auto source = brenta::FileSource::open(package.string());
  if (!source) return false;
  auto reader = brenta::ArchiveReader::new_(std::move(*source), {});
  if (!reader) return false;
  reader->set_thread_count(threads);
  std::vector<std::uint8_t> buffer(1 << 20);
  return reader
      ->for_each_entries_with_memory_limit(
          kGameMemoryKib,
          [&](const brenta::ArchiveEntry&, brenta::Reader& data) -> brenta::Result<bool> {
            while (BRENTA_TRY(data.read(buffer)) > 0) {
            }
            return true;
          })
      .has_value();
}

// The installer's extraction of a 7z package, every file synced.
bool extract_durably(const stdfs::path& package, const stdfs::path& out) {
  auto control = rt::watch<DownloadControl>(DownloadControl::run);
  SystemDiskSpace disk;
  auto extractor = ArchiveExtractor::create(out, std::uint64_t{1} << 40, control.receiver, disk);
  if (!extractor) return false;
  auto done = extract_with_reviewed_links(*extractor, package, ArtifactFormat::sevenz, "");
  if (done) done = extractor->wait_for_data();
  return done && !std::move(*extractor).finish().empty();
}

void time_once(benchmark::State& state, const std::function<bool()>& work) {
  for (auto _ : state) {
    ::sync();
    const auto start = Clock::now();
    if (!work()) {
      state.SkipWithError("the 7z package could not be read");
      return;
    }
    state.counters["s"] = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(workload().games.at("7z").expanded));
  bench::record_load(state);
}

void BM_Decode(benchmark::State& state, bool threaded) {
  const stdfs::path package = workload().games.at("7z").package;
  const std::size_t threads = threaded ? brenta::available_thread_count() : 1;
  std::size_t peak = 0;
  time_once(state, [&] {
    bool ok = false;
    peak = peak_extra_threads([&] { ok = decode_only(package, threads); });
    return ok;
  });
  state.counters["threads allowed"] = static_cast<double>(threads);
  state.counters["decoder threads peak"] = static_cast<double>(peak);
}

void BM_Extract(benchmark::State& state, bool stored) {
  Workload& w = workload();
  const stdfs::path package = stored ? w.copy_7z : w.games.at("7z").package;
  const stdfs::path out = w.dir / "parts-out";
  stdfs::remove_all(out);
  stdfs::create_directories(out);
  time_once(state, [&] { return extract_durably(package, out / "content"); });
  stdfs::remove_all(out);
}

const bool registered = [] {
  const auto add = [](const std::string& name, auto&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), args...)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (const std::string name : {"raw", "7z", "zip"})
    add("install/" + name, BM_Install, std::vector<std::string>{name});
  add("install/all-three", BM_Install, std::vector<std::string>{"raw", "7z", "zip"});
  add("7z-parts/decode", BM_Decode, true);
  add("7z-parts/decode-one-thread", BM_Decode, false);
  add("7z-parts/extract", BM_Extract, false);
  add("7z-parts/extract-stored", BM_Extract, true);
  return true;
}();

}  // namespace
