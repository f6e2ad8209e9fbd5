// Durable extraction against the tools a user would otherwise run, on the same
// packages in the same run: the extractor (every file's data synced before the
// list of files is handed on) beside `7zz x`, `7zz x -mmt=1` and `unzip`, none
// of which syncs. The same extraction with the data syncs turned into no-ops is
// shown too, so the cost of durability stays visible.
//
// Two generated trees of mixed data (text, records, incompressible bytes, long
// runs), each packed as a solid LZMA2 7z by 7zz and as a deflate ZIP by zip:
//   small-files  about 2,000 files of 4 to 300 KiB
//   large-files  four files
// and one file of the same data as a raw game (copied, not unpacked).
// LAUNCHER_BENCH_EXTRACT_MIB sets each tree's size (default 320; 2 in a smoke
// run), LAUNCHER_BENCH_ROUNDS the rounds (default 5; 1 in a smoke run), and
// LAUNCHER_BENCH_EXTRACT_DIR a folder that keeps the packages between runs.
//
// Each round runs every side once, in an order that rotates from round to
// round; before each run the previous output is removed and the file system
// synced, outside the timing, so no run pays for another's dirty pages.
// Counters: the median wall time of each side (s), the median over rounds of
// our time divided by the tool's in the same round (ratio; below 1 means
// faster than the tool), and the load average when the benchmark ended.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_formats.hpp"
#include "bench/generated_data.hpp"
#include "bench/measure.hpp"
#include "bench/smoke.hpp"
#include "bench/work_dir.hpp"
#include "testing/archive_builders.hpp"

namespace {

std::atomic<bool> syncs_enabled{true};

}  // namespace

// This executable's fdatasync and sync_file_range stand in for the C
// library's, so the same extraction can run with its durability work made
// no-ops.
extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  if (!syncs_enabled.load()) return 0;
  return real(fd);
}

extern "C" int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  using Real = int (*)(int, off_t, off_t, unsigned int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sync_file_range"));
  if (!syncs_enabled.load()) return 0;
  return real(fd, offset, count, flags);
}

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// Mixed content: pieces of each kind in turn.
std::string mixed(std::size_t size, bench::Random& rng) {
  using Make = std::string (*)(std::size_t, bench::Random&);
  static const Make kinds[] = {bench::text, bench::records, bench::incompressible, bench::text, bench::runs};
  std::string out;
  out.reserve(size);
  const std::size_t piece = 1 << 20;
  for (std::size_t i = 0; out.size() < size; ++i)
    out += kinds[(rng.next() + i) % std::size(kinds)](std::min(piece, size - out.size()), rng);
  return out;
}

void generate_small_files(const stdfs::path& root, std::uint64_t total) {
  bench::Random rng(11);
  std::uint64_t left = total;
  for (int i = 0; left > 0; ++i) {
    const std::uint64_t n = std::min<std::uint64_t>(left, 4096 + rng.next() % (300 * 1024));
    write_file(root / ("pasta" + std::to_string(i / 100)) / ("arquivo" + std::to_string(i) + ".dat"),
               mixed(n, rng));
    left -= n;
  }
}

void generate_large_files(const stdfs::path& root, std::uint64_t total) {
  bench::Random rng(12);
  for (int i = 0; i < 4; ++i)
    write_file(root / ("disco" + std::to_string(i) + ".bin"), mixed(total / 4, rng));
}

struct Shape {
  std::string name;
  stdfs::path seven_z, zip;
  std::uint64_t bytes = 0;
};

struct Workload {
  bench::WorkDir work{"LAUNCHER_BENCH_EXTRACT_DIR", "extraction-bench"};
  stdfs::path dir = work.path();
  std::uint64_t bytes = 0;
  int rounds = 0;
  std::map<std::string, Shape> shapes;
  stdfs::path raw;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_EXTRACT_MIB");
    bytes = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(320, 2)) * 1024 * 1024;
    rounds = bench::rounds(5);
    make("small-files", generate_small_files);
    make("large-files", generate_large_files);
    make_raw();
  }

  // One file of mixed data, the package of a game downloaded as is.
  void make_raw() {
    raw = dir / "raw.bin";
    if (stdfs::exists(raw) && stdfs::file_size(raw) == bytes) return;
    bench::Random rng(13);
    write_file(raw, mixed(bytes, rng));
  }

  void make(const std::string& name, void (*generate)(const stdfs::path&, std::uint64_t)) {
    Shape shape{name, dir / (name + ".7z"), dir / (name + ".zip"), bytes};
    if (stdfs::exists(shape.seven_z) && stdfs::exists(shape.zip)) {
      shapes.emplace(name, shape);
      return;
    }
    const stdfs::path tree = dir / (name + "-tree");
    std::fprintf(stderr, "generating the %s tree (%llu MiB) and packing it with 7zz and zip...\n",
                 name.c_str(), static_cast<unsigned long long>(bytes >> 20));
    generate(tree / "Jogo", bytes);
    if (fixtures::run_tool({"7zz", "a", "-t7z", "-m0=LZMA2", "-bd", "-bso0", shape.seven_z.string(), "Jogo"},
                           tree) != 0 ||
        fixtures::run_tool({"zip", "-q", "-r", shape.zip.string(), "Jogo"}, tree) != 0)
      std::abort();
    stdfs::remove_all(tree);
    shapes.emplace(name, shape);
  }

  stdfs::path output() const { return dir / "out"; }
};

