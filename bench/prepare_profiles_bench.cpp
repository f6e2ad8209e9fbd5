// What the emulator screen's list costs: prepare_profile for all 20 profiles
// in table order, on a Windows host with every profile registered, beside
// `sha256sum` of the same registered executables and cores, which is the
// bulk of the work (each check hashes them again). The files are written
// once and stay in the page cache, so both read from memory.
//
//   PREPARE_PROFILES_BENCH_BYTES  executables and cores in all (default
//                                 1 GiB; 8 MiB in a smoke run)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/smoke.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/readiness.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

long long total_bytes() {
  if (const char* set = std::getenv("PREPARE_PROFILES_BENCH_BYTES")) return std::atoll(set);
  return bench::sized(1LL << 30, 8LL << 20);
}

struct Setup {
  testing::TempDir dir{"prepare-profiles-bench"};
  std::optional<testing::EmulatorBed> bed;
  std::vector<std::string> files;  // every registered executable and core, once
  long long bytes = 0;
};

Setup& setup() {
  static Setup* made = [] {
    auto* s = new Setup;
    s->bed.emplace(s->dir.path(), HostTarget::windows_x64);
    const auto profiles = all_emulator_profiles();
    // Each profile registers an executable, RetroArch's profiles a core too.
    std::size_t count = 0;
    for (const EmulatorProfile& each : profiles) count += each.core_name ? 2 : 1;
    const auto padding = static_cast<std::size_t>(total_bytes() / static_cast<long long>(count));
    std::set<std::string> seen;
    for (const EmulatorProfile& each : profiles) {
      const EmulatorRegistration registration = s->bed->register_profile(each.id, padding);
      for (const auto& path : {std::optional(registration.binary), registration.core})
        if (path && seen.insert(path->native()).second) s->files.push_back(path->native());
    }
    for (const std::string& file : s->files)
      s->bytes += static_cast<long long>(std::filesystem::file_size(file));
    return s;
  }();
  return *made;
}

double& seconds_of(const std::string& name) {
  static std::map<std::string, double> best;
  return best.emplace(name, 1e300).first->second;
}

void record(const std::string& name, double seconds) {
  double& best = seconds_of(name);
  if (seconds < best) best = seconds;
}

void BM_PrepareProfiles(benchmark::State& state) {
  Setup& s = setup();
  const auto profiles = all_emulator_profiles();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const EmulatorProfile& each : profiles) {
      auto status = prepare_profile(s.bed->manager(), each.id);
      if (!status) state.SkipWithError("prepare_profile failed");
      benchmark::DoNotOptimize(status);
    }
    record("prepare_profile",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
}

void BM_Sha256sum(benchmark::State& state) {
  Setup& s = setup();
  std::string command = "sha256sum";
  for (const std::string& file : s.files) command += " '" + file + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    record("sha256sum", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
}

BENCHMARK(BM_PrepareProfiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = launcher::seconds_of("prepare_profile");
  const double theirs = launcher::seconds_of("sha256sum");
  if (ours < 1e300 && theirs < 1e300)
    std::printf(
        "\nBest of each over %.0f MB in %zu files: prepare_profile x20 %.1f ms, sha256sum %.1f ms, "
        "ratio %.2f\n",
        launcher::setup().bytes / 1e6, launcher::setup().files.size(), ours * 1e3, theirs * 1e3,
        ours / theirs);
  return 0;
}
