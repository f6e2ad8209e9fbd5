// Package extraction against the tools a user would otherwise run, on the same
// files in the same run: a deflate ZIP (unzip) and a .tar.xz (tar -xJf) of
// about 1 GiB of text-like data, generated when the benchmark starts.
// LAUNCHER_BENCH_ARCHIVE_MIB changes the size (default 1024; 1 in a smoke run).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_formats.hpp"
#include "archive/archive_tar.hpp"
#include "bench/smoke.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;

// Words from a small vocabulary, so deflate and xz find something to do
// without the data being trivial.
void write_text_file(const stdfs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  static const std::vector<std::string> words = {
      "jogo ", "console ", "save ",   "memoria ", "cartucho ", "nivel ",  "chefe ",   "fase ",
      "vida ", "moeda ",   "mapa ",   "0x1F ",    "sprite ",   "audio ",  "quadro ",  "pixel ",
      "\n",    "textura ", "modelo ", "tabela ",  "indice ",   "bloco ",  "setor ",   "trilha ",
      "rom ",  "bios ",    "chave ",  "disco ",   "imagem ",   "volume ", "arquivo ", "pasta "};
  std::string chunk;
  chunk.reserve(1 << 20);
  std::ofstream out(path, std::ios::binary);
  // Multiplying the seed by an odd constant spreads neighbouring file indexes apart, and the +1
  // makes seed 0 start at state 1 rather than 0, which the xorshift steps below would never leave.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::uint64_t written = 0;
  while (written < bytes) {
    chunk.clear();
    // Chunks of at most 1 MiB keep memory flat whatever the file size. The last chunk asks only
    // for what remains.
    const std::uint64_t wanted = std::min<std::uint64_t>(1u << 20, bytes - written);
    while (chunk.size() < wanted) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      chunk += words[state % words.size()];
      if ((state >> 40) % 97 == 0) chunk += std::to_string(state % 100000);
    }
    // The inner loop can overshoot by one word. Capping at `bytes - written` makes each file
    // exactly `bytes` long: with 100 bytes wanted and a 103-byte chunk, 100 are written.
    const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), bytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Built once and shared by every benchmark: the generated archives, their uncompressed size, and
// each benchmark's last measured time.
struct Workload {
  testing::TempDir scratch{"archive-bench"};
  stdfs::path dir = scratch.path();
  stdfs::path zip, tar_xz;
  std::uint64_t bytes = 0;
  std::map<std::string, double> seconds;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_ARCHIVE_MIB");
    // The size is a whole number of MiB, so dividing it among 64 files is exact: 1 MiB gives 16384
    // bytes per file.
    bytes = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(1024, 1)) * 1024 * 1024;
    const int files = 64;
    stdfs::create_directories(dir / "data/Jogo/dados");
    for (int i = 0; i < files; ++i)
      write_text_file(dir / "data/Jogo/dados" / ("parte" + std::to_string(i) + ".bin"), bytes / files, i);
    std::fprintf(stderr, "packing %llu MiB with zip and xz...\n",
                 static_cast<unsigned long long>(bytes >> 20));
    // Running the tools inside `data` makes every archive entry start at `Jogo`. Any tool failure
    // aborts the whole run rather than benchmarking a partial archive.
    if (fixtures::run_tool({"zip", "-q", "-r", "../data.zip", "Jogo"}, dir / "data") != 0) std::abort();
    if (fixtures::run_tool({"tar", "-cf", "../data.tar", "Jogo"}, dir / "data") != 0) std::abort();
    // xz replaces data.tar with data.tar.xz, using all threads (-T0) and its fastest preset (-1).
    if (fixtures::run_tool({"xz", "-T0", "-1", "data.tar"}, dir) != 0) std::abort();
    // Only the two archives stay on disk, so the extracted copies are the only other large data.
    stdfs::remove_all(dir / "data");
    zip = dir / "data.zip";
    tar_xz = dir / "data.tar.xz";
  }

  // Each extraction starts from an empty directory, so no side finds files left by an earlier run.
  stdfs::path fresh_output() {
    const stdfs::path out = dir / "out";
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    return out;
  }
};

// A function-local static, so the first benchmark that asks for it generates the data. `measure`
// calls it before the timed loop, so generation is never timed.
Workload& workload() {
  static Workload w;
  return w;
}

template <class F>
void measure(benchmark::State& state, const std::string& name, F&& body) {
  Workload& w = workload();
  for (auto _ : state) {
    const stdfs::path out = w.fresh_output();
    const auto start = std::chrono::steady_clock::now();
    if (!body(out)) state.SkipWithError("extraction failed");
    // With one iteration per benchmark this holds that single run's time. A failed run still
    // records its time.
    w.seconds[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes));
  // The rate counts the uncompressed data: 1 GiB extracted in 2 s gives about 537 MB/s.
  state.counters["MB/s"] = static_cast<double>(w.bytes) / 1e6 / w.seconds[name];
  // Removes what was extracted so it does not fill the disk before the next benchmark.
  w.fresh_output();
}

bool ours(const stdfs::path& out, bool zip) {
  Workload& w = workload();
  auto control = rt::watch<DownloadControl>(DownloadControl::run);
  SystemDiskSpace disk;
  const stdfs::path root = out / "content";
  // The extractor is allowed up to 2^40 bytes, far above any size this benchmark generates.
  auto extractor = ArchiveExtractor::create(root, std::uint64_t{1} << 40, control.receiver, disk);
  if (!extractor) return false;
  auto done = zip ? extract_with_reviewed_links(*extractor, w.zip, ArtifactFormat::zip, "")
                  : extract_reviewed_tar_xz(*extractor, w.tar_xz);
  if (!done) std::fprintf(stderr, "%s\n", done.error().display().c_str());
  return done.has_value();
}

void BM_ZipOurs(benchmark::State& state) {
  measure(state, "zip ours", [](const stdfs::path& out) { return ours(out, true); });
}
void BM_ZipUnzip(benchmark::State& state) {
  measure(state, "zip unzip", [](const stdfs::path& out) {
    return fixtures::run_tool({"unzip", "-q", "-o", workload().zip.string(), "-d", out.string()}, out) == 0;
  });
}
void BM_TarXzOurs(benchmark::State& state) {
  measure(state, "tar.xz ours", [](const stdfs::path& out) { return ours(out, false); });
}
void BM_TarXzTar(benchmark::State& state) {
  measure(state, "tar.xz tar", [](const stdfs::path& out) {
    return fixtures::run_tool({"tar", "-xJf", workload().tar_xz.string(), "-C", out.string()}, out) == 0;
  });
}

// Throughput of ours over the tool's: above 1 means faster than the tool.
void BM_Ratios(benchmark::State& state) {
  // The loop only satisfies the framework. The ratios come from times the other benchmarks already
  // stored.
  for (auto _ : state) {
  }
  auto& s = workload().seconds;
  // A pair is reported only when both sides ran. The tool's seconds over ours: unzip at 4 s and
  // ours at 2 s gives 2.
  if (s.count("zip ours") && s.count("zip unzip"))
    state.counters["zip ours/unzip"] = s["zip unzip"] / s["zip ours"];
  if (s.count("tar.xz ours") && s.count("tar.xz tar"))
    state.counters["tar.xz ours/tar"] = s["tar.xz tar"] / s["tar.xz ours"];
}

// BM_Ratios is registered last so that, in registration order, it runs after the four timed
// benchmarks have filled `seconds`.
BENCHMARK(BM_ZipOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZipUnzip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarXzOurs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarXzTar)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