Workload& workload() {
  static Workload w;
  return w;
}

bool ours(const stdfs::path& package, ArtifactFormat format, const stdfs::path& out) {
  const std::string_view target = format == ArtifactFormat::raw ? "jogo.iso" : "";
  auto control = rt::watch<DownloadControl>(DownloadControl::run);
  SystemDiskSpace disk;
  const stdfs::path root = out / "content";
  auto extractor = ArchiveExtractor::create(root, std::uint64_t{1} << 40, control.receiver, disk);
  if (!extractor) return false;
  auto done = extract_with_reviewed_links(*extractor, package, format, target);
  if (done) done = extractor->wait_for_data();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().display().c_str());
    return false;
  }
  return !std::move(*extractor).finish().empty();
}

struct Side {
  std::string name;
  std::function<bool(const stdfs::path&)> run;
  std::vector<double> seconds;
};

void compare(benchmark::State& state, std::vector<Side> sides, std::size_t our_sides) {
  Workload& w = workload();
  for (auto _ : state) {
    for (int round = 0; round < w.rounds; ++round) {
      for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
        stdfs::remove_all(w.output());
        stdfs::create_directories(w.output());
        ::sync();
        const auto start = Clock::now();
        if (!side.run(w.output())) {
          state.SkipWithError((side.name + " failed").c_str());
          return;
        }
        side.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
  }
  stdfs::remove_all(w.output());
  for (const Side& side : sides) state.counters[side.name + " s"] = bench::median(side.seconds);
  for (std::size_t o = 0; o < our_sides; ++o) {
    for (std::size_t t = our_sides; t < sides.size(); ++t) {
      std::vector<double> ratios;
      for (std::size_t r = 0; r < sides[o].seconds.size(); ++r)
        ratios.push_back(sides[o].seconds[r] / sides[t].seconds[r]);
      state.counters[sides[o].name + "/" + sides[t].name] = bench::median(ratios);
    }
  }
  bench::record_load(state);
}

Side our_side(const std::string& name, const stdfs::path& package, ArtifactFormat format, bool sync) {
  return Side{name,
              [package, format, sync](const stdfs::path& out) {
                syncs_enabled = sync;
                const bool ok = ours(package, format, out);
                syncs_enabled = true;
                return ok;
              },
              {}};
}

Side tool_side(const std::string& name, std::vector<std::string> argv) {
  return Side{name,
              [argv](const stdfs::path& out) {
                std::vector<std::string> args = argv;
                for (auto& arg : args)
                  if (const auto at = arg.find("OUT"); at != std::string::npos)
                    arg.replace(at, 3, out.string());
                return fixtures::run_tool(args, out) == 0;
              },
              {}};
}

void BM_SevenZ(benchmark::State& state, const std::string& shape_name) {
  const Shape& shape = workload().shapes.at(shape_name);
  const std::string package = shape.seven_z.string();
  compare(state,
          {our_side("ours", shape.seven_z, ArtifactFormat::sevenz, true),
           our_side("ours no-sync", shape.seven_z, ArtifactFormat::sevenz, false),
           tool_side("7zz x", {"7zz", "x", "-y", "-bd", "-bso0", "-oOUT", package}),
           tool_side("7zz x -mmt=1", {"7zz", "x", "-y", "-bd", "-bso0", "-mmt=1", "-oOUT", package})},
          2);
  state.SetBytesProcessed(static_cast<std::int64_t>(shape.bytes));
}

void BM_Zip(benchmark::State& state, const std::string& shape_name) {
  const Shape& shape = workload().shapes.at(shape_name);
  compare(state,
          {our_side("ours", shape.zip, ArtifactFormat::zip, true),
           our_side("ours no-sync", shape.zip, ArtifactFormat::zip, false),
           tool_side("unzip", {"unzip", "-q", "-o", shape.zip.string(), "-d", "OUT"})},
          2);
  state.SetBytesProcessed(static_cast<std::int64_t>(shape.bytes));
}

// A raw game is one copy, hashed; `cp` copies without reading the bytes back.
void BM_Raw(benchmark::State& state) {
  const stdfs::path& raw = workload().raw;
  compare(state,
          {our_side("ours", raw, ArtifactFormat::raw, true),
           our_side("ours no-sync", raw, ArtifactFormat::raw, false),
           tool_side("cp", {"cp", raw.string(), "OUT/"})},
          2);
  state.SetBytesProcessed(static_cast<std::int64_t>(workload().bytes));
}

const bool registered = [] {
  benchmark::RegisterBenchmark("extract/raw/one-file", BM_Raw)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const std::string shape : {"small-files", "large-files"}) {
    benchmark::RegisterBenchmark(("extract/7z/" + shape).c_str(), BM_SevenZ, shape)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("extract/zip/" + shape).c_str(), BM_Zip, shape)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
