// The package check of an update beside the tool a user would otherwise run,
// on the same file in the same run: quendra's verify_signature over a package
// held in memory (the base64 key and signature decoded, the minisign files
// read, the Ed25519 signature over the package or over its BLAKE2b-512 hash,
// the global signature and the signed version) beside `minisign -V` on the
// package file (which the page cache holds after the first run). Both
// algorithms: prehashed (minisign's default) and legacy (-l).
// LAUNCHER_BENCH_PACKAGE_MIB changes the size (default 256; 1 in a smoke run).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/run_tool.hpp"
#include "bench/smoke.hpp"
#include "quendra/signature.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using launcher::testing::to_base64;

constexpr const char* kTrustedComment = "timestamp:1700000000\tfile:package.tar.gz\tversion:1.2.0";

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Workload {
  launcher::testing::TempDir scratch{"verify-signature-bench"};
  stdfs::path package_path = scratch / "package.tar.gz";
  stdfs::path key_path = scratch / "channel.pub";
  std::vector<std::uint8_t> package;
  std::string public_key;  // base64 of the key file
  std::string prehashed;   // base64 of each signature file
  std::string legacy;
  std::optional<std::string> failure;

  Workload() {
    std::uint64_t mib = launcher::bench::sized<std::uint64_t>(256, 1);
    if (const char* value = std::getenv("LAUNCHER_BENCH_PACKAGE_MIB"))
      mib = std::strtoull(value, nullptr, 10);
    package.resize(mib * 1024 * 1024);
    // Incompressible, like a real package; xorshift keeps making it quick.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(package.data() + i, &x, 8);
    }
    std::ofstream(package_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));

    const std::string secret = (scratch / "channel.key").string();
    const std::string file = package_path.string();
    if (launcher::bench::run_tool({"minisign", "-G", "-W", "-f", "-p", key_path.string(), "-s", secret}) !=
            0 ||
        launcher::bench::run_tool({"minisign", "-S", "-s", secret, "-m", file, "-x", file + ".prehashed",
                                   "-t", kTrustedComment}) != 0 ||
        launcher::bench::run_tool({"minisign", "-S", "-l", "-s", secret, "-m", file, "-x", file + ".legacy",
                                   "-t", kTrustedComment}) != 0) {
      failure = "minisign could not make the key or the signatures (is it installed? scripts/setup)";
      return;
    }
    public_key = to_base64(read_file(key_path));
    prehashed = to_base64(read_file(file + ".prehashed"));
    legacy = to_base64(read_file(file + ".legacy"));
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

void verify_with_quendra(benchmark::State& state, bool legacy) {
  Workload& w = workload();
  if (w.failure) {
    state.SkipWithError(w.failure->c_str());
    return;
  }
  const std::string& signature = legacy ? w.legacy : w.prehashed;
  for (auto _ : state) {
    auto verified = quendra::verify_signature(w.package, signature, w.public_key, "1.2.0", true);
    if (!verified) {
      state.SkipWithError(verified.error().display().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.package.size()));
}

void verify_with_minisign(benchmark::State& state, bool legacy) {
  Workload& w = workload();
  if (w.failure) {
    state.SkipWithError(w.failure->c_str());
    return;
  }
  const std::string file = w.package_path.string();
  const std::string signature = file + (legacy ? ".legacy" : ".prehashed");
  for (auto _ : state) {
    if (launcher::bench::run_tool(
            {"minisign", "-V", "-q", "-p", w.key_path.string(), "-m", file, "-x", signature}) != 0) {
      state.SkipWithError("minisign -V refused the signature");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.package.size()));
}

void BM_VerifySignature_Prehashed(benchmark::State& state) {
  verify_with_quendra(state, false);
}
void BM_MinisignV_Prehashed(benchmark::State& state) {
  verify_with_minisign(state, false);
}
void BM_VerifySignature_Legacy(benchmark::State& state) {
  verify_with_quendra(state, true);
}
void BM_MinisignV_Legacy(benchmark::State& state) {
  verify_with_minisign(state, true);
}

BENCHMARK(BM_VerifySignature_Prehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignV_Prehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifySignature_Legacy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignV_Legacy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
