// One artifact download against the tools a user would otherwise run, on the
// same file from the same loopback server in the same run: attempt_download
// (which saves progress every 256 KiB with a sync of the file and a database
// write, then verifies the SHA-256) beside `curl -o` followed by `sha256sum`.
// LAUNCHER_BENCH_DOWNLOAD_MIB changes the size (default 1024; 1 in a smoke run).
// The ratio is our wall time over theirs, the median of paired runs.
//
// The Part* benchmarks take the attempt apart, so the ratio can be explained:
// the HTTP transfer alone (bytes pulled and dropped), the same with every
// chunk written to a file, the same with a sync every 256 KiB, the progress
// saves alone (store write and progress event, as many as the attempt made)
// and the verification pass alone over the downloaded file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "downloads/artifact_verification.hpp"
#include "downloads/download.hpp"
#include "downloads/transfer_attempt.hpp"
#include "downloads/transfer_progress.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/http_server.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSaveEveryBytes = 256 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Workload {
  std::uint64_t bytes = 0;
  testing::Blob blob;
  std::string digest;
  testing::FakeArtifactHost host;
  std::optional<testing::HttpServer> server;
  testing::TempDir scratch{"download-bench"};
  stdfs::path dir = scratch.path();
  std::optional<CatalogStore> store;
  std::string game = testing::game_id(1);
  std::map<std::string, double> seconds;
  std::uint64_t progress_saves = 0;
  std::optional<stdfs::path> downloaded;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_DOWNLOAD_MIB");
    bytes = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(1024, 1)) * 1024 * 1024;
    blob = testing::Blob::pattern(bytes, 42);
    Sha256 sha;
    for (std::uint64_t offset = 0; offset < bytes; offset += 1 << 20)
      sha.update(
          blob.slice(offset, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, bytes - offset))));
    digest = sha.finish_hex().value();
    testing::Artifact artifact;
    artifact.blob = blob;
    artifact.etag = "\"bench\"";
    host.put("/file", artifact);
    server.emplace(host.handler());

    auto opened = CatalogStore::open(dir / "library.sqlite");
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    if (!store->apply_snapshot(testing::make_snapshot({testing::make_game(game, "Jogo")}),
                               "2024-05-01T00:00:00+00:00"))
      std::abort();
  }
  ~Workload() { server.reset(); }

  std::string url() const { return server->url("/file"); }

  // A fresh job for the file, downloading; the job before it is cancelled and
  // its partial file removed.
  std::string start_job() {
    const std::vector<DownloadJob> jobs = store->download_jobs().value();
    for (const auto& job : jobs) {
      if (job.status == DownloadStatus::downloading) {
        (void)store->set_download_status(job.id, DownloadStatus::canceled, std::nullopt);
        (void)remove_partial(*store, dir, job.id);
      }
    }
    InstallManifest manifest = testing::make_manifest(game, "snes", 1, bytes);
    manifest.artifacts[0].url = url();
    manifest.artifacts[0].sha256 = digest;
    manifest.max_expanded_bytes = kMaxExpandedBytes;
    const DownloadJob job = store->enqueue(manifest).value();
    if (!store->set_download_status(job.id, DownloadStatus::downloading, std::nullopt)) std::abort();
    return job.id;
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

void report(benchmark::State& state, const std::string& name) {
  Workload& w = workload();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes));
  state.counters["MB/s"] = static_cast<double>(w.bytes) / 1e6 / w.seconds[name];
  state.counters["s"] = w.seconds[name];
}

// One attempt_download of the whole file into a fresh job; false on failure.
bool attempt_once(benchmark::State& state) {
  Workload& w = workload();
  const std::string job = w.start_job();
  DownloadEvents events = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  auto receiver = events.subscribe();
  auto control = rt::watch(DownloadControl::run);
  SystemDiskSpace disk;
  auto done = attempt_download(*w.store, events, w.dir, job, "a1", control.receiver, disk);
  if (!done) {
    state.SkipWithError(done.error().error().display().c_str());
    return false;
  }
  w.downloaded = done->path;
  w.progress_saves = 0;
  while (auto item = receiver.try_recv()) {
    if (item->lagged()) w.progress_saves += item->missed();
    if (!item->lagged() && std::holds_alternative<DownloadEvent::Progress>(item->value().value))
      ++w.progress_saves;
  }
  return true;
}

// `curl -o` and then `sha256sum` over what it wrote; false on failure.
bool curl_then_sha256sum(benchmark::State& state) {
  Workload& w = workload();
  const stdfs::path out = w.dir / "curl.bin";
  if (bench::run_tool({"curl", "-s", "--noproxy", "*", "-o", out.string(), w.url()}) != 0) {
    state.SkipWithError("curl failed");
    return false;
  }
  if (bench::run_tool({"sh", "-c", "sha256sum \"$0\" >/dev/null", out.string()}) != 0) {
    state.SkipWithError("sha256sum failed");
    return false;
  }
  stdfs::remove(out);
  return true;
}

// The attempt and the tools in pairs, the order swapped from pair to pair;
// before each run the file system is synced outside the timing so neither
// pays for the other's dirty pages. LAUNCHER_BENCH_ROUNDS sets the pairs
// (default 5; 1 in a smoke run). Counters: each side's median wall time and
// the median over pairs of our time divided by theirs (below 1: faster).
void BM_AttemptVsCurlThenSha256sum(benchmark::State& state) {
  Workload& w = workload();
  bench::Pairs pairs;
  for (auto _ : state) {
    if (!bench::time_pairs(
            bench::rounds(5), pairs, [](int) {},
            [&](int side) { return side == 0 ? attempt_once(state) : curl_then_sha256sum(state); }))
      return;
  }
  w.seconds["ours"] = bench::median(pairs.ours);
  w.seconds["curl+sha256sum"] = bench::median(pairs.theirs);
  state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes) * static_cast<std::int64_t>(pairs.ours.size()));
  state.counters["progress saves"] = static_cast<double>(w.progress_saves);
  bench::report_pairs(state, pairs, "curl+sha256sum");
}

// Pulls the whole body; `sink` gets every chunk.
template <class Sink>
bool pull_body(Sink&& sink) {
  auto client = http::Client::create();
  if (!client) return false;
  auto response = client->open(http::Request(url::parse(workload().url()).value()));
  if (!response || response->status() != 200) return false;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return false;
    if (chunk->empty()) return true;
    if (!sink(*chunk)) return false;
  }
}

enum class Disk { none, write, write_and_sync };

void transfer_part(benchmark::State& state, const std::string& name, Disk disk) {
  Workload& w = workload();
  const stdfs::path path = w.dir / "part.bin";
  for (auto _ : state) {
    auto fd = fs::open_at(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (!fd) std::abort();
    std::uint64_t unsaved = 0;
    const auto start = Clock::now();
    const bool ok = pull_body([&](std::string_view chunk) {
      if (disk == Disk::none) return true;
      if (!fs::write_all(fd->get(), chunk)) return false;
      unsaved += chunk.size();
      if (disk == Disk::write_and_sync && unsaved >= kSaveEveryBytes) {
        unsaved = 0;
        return fs::full_sync(fd->get()).has_value();
      }
      return true;
    });
    if (disk == Disk::write_and_sync && !fs::full_sync(fd->get())) std::abort();
    w.seconds[name] = seconds_since(start);
    if (!ok) state.SkipWithError("transfer failed");
  }
  stdfs::remove(path);
  report(state, name);
}

void BM_PartTransferOnly(benchmark::State& state) {
  transfer_part(state, "transfer", Disk::none);
}
void BM_PartTransferAndWrite(benchmark::State& state) {
  transfer_part(state, "write", Disk::write);
}
void BM_PartTransferWriteAndSync(benchmark::State& state) {
  transfer_part(state, "sync", Disk::write_and_sync);
}

// As many progress saves as the attempt made, with nothing else around them.
void BM_PartProgressSaves(benchmark::State& state) {
  Workload& w = workload();
  const std::uint64_t saves = w.progress_saves ? w.progress_saves : w.bytes / kSaveEveryBytes;
  for (auto _ : state) {
    const std::string job = w.start_job();
    DownloadEvents events = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
    auto receiver = events.subscribe();
    ArtifactProgress row{"a1",         0,       w.bytes, std::string("\"bench\""), std::nullopt,
                         std::nullopt, w.url(), false};
    // The attempt holds one connection for its saves and events; so do these.
    auto connection = w.store->connect_for_progress();
    if (!connection) {
      state.SkipWithError("cannot open the database");
      return;
    }
    const auto start = Clock::now();
    for (std::uint64_t i = 1; i <= saves; ++i) {
      row.downloaded = std::min(w.bytes, i * kSaveEveryBytes);
      if (!save_progress(*connection, job, row) || !emit_progress(*connection, job, events, 1)) {
        state.SkipWithError("progress save failed");
        return;
      }
    }
    w.seconds["saves"] = seconds_since(start);
  }
  state.counters["saves"] = static_cast<double>(saves);
  state.counters["s"] = w.seconds["saves"];
  state.counters["ms/save"] = w.seconds["saves"] * 1e3 / static_cast<double>(saves);
}

// The verification pass alone, over the file the attempt left (in the page
// cache, as it is right after the download).
void BM_PartVerify(benchmark::State& state) {
  Workload& w = workload();
  if (!w.downloaded) {
    state.SkipWithError("no downloaded file");
    return;
  }
  for (auto _ : state) {
    auto fd = fs::open_at(AT_FDCWD, *w.downloaded, O_RDWR);
    if (!fd) std::abort();
    auto control = rt::watch(DownloadControl::run);
    InstallArtifact artifact;
    artifact.size_bytes = w.bytes;
    artifact.sha256 = w.digest;
    const auto start = Clock::now();
    auto verified = verify(fd->get(), artifact, control.receiver);
    w.seconds["verify"] = seconds_since(start);
    if (!verified) state.SkipWithError("verification failed");
  }
  report(state, "verify");
}

// Each part's share of the attempt's median time. The sync and the saves
// together are the floor the durability rules set for the attempt.
void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& s = workload().seconds;
  const double ours = s["ours"];
  state.counters["transfer share"] = s["transfer"] / ours;
  state.counters["write share"] = (s["write"] - s["transfer"]) / ours;
  state.counters["sync share"] = (s["sync"] - s["write"]) / ours;
  state.counters["saves share"] = s["saves"] / ours;
  state.counters["verify share"] = s["verify"] / ours;
}

BENCHMARK(BM_AttemptVsCurlThenSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartVerify)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartTransferOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartTransferAndWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartTransferWriteAndSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartProgressSaves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace
