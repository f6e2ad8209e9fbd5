// Importing a reviewed 7z emulator package from a file on disk against what a
// user would otherwise run on the same file: `sha256sum` of the package,
// `7zz x`, then `sha256sum -c` of every extracted file. Our import hashes the
// package, extracts it (hashing each file as it is written and flushing it to
// disk, which 7zz does not), checks the executable, then checks the staged
// copy and the promoted one against the receipt.
//
// The package stays just under 512 MiB: its digest is taken by the same
// file hash that refuses larger files, so a bigger package could not be
// imported at all. Its contents expand to more (the default mix packs 1 GiB
// into roughly 490 MiB): a thousand small text files, then large
// files of text, incompressible bytes, records and runs, packed by 7zz at its
// fastest LZMA2 level.
//
//   LAUNCHER_BENCH_PACKAGE_MIB  the contents' size (default 1024; 1 in a smoke run)
//   LAUNCHER_BENCH_ROUNDS       the pairs (default 3; 1 in a smoke run)
//
// Besides the paired medians it reports each of the three tools' share, and,
// timed once after the pairs, our package hash alone and one check of the
// installed folder alone: the rest of our time is the extraction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_data.hpp"
#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_manager.hpp"
#include "emulators/package_install.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Workload {
  testing::TempDir scratch{"package-import-bench"};
  stdfs::path dir = scratch.path();
  stdfs::path archive = dir / "package.7z";
  stdfs::path sums = dir / "contents.sha256";
  std::uint64_t content_bytes = 0;
  EmulatorPackage package;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_PACKAGE_MIB");
    const std::uint64_t total = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(1024, 1)) << 20;
    const stdfs::path tree = dir / "tree";
    const std::string executable = fixtures::pe_x64("bench");
    stdfs::create_directories(tree / "bin");
    fixtures::write_file(tree / "bin/emulator.exe", executable);
    generate(tree, total);
    if (fixtures::run_tool({"7zz", "a", "-mx1", "-bso0", "-bsp0", archive.string(), "."}, tree) != 0)
      std::abort();
    if (fixtures::run_tool(
            {"sh", "-c", "find . -type f -print0 | xargs -0 sha256sum > \"$0\"", sums.string()}, tree) != 0)
      std::abort();
    stdfs::remove_all(tree);

    package.id = "bench-7z";
    package.name = "melonDS";
    package.version = "1.1";
    package.targets = {HostTarget::windows_x64};
    package.url = "https://example.invalid/bench-7z";
    package.format = "7z";
    package.size_bytes = stdfs::file_size(archive);
    // Left empty over the limit: the benchmark then reports why it cannot run.
    if (package.size_bytes <= kBinaryHashLimit) package.sha256 = file_sha256(archive).value();
    package.max_expanded_bytes = content_bytes + (16 << 20);
    package.entrypoint = "bin/emulator.exe";
    package.binary_sha256 = sha256_hex(executable);
    package.license = "GPL";
    package.source = "https://example.invalid/";
    package.observed_at = "2026-01-01";
  }

  // A thousand small text files (a tenth of the total), then 16 MiB files of
  // each kind of data in turn.
  void generate(const stdfs::path& tree, std::uint64_t total) {
    bench::Random rng(19);
    const std::uint64_t small_count = bench::sized<std::uint64_t>(1000, 8);
    const std::uint64_t small_size = std::max<std::uint64_t>(1, total / 10 / small_count);
    for (std::uint64_t i = 0; i < small_count; ++i)
      put(tree / ("small/" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".txt"),
          bench::text(small_size, rng));
    using Make = std::string (*)(std::size_t, bench::Random&);
    const Make kinds[] = {bench::text, bench::incompressible, bench::records, bench::incompressible,
                          bench::runs};
    const std::uint64_t big = bench::sized<std::uint64_t>(16 << 20, 64 << 10);
    for (std::size_t i = 0; content_bytes < total; ++i) {
      const auto size = static_cast<std::size_t>(std::min(big, total - content_bytes));
      put(tree / ("data/part-" + std::to_string(i) + ".bin"), kinds[i % std::size(kinds)](size, rng));
    }
  }

  void put(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    fixtures::write_file(path, bytes);
    content_bytes += bytes.size();
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

EmulatorManager manager_at(const stdfs::path& root) {
  stdfs::create_directories(root);
  auto manager = EmulatorManager::create(root / "library.sqlite", root, HostTarget::windows_x64);
  if (!manager) std::abort();
  return std::move(*manager);
}

bool import_once(benchmark::State& state, const stdfs::path& root) {
  const Workload& w = workload();
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  const auto installed = manager_at(root).import_package(w.package, w.archive, control.receiver);
  if (!installed) {
    state.SkipWithError(installed.error().display().c_str());
    return false;
  }
  return true;
}

// The three tools' times, one list each.
struct ToolTimes {
  std::vector<double> hash, extract, check;
};

bool tools_once(benchmark::State& state, const stdfs::path& out, ToolTimes& times) {
  const Workload& w = workload();
  auto start = Clock::now();
  if (bench::run_tool({"sh", "-c", "sha256sum \"$0\" >/dev/null", w.archive.string()}) != 0) {
    state.SkipWithError("sha256sum failed");
    return false;
  }
  times.hash.push_back(seconds_since(start));
  start = Clock::now();
  if (bench::run_tool({"7zz", "x", "-y", "-bso0", "-bsp0", "-o" + out.string(), w.archive.string()}) != 0) {
    state.SkipWithError("7zz x failed");
    return false;
  }
  times.extract.push_back(seconds_since(start));
  start = Clock::now();
  if (bench::run_tool(
          {"sh", "-c", "cd \"$0\" && sha256sum -c --quiet \"$1\"", out.string(), w.sums.string()}) != 0) {
    state.SkipWithError("sha256sum -c failed");
    return false;
  }
  times.check.push_back(seconds_since(start));
  return true;
}

void BM_ImportSevenZipPackageVsTools(benchmark::State& state) {
  Workload& w = workload();
  if (w.package.size_bytes > kBinaryHashLimit) {
    state.SkipWithError("the package is over 512 MiB; lower LAUNCHER_BENCH_PACKAGE_MIB");
    return;
  }
  const stdfs::path targets[2] = {w.dir / "data", w.dir / "out"};
  const auto clear = [&](int) {
    for (const stdfs::path& target : targets) stdfs::remove_all(target);
  };
  bench::Pairs pairs;
  ToolTimes times;
  for (auto _ : state) {
    const bool ran = bench::time_pairs(bench::rounds(3), pairs, clear, [&](int side) {
      return side == 0 ? import_once(state, targets[0]) : tools_once(state, targets[1], times);
    });
    if (!ran) return;
    // Our parts alone, each once, on the folder the last import left.
    if (!stdfs::exists(targets[0])) import_once(state, targets[0]);
    auto start = Clock::now();
    if (!file_sha256(w.archive)) std::abort();
    state.counters["ours hash s"] = seconds_since(start);
    start = Clock::now();
    const stdfs::path version = targets[0] / "emulators/packages" / w.package.id / w.package.sha256;
    if (!verify_package(w.package, version)) std::abort();
    state.counters["ours verify s"] = seconds_since(start);
    clear(0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(w.package.size_bytes) *
                          static_cast<std::int64_t>(pairs.ours.size()));
  state.counters["package MiB"] = static_cast<double>(w.package.size_bytes) / (1 << 20);
  state.counters["contents MiB"] = static_cast<double>(w.content_bytes) / (1 << 20);
  state.counters["sha256sum s"] = bench::median(times.hash);
  state.counters["7zz x s"] = bench::median(times.extract);
  state.counters["sha256sum -c s"] = bench::median(times.check);
  bench::report_pairs(state, pairs, "tools");
}

}  // namespace

BENCHMARK(BM_ImportSevenZipPackageVsTools)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
