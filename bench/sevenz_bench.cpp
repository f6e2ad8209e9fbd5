// Extraction speed of the 7z reader against 7zz on the same archive in the
// same run: a 1 GiB-class LZMA2 archive of mixed data (text, incompressible
// bytes, structured records, long runs, many small files), generated here and
// packed by 7zz with its default settings. Each side writes every file to a
// fresh folder, as an installation would (without flushing to disk, as 7zz
// does not either).
//
//   BRENTA_BENCH_BYTES  size of the data before packing (default 1 GiB; 1 MiB in
//                       a smoke run)
//   BRENTA_BENCH_DIR    keep data and archive there between runs
//
// After the runs it prints the two ratios that matter: single-threaded
// against `7zz x -mmt=1`, multi-threaded against `7zz x` with its default
// threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_data.hpp"
#include "bench/smoke.hpp"
#include "bench/work_dir.hpp"
#include "brenta/archive.hpp"
#include "testing/archive_builders.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes any missing parent folders first, then aborts on a failed open or a short write, so
// generation either produces every file in full or stops the run.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

using launcher::bench::incompressible;
using launcher::bench::Random;
using launcher::bench::records;
using launcher::bench::runs;
using launcher::bench::text;

// Shared by every benchmark: output_bytes holds the file bytes one extraction yields; it is filled
// by the first extraction and then used both for the 7zz runs' MB/s and for the final summary.
struct Setup {
  launcher::bench::WorkDir work{"BRENTA_BENCH_DIR", "sevenz-bench"};
  fs::path dir = work.path();
  fs::path archive;
  uint64_t output_bytes = 0;
};

// Uses a fixed seed of 42. The four kinds take 0.35 + 0.20 + 0.25 + 0.10 = 0.90 of total, and the
// small files take the remaining tenth.
void generate(const fs::path& data, uint64_t total) {
  Random rng(42);
  const uint64_t big = 64 << 20;
  struct Kind {
    const char* name;
    double share;
    std::string (*make)(size_t, Random&);
  };
  const Kind kinds[] = {{"text", 0.35, text},
                        {"random", 0.20, incompressible},
                        {"records", 0.25, records},
                        {"runs", 0.10, runs}};
  for (const Kind& kind : kinds) {
    // For total = 1 GiB, text gets 375809638 bytes: five 64 MiB files (text_0 to text_4) and a
    // last file of 40265318 bytes (text_5).
    uint64_t left = static_cast<uint64_t>(total * kind.share);
    for (int i = 0; left > 0; ++i) {
      const uint64_t n = std::min(left, big);
      write_file(data / kind.name / (std::string(kind.name) + "_" + std::to_string(i) + ".bin"),
                 kind.make(n, rng));
      left -= n;
    }
  }
  // Many small files: a tenth of the data.
  uint64_t left = total / 10;
  for (int i = 0; left > 0; ++i) {
    // Each small file holds 4096 to 102399 bytes; the last one is cut to whatever is left, so the
    // sizes add up to exactly total / 10.
    const uint64_t n = std::min<uint64_t>(left, 4096 + rng.next() % (96 * 1024));
    const std::string bytes = i % 3 ? text(n, rng) : records(n, rng);
    write_file(data / "small" / std::to_string(i / 100) / (std::to_string(i) + ".dat"), bytes);
    left -= n;
  }
}

// Built once, on first use. An archive already in the folder is reused whatever total is asked
// for. The generated data is deleted after packing, so only the archive stays between runs.
Setup& setup() {
  static std::unique_ptr<Setup> instance = [] {
    auto s = std::make_unique<Setup>();
    const char* bytes = std::getenv("BRENTA_BENCH_BYTES");
    const uint64_t total = bytes ? std::strtoull(bytes, nullptr, 10)
                                 : launcher::bench::sized<uint64_t>(uint64_t{1} << 30, 1 << 20);
    s->archive = s->dir / "mixed.7z";
    if (!fs::exists(s->archive)) {
      std::fprintf(stderr, "generating %.0f MiB of data and packing it with 7zz...\n", total / 1048576.0);
      generate(s->dir / "data", total);
      if (launcher::fixtures::run_tool(
              {"7zz", "a", "-t7z", "-m0=LZMA2", s->archive.string(), (s->dir / "data").string()},
              std::filesystem::current_path()) != 0)
        std::abort();
      fs::remove_all(s->dir / "data");
    }
    return s;
  }();
  return *instance;
}

// Best MB/s per benchmark name over all its repetitions; main reads it after the benchmarks have
// run.
std::map<std::string, double>& best_mb_per_s() {
  static std::map<std::string, double> results;
  return results;
}

