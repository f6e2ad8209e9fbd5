// What hashing the registered emulator costs: every readiness check and every
// launch hashes the executable (and RetroArch's core) again. file_sha256 of a
// file at the 512 MiB ceiling, beside `sha256sum` of the same file, the tool a
// user would reach for. The file is written once and stays in the page cache,
// so both read from memory, as a check right after the previous one does.
//
//   FILE_SHA256_BENCH_BYTES  size of the file (default 512 MiB; 1 MiB in a
//                            smoke run)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/smoke.hpp"
#include "emulators/emulator_binary.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

long long file_bytes() {
  if (const char* set = std::getenv("FILE_SHA256_BENCH_BYTES")) return std::atoll(set);
  return bench::sized(static_cast<long long>(kBinaryHashLimit), 1LL << 20);
}

// Random bytes, so no file system can store the file sparse or compressed.
const std::filesystem::path& sample() {
  static testing::TempDir dir("file-sha256-bench");
  static const std::filesystem::path path = [] {
    const auto file = dir / "binary";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> chunk(1 << 16);
    for (long long left = file_bytes(); left > 0;) {
      for (auto& word : chunk) word = random();
      const long long count = std::min<long long>(left, static_cast<long long>(chunk.size() * 8));
      out.write(reinterpret_cast<const char*>(chunk.data()), count);
      left -= count;
    }
    return file;
  }();
  return path;
}

void BM_FileSha256(benchmark::State& state) {
  const auto& path = sample();
  for (auto _ : state) {
    auto digest = file_sha256(path);
    if (!digest) state.SkipWithError("file_sha256 failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + sample().native() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(state.iterations() * file_bytes());
}

BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(5, 1));

}  // namespace
}  // namespace launcher
