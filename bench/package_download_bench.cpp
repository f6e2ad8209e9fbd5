// One reviewed emulator package fetched from a loopback HTTPS host against
// what a user would otherwise run on the same file: the launcher's install of
// a package that is not installed yet (download with the digest computed on
// the way, sync, then the installation: a second digest pass, extraction and
// the check of every installed file) beside `curl -o` followed by
// `sha256sum`. The package is a ZIP of stored entries, a small Windows
// executable and one large file. LAUNCHER_BENCH_PACKAGE_MIB sets the large
// file's size (default 511, the largest whose package stays within the 512 MiB
// the installation hashes; 1 in a smoke run), LAUNCHER_BENCH_ROUNDS the pairs
// (default 3; 1 in a smoke run). The ratio is our wall time over
// theirs, the median of paired runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "emulators/emulator_manager.hpp"
#include "emulators/package_install.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;

struct Workload {
  testing::TempDir scratch{"package-bench"};
  stdfs::path dir = scratch.path();
  stdfs::path archive = dir / "package.zip";
  std::uint64_t size = 0;
  std::string sha256;
  std::string list;
  testing::TestCa ca = testing::TestCa::create();
  stdfs::path ca_file = dir / "ca.pem";
  std::unique_ptr<testing::HttpServer> server;

  Workload() {
    const char* mib = std::getenv("LAUNCHER_BENCH_PACKAGE_MIB");
    const std::uint64_t data_bytes = (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(511, 1)) << 20;
    const stdfs::path tree = dir / "tree";
    stdfs::create_directories(tree / "bin");
    const std::string executable = fixtures::pe_x64("bench");
    fixtures::write_file(tree / "bin/emulator.exe", executable);
    write_pattern(tree / "data.bin", data_bytes);
    if (fixtures::run_tool({"zip", "-q", "-0", "-r", archive.string(), "."}, tree) != 0) std::abort();
    stdfs::remove_all(tree);

    size = stdfs::file_size(archive);
    auto fd = fs::open_at(AT_FDCWD, archive, O_RDONLY);
    if (!fd) std::abort();
    Sha256 digest;
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto got = fs::read_some(fd->get(), std::as_writable_bytes(std::span(buffer)));
      if (!got) std::abort();
      if (*got == 0) break;
      digest.update(std::string_view(buffer.data(), *got));
    }
    sha256 = digest.finish_hex().value();
    fixtures::write_file(ca_file, ca.ca_pem());

    server = std::make_unique<testing::HttpServer>([this](testing::Exchange& exchange) { serve(exchange); },
                                                   testing::ServerOptions{&ca});
    list =
        R"([{"id":"bench-package","name":"melonDS","version":"1.1","targets":["windowsX64"],"url":")" +
        server->url("/package.zip") + R"(","format":"zip","sizeBytes":)" + std::to_string(size) +
        R"(,"sha256":")" + sha256 + R"(","maxExpandedBytes":)" + std::to_string(data_bytes + (1 << 20)) +
        R"(,"entrypoint":"bin/emulator.exe","binarySha256":")" + sha256_hex(executable) +
        R"(","bundleRoot":null,"links":{},"license":"GPL","source":"https://example.invalid/","observedAt":"2026-01-01"})"
        "]";
  }

  static void write_pattern(const stdfs::path& path, std::uint64_t bytes) {
    auto fd = fs::open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) std::abort();
    const testing::Blob blob = testing::Blob::pattern(bytes, 7);
    for (std::uint64_t offset = 0; offset < bytes; offset += 1 << 20) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, bytes - offset));
      if (!fs::write_all(fd->get(), blob.slice(offset, length))) std::abort();
    }
  }

  // The file streamed from disk, a megabyte at a time.
  void serve(testing::Exchange& exchange) {
    auto fd = fs::open_at(AT_FDCWD, archive, O_RDONLY);
    if (!fd) return;
    exchange.begin(200, {{"ETag", "\"bench\""}}, size);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto got = fs::read_some(fd->get(), std::as_writable_bytes(std::span(buffer)));
      if (!got || *got == 0) return;
      if (!exchange.write(std::string_view(buffer.data(), *got))) return;
    }
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

// One install of the package into a fresh data folder; false on failure.
bool install_once(benchmark::State& state, const stdfs::path& root) {
  Workload& w = workload();
  EmulatorOptions options;
  options.reviewed_packages = w.list;
  options.package_fetch.client.extra_ca_pem = w.ca.ca_pem();
  stdfs::create_directories(root);
  auto manager = EmulatorManager::create(root / "library.sqlite", root, HostTarget::windows_x64, options);
  if (!manager) std::abort();
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  const auto installed = manager->install_emulator_package("bench-package", control.receiver);
  if (!installed) {
    state.SkipWithError(installed.error().display().c_str());
    return false;
  }
  return true;
}

bool curl_then_sha256sum(benchmark::State& state, const stdfs::path& out) {
  Workload& w = workload();
  if (bench::run_tool({"curl", "-s", "--noproxy", "*", "--cacert", w.ca_file.string(), "-o", out.string(),
                       w.server->url("/package.zip")}) != 0) {
    state.SkipWithError("curl failed");
    return false;
  }
  if (bench::run_tool({"sh", "-c", "sha256sum \"$0\" >/dev/null", out.string()}) != 0) {
    state.SkipWithError("sha256sum failed");
    return false;
  }
  return true;
}

// Pairs in swapped order; the file system is synced and the previous
// side's files removed outside the timing.
void BM_InstallPackageVsCurlThenSha256sum(benchmark::State& state) {
  Workload& w = workload();
  const stdfs::path targets[2] = {w.dir / "data", w.dir / "curl.bin"};
  const auto clear = [&](int) {
    for (const stdfs::path& target : targets) stdfs::remove_all(target);
  };
  bench::Pairs pairs;
  for (auto _ : state) {
    const bool ran = bench::time_pairs(bench::rounds(3), pairs, clear, [&](int side) {
      return side == 0 ? install_once(state, targets[0]) : curl_then_sha256sum(state, targets[1]);
    });
    clear(0);
    if (!ran) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(w.size) * static_cast<std::int64_t>(pairs.ours.size()));
  state.counters["MiB"] = static_cast<double>(w.size) / (1 << 20);
  bench::report_pairs(state, pairs, "curl+sha256sum");
}

}  // namespace

BENCHMARK(BM_InstallPackageVsCurlThenSha256sum)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
