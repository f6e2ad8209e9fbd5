// Four games downloaded and installed by the download manager at concurrency
// 1, 2 and 4, beside four `curl -o` processes fetching the same files at once
// from the same loopback server. The server runs in a process of its own,
// forked before any thread starts, so the CPU time measured on each side is
// the client's alone: the manager's process (transfer, progress saves,
// verification, installation) against the curl processes.
//
// Counters: MB/s over the whole batch (4 files by wall time, first request to
// last game ready) and CPU seconds per GiB (user + system). Each game is
// LAUNCHER_BENCH_MANAGER_MIB MiB (default 256; 1 in a smoke run).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/smoke.hpp"
#include "downloads/download_manager.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/http_server.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace launcher;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kGames = 4;

std::uint64_t game_bytes() {
  const char* mib = std::getenv("LAUNCHER_BENCH_MANAGER_MIB");
  return (mib ? std::stoull(mib) : bench::sized<std::uint64_t>(256, 1)) * 1024 * 1024;
}

testing::Blob game_blob(int n) {
  return testing::Blob::pattern(game_bytes(), static_cast<std::uint64_t>(n) + 100);
}

std::string path_of(int n) {
  return "/game-" + std::to_string(n) + ".sfc";
}

// The loopback server in a child process; its port comes back through a pipe,
// and closing the other pipe ends it.
class ServerProcess {
 public:
  ServerProcess() {
    int port_pipe[2];
    int stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      serve(port_pipe[1], stop_pipe[0]);
      std::_Exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(port_pipe[0]);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ServerProcess() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string url(int n) const { return origin_ + path_of(n); }

 private:
  static void serve(int port_fd, int stop_fd) {
    testing::FakeArtifactHost host;
    for (int n = 1; n <= kGames; ++n) {
      testing::Artifact artifact;
      artifact.blob = game_blob(n);
      artifact.etag = "\"bench\"";
      host.put(path_of(n), artifact);
    }
    testing::HttpServer server(host.handler());
    const std::uint16_t port = server.port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_fd);
    char byte;
    while (::read(stop_fd, &byte, 1) > 0) {
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  std::string origin_;
};

struct Workload {
  std::uint64_t bytes = game_bytes();
  std::vector<std::string> digests;
  // Forked before anything else of the benchmark runs a thread.
  ServerProcess server;

  Workload() {
    for (int n = 1; n <= kGames; ++n) {
      const testing::Blob blob = game_blob(n);
      Sha256 sha;
      for (std::uint64_t offset = 0; offset < bytes; offset += 1 << 20)
        sha.update(
            blob.slice(offset, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, bytes - offset))));
      digests.push_back(sha.finish_hex().value());
    }
  }

  InstallManifest manifest(int n) const {
    InstallManifest manifest = testing::make_manifest(testing::game_id(static_cast<std::uint64_t>(n)));
    InstallArtifact& artifact = manifest.artifacts[0];
    artifact.url = server.url(n);
    artifact.file_name = path_of(n).substr(1);
    artifact.size_bytes = bytes;
    artifact.sha256 = digests[static_cast<std::size_t>(n - 1)];
    manifest.entrypoint = artifact.file_name;
    manifest.max_expanded_bytes = 2 * bytes + 1024 * 1024;
    return manifest;
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void report(benchmark::State& state, double wall, double cpu) {
  const Workload& w = workload();
  const double total = static_cast<double>(w.bytes) * kGames;
  state.SetIterationTime(wall);
  state.counters["MB/s"] = total / 1e6 / wall;
  state.counters["cpu_s_per_GiB"] = cpu / (total / (1024.0 * 1024 * 1024));
}

// Every game queued at once, timed until the last is ready.
void BM_ManagerInstallsFourGames(benchmark::State& state) {
  Workload& w = workload();
  const auto concurrency = static_cast<std::uint8_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir scratch("manager-bench");
    auto store = CatalogStore::open(scratch.path() / "library.sqlite");
    std::vector<CatalogGame> games;
    for (int n = 1; n <= kGames; ++n)
      games.push_back(
          testing::make_game(testing::game_id(static_cast<std::uint64_t>(n)), "Jogo " + std::to_string(n)));
    if (!store || !store->apply_snapshot(testing::make_snapshot(games), "2024-05-01T00:00:00+00:00")) {
      state.SkipWithError("store");
      return;
    }
    auto made = DownloadManager::create(*store, scratch.path());
    if (!made || !(*made)->start() || !(*made)->set_concurrency(concurrency)) {
      state.SkipWithError("manager");
      return;
    }
    std::shared_ptr<DownloadManager> manager = *made;
    auto events = manager->subscribe();
    ::sync();
    state.ResumeTiming();

    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    for (int n = 1; n <= kGames; ++n) {
      if (!manager->enqueue(w.manifest(n))) {
        state.SkipWithError("enqueue");
        return;
      }
    }
    int ready = 0;
    while (ready < kGames) {
      auto item = events.recv({}, rt::Deadline(Clock::now() + 600s));
      if (!item) {
        state.SkipWithError("no event");
        return;
      }
      if (item->lagged()) continue;
      const auto* changed = std::get_if<DownloadEvent::StateChanged>(&item->value().value);
      if (changed == nullptr) continue;
      if (changed->job.status == DownloadStatus::ready) ++ready;
      if (changed->job.status == DownloadStatus::error) {
        state.SkipWithError(changed->job.error ? changed->job.error->display().c_str() : "error");
        return;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    state.PauseTiming();
    (void)manager->shutdown();
    report(state, wall, cpu);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManagerInstallsFourGames)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Four `curl -o` at once, timed until the last has exited.
void BM_FourCurlsAtOnce(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir scratch("curl-bench");
    ::sync();
    state.ResumeTiming();
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (int n = 1; n <= kGames; ++n) {
      std::vector<std::string> argv = {
          "curl",         "-s", "--noproxy", "*", "-o", (scratch.path() / path_of(n).substr(1)).string(),
          w.server.url(n)};
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
        state.SkipWithError("curl");
        return;
      }
      pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
      }
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    if (!ok) {
      state.SkipWithError("curl failed");
      return;
    }
    state.PauseTiming();
    report(state, wall, cpu);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FourCurlsAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The server is forked here, while the process still has a single thread.
[[maybe_unused]] const bool kForkedEarly = (workload(), true);

}  // namespace