// Seconds are measured by the caller and handed to the library through manual time. MB here means
// 10^6 bytes: 1.1e9 bytes in 2 s gives 550 MB/s. A name not seen before starts at 0, so the first
// result always becomes the best.
void record(benchmark::State& state, const std::string& name, double seconds, uint64_t bytes) {
  state.SetIterationTime(seconds);
  const double mb_per_s = bytes / 1e6 / seconds;
  state.counters["MB/s"] = mb_per_s;
  double& best = best_mb_per_s()[name];
  best = std::max(best, mb_per_s);
}

// Writes every entry below `out`; answers the bytes written.
uint64_t extract_with_brenta(const fs::path& archive, const fs::path& out, size_t threads, bool write) {
  auto source = brenta::FileSource::open(archive.string());
  if (!source) std::abort();
  auto reader = brenta::ArchiveReader::new_(std::move(*source), {});
  if (!reader) std::abort();
  reader->set_thread_count(threads);
  uint64_t total = 0;
  std::vector<uint8_t> buffer(64 * 1024);
  const auto result = reader->for_each_entries_with_memory_limit(
      131072, [&](const brenta::ArchiveEntry& entry, brenta::Reader& data) -> brenta::Result<bool> {
        const fs::path path = out / entry.name;
        if (entry.is_directory) {
          if (write) fs::create_directories(path);
          return true;
        }
        int fd = -1;
        if (write) {
          fs::create_directories(path.parent_path());
          fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) std::abort();
        }
        for (;;) {
          const size_t n = BRENTA_TRY(data.read(buffer));
          if (n == 0) break;
          total += n;
          if (write && ::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) std::abort();
        }
        if (fd >= 0) ::close(fd);
        return true;
      });
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::abort();
  }
  return total;
}

void BM_Brenta(benchmark::State& state, const std::string& name, size_t threads, bool write) {
  Setup& s = setup();
  const fs::path out = s.dir / "out";
  for (auto _ : state) {
    // Runs before the clock starts, so each extraction writes into an empty folder and deleting
    // the previous output is not timed.
    fs::remove_all(out);
    const auto start = Clock::now();
    const uint64_t bytes = extract_with_brenta(s.archive, out, threads, write);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    s.output_bytes = bytes;
    record(state, name, seconds, bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.output_bytes));
  fs::remove_all(out);
}

void BM_7zz(benchmark::State& state, const std::string& name, bool one_thread) {
  Setup& s = setup();
  const fs::path out = s.dir / "out";
  // The 7zz benchmarks are registered first and cannot count bytes themselves. So one untimed
  // single-threaded extraction that writes nothing supplies the byte count before the first timed
  // run.
  if (s.output_bytes == 0) s.output_bytes = extract_with_brenta(s.archive, out, 1, false);
  for (auto _ : state) {
    fs::remove_all(out);
    std::vector<std::string> args = {"7zz", "x", "-y", "-bd", "-o" + out.string()};
    if (one_thread) args.push_back("-mmt=1");
    args.push_back(s.archive.string());
    const auto start = Clock::now();
    // The time covers starting the 7zz process as well, which matches what a user waits for from a
    // shell.
    if (launcher::fixtures::run_tool(args, std::filesystem::current_path()) != 0) std::abort();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    record(state, name, seconds, s.output_bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.output_bytes));
  fs::remove_all(out);
}

// Each benchmark does one extraction per repetition, three repetitions in all. Each 7zz mode is
// followed by the library run it is compared with, and the no-write runs come last.
void register_all() {
  const size_t threads = brenta::available_thread_count();
  auto brenta = [](const char* name, size_t n, bool write) {
    benchmark::RegisterBenchmark(name, BM_Brenta, std::string(name), n, write)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  auto seven = [](const char* name, bool one_thread) {
    benchmark::RegisterBenchmark(name, BM_7zz, std::string(name), one_thread)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  seven("7zz_x_mmt1", true);
  brenta("brenta_single_thread", 1, true);
  seven("7zz_x_default_threads", false);
  brenta("brenta_multi_thread", threads, true);
  brenta("brenta_single_thread_no_write", 1, false);
  brenta("brenta_multi_thread_no_write", threads, false);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& best = best_mb_per_s();
  // A pair is skipped when either name has no result, for example when a benchmark filter left it
  // out. A ratio above 1 means the library is faster: 600 against 400 MB/s prints 1.50.
  auto ratio = [&](const char* ours, const char* theirs) {
    if (!best.count(ours) || !best.count(theirs)) return;
    std::printf("%-30s %8.1f MB/s   %-24s %8.1f MB/s   ratio %.2f\n", ours, best.at(ours), theirs,
                best.at(theirs), best.at(ours) / best.at(theirs));
  };
  std::printf("\nBest of each (output bytes per second, %.0f MB of output, %zu hardware threads):\n",
              setup().output_bytes / 1e6, brenta::available_thread_count());
  ratio("brenta_single_thread", "7zz_x_mmt1");
  ratio("brenta_multi_thread", "7zz_x_default_threads");
  return 0;
}
