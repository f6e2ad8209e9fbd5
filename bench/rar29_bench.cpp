// RAR 2.9 decoding against unar on the same files in the same run: libarchive's
// ppmd_lzss_conversion sample (176,700 bytes that switch between PPM and LZ
// blocks into 241,647,978) and its multi_lzss_blocks sample (20 MB in several
// LZ blocks). Both sides decode the member and check its CRC32 without
// writing a file: ours hands the bytes to a counting writer, unar writes them
// to standard output (`unar -o -`), sent to /dev/null. A smoke run takes two
// tiny samples instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "archive/archive_rar.hpp"
#include "bench/smoke.hpp"
#include "testing/archive_builders.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;

const stdfs::path kFixtures = stdfs::path(LAUNCHER_FIXTURES_DIR) / "rar";

struct Sample {
  std::string label;
  stdfs::path path;
};

const Sample& sample(bool ppm) {
  static const Sample ppm_sample{
      "ppmd_lzss_conversion",
      kFixtures / bench::sized<std::string>("test_read_format_rar_ppmd_lzss_conversion.rar",
                                            "test_read_format_rar_compress_best.rar")};
  static const Sample lz_sample{
      "multi_lzss_blocks", kFixtures / bench::sized<std::string>("test_read_format_rar_multi_lzss_blocks.rar",
                                                                 "test_read_format_rar_compress_normal.rar")};
  return ppm ? ppm_sample : lz_sample;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

// The member's size, as our run found it; unar's run counts the same bytes.
std::map<std::string, std::uint64_t>& member_bytes() {
  static std::map<std::string, std::uint64_t> b;
  return b;
}

// Decodes the sample's first compressed member; the bytes it produced.
std::uint64_t decode_ours(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
  auto walked = walk_rar(reader);
  if (!walked) return 0;
  for (const auto& m : walked->members) {
    if (m.is_directory || m.method == 0x30) continue;
    std::uint64_t bytes = 0;
    auto copied = copy_rar4_member(reader, m, [&bytes](std::span<const std::byte> piece) {
      bytes += piece.size();
      return true;
    });
    if (!copied) std::fprintf(stderr, "%s\n", copied.error().display().c_str());
    return copied ? bytes : 0;
  }
  return 0;
}

template <class F>
void measure(benchmark::State& state, const std::string& name, F&& body) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = body();
    if (bytes == 0) state.SkipWithError("decoding failed");
    seconds()[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Ours(benchmark::State& state, bool ppm) {
  measure(state, sample(ppm).label + " ours",
          [ppm] { return member_bytes()[sample(ppm).label] = decode_ours(sample(ppm).path); });
}

void BM_Unar(benchmark::State& state, bool ppm) {
  measure(state, sample(ppm).label + " unar", [ppm]() -> std::uint64_t {
    const stdfs::path& path = sample(ppm).path;
    if (fixtures::run_tool({"unar", "-q", "-o", "-", path.string()}, path.parent_path()) != 0) return 0;
    return std::max<std::uint64_t>(member_bytes()[sample(ppm).label], 1);
  });
}

// Time of ours over unar's: below 1 means faster than unar.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& s = seconds();
  for (const bool ppm : {true, false}) {
    const std::string label = sample(ppm).label;
    if (s.count(label + " ours") && s.count(label + " unar"))
      state.counters[label + " ours/unar"] = s[label + " ours"] / s[label + " unar"];
  }
}

BENCHMARK_CAPTURE(BM_Ours, ppmd_lzss_conversion, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unar, ppmd_lzss_conversion, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, multi_lzss_blocks, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unar, multi_lzss_blocks, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace
