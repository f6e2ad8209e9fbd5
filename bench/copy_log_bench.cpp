// What capturing an emulator's output costs it: the stand-in emulator writes
// 1 GiB to its standard output, once through the session log capture (the
// first 4 MiB kept in a file, the rest dropped), once with standard output on
// /dev/null, where nothing reads it at all, and once into a pipe that
// `cat > /dev/null` reads, the pipe's own cost (run through /bin/sh, whose
// start adds about a millisecond).
//
// Time is wall time from the start of the emulator to the end of the capture.
// Counters: launcher_cpu_ms (CPU of this process: the capture threads) and
// emulator_cpu_ms (CPU of the emulator, and of cat and sh in the third run),
// per run.
//
//   COPY_LOG_BENCH_BYTES  what the emulator writes (default 1 GiB; 1 MiB in a
//                         smoke run)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/smoke.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session_log.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

long long output_bytes() {
  if (const char* set = std::getenv("COPY_LOG_BENCH_BYTES")) return std::atoll(set);
  return bench::sized(1LL << 30, 1LL << 20);
}

double milliseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
}

SpawnRequest emulator(long long bytes) {
  SpawnRequest request;
  request.program = testing::fake_emulator();
  request.args = {"--stdout", std::to_string(bytes)};
  return request;
}

// Runs `body` once per iteration with manual wall time and the two CPU
// counters averaged over the iterations.
template <class Body>
void measure(benchmark::State& state, long long bytes, Body&& body) {
  double launcher_cpu = 0;
  double emulator_cpu = 0;
  for (auto _ : state) {
    const double self_before = cpu_ms(RUSAGE_SELF);
    const double children_before = cpu_ms(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    if (!body()) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    launcher_cpu += cpu_ms(RUSAGE_SELF) - self_before;
    emulator_cpu += cpu_ms(RUSAGE_CHILDREN) - children_before;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["launcher_cpu_ms"] = launcher_cpu / runs;
  state.counters["emulator_cpu_ms"] = emulator_cpu / runs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_ThroughCopyLog(benchmark::State& state) {
  const long long bytes = output_bytes();
  testing::TempDir dir("copy-log-bench");
  int run = 0;
  measure(state, bytes, [&] {
    auto logs =
        open_session_logs(dir.path(), "00000000-0000-4000-8000-" + std::to_string(100000000000 + run++));
    auto started = OwnedProcess::spawn(emulator(bytes));
    auto out_stop = poll_signal();
    auto err_stop = poll_signal();
    if (!logs || !started || !out_stop || !err_stop) return false;
    auto out = LogCapture::start(std::move(started->stdout_reader), std::move(logs->stdout_log),
                                 out_stop->receiver, std::chrono::seconds(1));
    auto err = LogCapture::start(std::move(started->stderr_reader), std::move(logs->stderr_log),
                                 err_stop->receiver, std::chrono::seconds(1));
    if (!out || !err) return false;
    auto status = started->process.wait();
    out_stop->sender.send();
    err_stop->sender.send();
    return status && *status == 0 && out->join() && err->join();
  });
}

void BM_StdoutOnDevNull(benchmark::State& state) {
  const long long bytes = output_bytes();
  measure(state, bytes, [&] {
    SpawnRequest request = emulator(bytes);
    request.stdout_stream = ChildStream::null;
    auto child = spawn_child(request);
    if (!child) return false;
    int status = -1;
    return ::waitpid(child->pid, &status, 0) == child->pid && status == 0;
  });
}

void BM_PipeReadByCat(benchmark::State& state) {
  const long long bytes = output_bytes();
  measure(state, bytes, [&] {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "\"$0\" --stdout " + std::to_string(bytes) + " | cat > /dev/null",
                    testing::fake_emulator().string()};
    auto child = spawn_child(request);
    if (!child) return false;
    int status = -1;
    return ::waitpid(child->pid, &status, 0) == child->pid && status == 0;
  });
}

BENCHMARK(BM_ThroughCopyLog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::sized(5, 1));
BENCHMARK(BM_StdoutOnDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::sized(5, 1));
BENCHMARK(BM_PipeReadByCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::sized(5, 1));

}  // namespace
}  // namespace launcher
