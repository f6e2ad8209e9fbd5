// What a launch through the session manager costs beside starting the
// emulator directly: launch_game for an installed game, from the call to the
// running session (the supervisor started and its lease taken, the command
// built, the session row written, the emulator spawned by the supervisor and
// reported back), against one posix_spawn of the same stand-in emulator.
// This executable is its own session supervisor, as the launcher is.
//
// After the runs it prints the ratio of the two mean times.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <variant>

#include "records/installation.hpp"
#include "sessions/session_manager.hpp"
#include "sessions/session_supervisor.hpp"
#include "store/store.hpp"
#include "support/spawn.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

double launch_mean_ns = 0;
double spawn_mean_ns = 0;

const std::string kGame = testing::game_id(1);

// A library whose one nes game is installed.
Result<EmulatorManager> library(const std::filesystem::path& data) {
  auto store = TRY(CatalogStore::open(data / "library.sqlite"));
  TRY(store.apply_snapshot(testing::make_snapshot({testing::make_game(kGame, "Oito Bits", "nes")}),
                           "2024-05-02T00:00:00+00:00"));
  auto connection = TRY(store.connect());
  auto statement = TRY(connection.prepare("INSERT INTO installations VALUES (?1,?2,?3,?4,?5,?6)"));
  TRY(statement.bind_all(kGame, "rev", TRY(testing::make_manifest(kGame, "nes").to_json_text()),
                         "installations/" + kGame + "/job", TRY(installed_files_to_json_text({})),
                         "2024-05-02T00:00:00+00:00"));
  TRY(statement.run());
  return EmulatorManager::create(store.path(), data, build_host_target());
}

void BM_LaunchGame(benchmark::State& state) {
  testing::TempDir temp("launch-bench");
  SessionManagerOptions options;
  options.builder = [&](const EmulatorManager&, const std::optional<std::string>&, const std::string& profile,
                        const std::string&) -> Result<LaunchCommand> {
    return LaunchCommand{profile, testing::fake_emulator(), {OsString("--wait")}, temp.path(), {}};
  };
  auto emulators = library(temp / "data");
  if (!emulators) {
    state.SkipWithError(emulators.error().display().c_str());
    return;
  }
  auto manager = SessionManager::start(std::move(*emulators), options);
  if (!manager) {
    state.SkipWithError(manager.error().display().c_str());
    return;
  }
  double total_ns = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto session = manager->launch_game(kGame);
    const auto elapsed = Clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!session) {
      state.SkipWithError(session.error().display().c_str());
      return;
    }
    total_ns += std::chrono::duration<double, std::nano>(elapsed).count();
    ++runs;
    if (auto stopped = manager->stop_session(session->id); !stopped) {
      state.SkipWithError(stopped.error().display().c_str());
      return;
    }
  }
  if (runs > 0) launch_mean_ns = total_ns / static_cast<double>(runs);
}
BENCHMARK(BM_LaunchGame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpawnEmulatorDirectly(benchmark::State& state) {
  SpawnRequest request;
  request.program = testing::fake_emulator();
  request.args = {"--wait"};
  double total_ns = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto child = spawn_child(request);
    const auto elapsed = Clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    total_ns += std::chrono::duration<double, std::nano>(elapsed).count();
    ++runs;
    ::kill(child->pid, SIGKILL);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
  }
  if (runs > 0) spawn_mean_ns = total_ns / static_cast<double>(runs);
}
BENCHMARK(BM_SpawnEmulatorDirectly)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  launcher::run_session_supervisor_if_requested(argc, argv, launcher::SupervisorSettings{});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (launcher::launch_mean_ns > 0 && launcher::spawn_mean_ns > 0)
    std::printf("launch_game / direct spawn: %.1f (%.3f ms against %.3f ms)\n",
                launcher::launch_mean_ns / launcher::spawn_mean_ns, launcher::launch_mean_ns / 1e6,
                launcher::spawn_mean_ns / 1e6);
  return 0;
}
