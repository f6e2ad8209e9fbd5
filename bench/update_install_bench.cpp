// Replacing the install folder with a verified update package, against what a
// user would do by hand with the same file: `tar -xzf` into a folder beside
// the install folder, then two `mv` (the installed tree aside, the new one
// in). The package is a gzip-compressed tar of about 256 MiB of files, a
// quarter text-like and three quarters incompressible, made with libarchive
// when the benchmark starts. LAUNCHER_BENCH_UPDATE_MIB changes the size
// (default 256; 1 in a smoke run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/smoke.hpp"
#include "quendra/updater.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_package.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using fixtures::PackageEntry;

// Each generator draw fills one 8-byte word, so any bytes past the last whole word stay zero. The
// sizes used here are a multiple of 2^20 divided by 64, so there are none.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Whole words are appended until the text reaches `size`, then the text is cut to `size`, so the
// last word may be partial. The extra 16 reserved bytes cover the single word that can overshoot
// before the resize.
std::string text_bytes(std::size_t size, std::uint64_t seed) {
  static const std::vector<std::string> words = {"jogo ",    "console ", "save ",   "memoria ",
                                                 "nivel ",   "fase\n",   "sprite ", "audio ",
                                                 "textura ", "bloco ",   "rom ",    "pasta "};
  std::mt19937_64 generator(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += words[generator() % words.size()];
  text.resize(size);
  return text;
}

struct Workload {
  testing::TempDir scratch{"update-install-bench"};
  stdfs::path dir = scratch.path();
  stdfs::path package_file = dir / "package.tar.gz";
  std::vector<std::uint8_t> package;
  std::uint64_t tree_bytes = 0;
  // The time of the latest iteration of each benchmark, keyed by the name passed to measure.
  // BM_Ratio reads it.
  std::map<std::string, double> seconds;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_UPDATE_MIB");
    // The environment variable wins over bench::sized (256 measured, 1 in a smoke run). The shift
    // by 20 turns MiB into bytes, and std::stoull throws on text that is not a number.
    const std::uint64_t total = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(256, 1)) << 20;
    // The top folder is Launcher-2.0.0, which is the name BM_TarAndTwoMv moves into place after
    // tar extracts it.
    std::vector<PackageEntry> entries = fixtures::app_tree("Launcher-2.0.0", "launcher", "2.0.0");
    entries.push_back({"Launcher-2.0.0/data/", PackageEntry::Kind::folder, "", 0755});
    const int files = 64;
    // Each of the 64 files gets total/64 bytes, and each is seeded by its index so the contents
    // repeat run to run. Files 0, 4, 8… (16 of 64) are text-like and the rest are random.
    // tree_bytes sums these uncompressed sizes.
    for (int i = 0; i < files; ++i) {
      const std::size_t size = total / files;
      const std::string name = "Launcher-2.0.0/data/part" + std::to_string(i) + ".bin";
      entries.push_back(
          {name, PackageEntry::Kind::file, i % 4 == 0 ? text_bytes(size, i) : random_bytes(size, i)});
      tree_bytes += size;
    }
    std::fprintf(stderr, "packing %llu MiB with libarchive...\n",
                 static_cast<unsigned long long>(total >> 20));
    // The same bytes are kept in memory for install_inner and written to package_file for tar.
    const std::string bytes = fixtures::write_tar_gz(entries);
    package.assign(bytes.begin(), bytes.end());
    fixtures::write_file(package_file, bytes);
    std::fprintf(stderr, "package: %.1f MiB\n", static_cast<double>(bytes.size()) / (1 << 20));
  }

  // A small installed tree in a fresh parent folder.
  stdfs::path fresh_install() {
    // Removing the whole parent also clears the `previous` and `unpacked` folders the tar-and-mv
    // path leaves behind, so every iteration starts from the same small tree.
    const stdfs::path parent = dir / "parent";
    stdfs::remove_all(parent);
    const stdfs::path install = parent / "Launcher";
    stdfs::create_directories(install);
    fixtures::write_file(install / ".launcher-install", "");
    fixtures::write_file(install / "launcher", "1.0.12");
    stdfs::permissions(install / "launcher", stdfs::perms(0755));
    return install;
  }
};

// A function-local static, so the package is built once, at the first benchmark that asks for it,
// and all the benchmarks share it.
Workload& workload() {
  static Workload w;
  return w;
}

template <class F>
void measure(benchmark::State& state, const std::string& name, F&& body) {
  Workload& w = workload();
  for (auto _ : state) {
    // Rebuilding the install is paused out of the library's timing. The steady_clock reading below
    // is separate and only brackets `body`.
    state.PauseTiming();
    const stdfs::path install = w.fresh_install();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!body(install)) state.SkipWithError("installation failed");
    // This is overwritten every iteration, so the counters below use the last of the three runs.
    w.seconds[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Throughput is counted against the compressed package size; the tree counter below uses the
  // uncompressed size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.package.size()));
  state.counters["package MB/s"] = static_cast<double>(w.package.size()) / 1e6 / w.seconds[name];
  state.counters["tree MB/s"] = static_cast<double>(w.tree_bytes) / 1e6 / w.seconds[name];
  stdfs::remove_all(w.dir / "parent");
}

void BM_InstallInner(benchmark::State& state) {
  measure(state, "install_inner", [](const stdfs::path& install) {
    // The URL uses the reserved .invalid domain, so it cannot resolve.
    quendra::Update update{.extract_path = install,
                           .executable = "launcher",
                           .download_url = url::parse("https://updates.invalid/p").value()};
    auto installed = update.install_inner(workload().package);
    if (!installed) std::fprintf(stderr, "%s\n", installed.error().display().c_str());
    return installed.has_value();
  });
}

void BM_TarAndTwoMv(benchmark::State& state) {
  measure(state, "tar and mv", [](const stdfs::path& install) {
    const stdfs::path parent = install.parent_path();
    // tar runs with `parent` as its working folder, so `-C unpacked` lands beside Launcher. The &&
    // chain stops at the first tool that fails. The installed tree moves to `previous` before the
    // new tree takes the name Launcher.
    stdfs::create_directory(parent / "unpacked");
    return fixtures::run_tool({"tar", "-xzf", workload().package_file.string(), "-C", "unpacked"}, parent) ==
               0 &&
           fixtures::run_tool({"mv", "Launcher", "previous"}, parent) == 0 &&
           fixtures::run_tool({"mv", "unpacked/Launcher-2.0.0", "Launcher"}, parent) == 0;
  });
}

// Throughput of install_inner over the tools': above 1 means faster.
void BM_Ratio(benchmark::State& state) {
  // No work is timed here. The benchmark runs once, after the two registered before it, only to
  // publish the ratio.
  for (auto _ : state) {
  }
  auto& s = workload().seconds;
  // Either entry may be missing, for example when a filter skipped one benchmark; then no counter
  // is set. The package is the same for both, so time over time equals throughput over throughput:
  // 2 s for the tools and 1 s for ours gives 2.
  if (s.count("install_inner") && s.count("tar and mv"))
    state.counters["install_inner/tar+mv"] = s["tar and mv"] / s["install_inner"];
}

// Wall time is used because the tools' work runs in child processes.
BENCHMARK(BM_InstallInner)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarAndTwoMv)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace
