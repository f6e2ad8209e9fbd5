// What the comparing benchmarks share: how many paired rounds to run, the
// pairs themselves with the order swapped from pair to pair, and how the
// figures are reported.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/smoke.hpp"

namespace launcher::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// LAUNCHER_BENCH_ROUNDS when set; otherwise `measured`, or 1 in a smoke run.
inline int rounds(int measured) {
  const char* text = std::getenv("LAUNCHER_BENCH_ROUNDS");
  return text ? std::stoi(text) : sized(measured, 1);
}

// The machine's load when the figures were taken, so a reader can judge them.
inline void record_load(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load"] = load[0];
}

// Wall times of our side (0) and the tool a user would otherwise run (1).
struct Pairs {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;  // ours / theirs, pair by pair
};

// `rounds` pairs, the order swapped from pair to pair. Before each timed run
// `prepare(side)` runs and the file system is synced, both outside the
// timing, so neither side pays for the other's dirty pages. False as soon as
// a run fails (the run reports why).
inline bool time_pairs(int rounds, Pairs& pairs, const std::function<void(int side)>& prepare,
                       const std::function<bool(int side)>& run) {
  for (int round = 0; round < rounds; ++round) {
    double pair[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int side = (k + round) % 2;
      prepare(side);
      ::sync();
      const auto start = std::chrono::steady_clock::now();
      if (!run(side)) return false;
      pair[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    pairs.ours.push_back(pair[0]);
    pairs.theirs.push_back(pair[1]);
    pairs.ratios.push_back(pair[0] / pair[1]);
  }
  return true;
}

// Each side's median wall time and the median ratio, named after `theirs`.
inline void report_pairs(benchmark::State& state, const Pairs& pairs, const std::string& theirs) {
  state.counters["ours s"] = median(pairs.ours);
  state.counters[theirs + " s"] = median(pairs.theirs);
  state.counters["ours/" + theirs] = median(pairs.ratios);
  record_load(state);
}

}  // namespace launcher::bench
