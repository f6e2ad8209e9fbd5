// The check of a prepared RetroArch resources folder, as every use of it runs
// it, against `sha256sum -c` over the same files: both read and hash every
// listed file; ours also lists the folder to prove it holds nothing else. The
// files are written just before, so both sides read them from the page cache.
//
//   LAUNCHER_BENCH_RESOURCE_MB     total bytes in millions (default 300; 1 in a smoke run)
//   LAUNCHER_BENCH_RESOURCE_FILES  how many files (default 10,000; 20 in a smoke run)
//   LAUNCHER_BENCH_ROUNDS          the pairs (default 5; 1 in a smoke run)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/generated_data.hpp"
#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "emulators/emulator_resources.hpp"
#include "records/installation.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;

std::uint64_t setting(const char* name, std::uint64_t measured, std::uint64_t smoke) {
  const char* text = std::getenv(name);
  return text ? std::stoull(text) : bench::sized(measured, smoke);
}

struct Workload {
  testing::TempDir scratch{"verify-resources-bench"};
  stdfs::path folder = scratch.path() / "resources";
  stdfs::path content = folder / "content";
  stdfs::path sums = scratch.path() / "resources.sha256";
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;

  Workload() {
    files = setting("LAUNCHER_BENCH_RESOURCE_FILES", 10'000, 20);
    const std::uint64_t total = setting("LAUNCHER_BENCH_RESOURCE_MB", 300, 1) * 1'000'000;
    bench::Random rng(113);
    std::vector<InstalledFile> listed;
    std::string lines;
    for (std::uint64_t i = 0; i < files; ++i) {
      // A hundred files a folder, as a theme's images and sounds sit.
      const std::string path =
          "assets/set-" + std::to_string(i / 100) + "/item-" + std::to_string(i) + ".png";
      const std::string data = bench::incompressible(static_cast<std::size_t>(total / files), rng);
      stdfs::create_directories((content / path).parent_path());
      fixtures::write_file(content / path, data);
      const std::string digest = sha256_hex(data);
      listed.push_back(InstalledFile{path, data.size(), digest});
      lines += digest + "  " + path + "\n";
      bytes += data.size();
    }
    fixtures::write_file(folder / "receipt.json", installed_files_to_json_text(listed).value());
    fixtures::write_file(sums, lines);
    if (!verify_resources(folder)) std::abort();
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

void BM_VerifyResourcesVsSha256sumCheck(benchmark::State& state) {
  const Workload& w = workload();
  bench::Pairs pairs;
  for (auto _ : state) {
    const bool ran = bench::time_pairs(
        bench::rounds(5), pairs, [](int) {},
        [&](int side) {
          if (side == 0) {
            const auto checked = verify_resources(w.folder);
            if (!checked) state.SkipWithError(checked.error().display().c_str());
            return checked.has_value();
          }
          const bool passed = bench::run_tool({"sh", "-c", "cd \"$0\" && sha256sum -c --quiet \"$1\"",
                                               w.content.string(), w.sums.string()}) == 0;
          if (!passed) state.SkipWithError("sha256sum -c failed");
          return passed;
        });
    if (!ran) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes) * static_cast<std::int64_t>(pairs.ours.size()));
  state.counters["MB"] = static_cast<double>(w.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(w.files);
  bench::report_pairs(state, pairs, "sha256sum -c");
}

}  // namespace

BENCHMARK(BM_VerifyResourcesVsSha256sumCheck)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
