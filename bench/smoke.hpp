// Every benchmark also runs once on tiny inputs as a ctest test of the `test`
// build, so it keeps building and working between the runs that measure (the
// `release` build). That test sets LAUNCHER_BENCH_SMOKE=1; a size set in a
// benchmark's own variable still wins.
#pragma once

#include <cstdlib>
#include <string_view>

namespace launcher::bench {

inline bool smoke_run() {
  const char* value = std::getenv("LAUNCHER_BENCH_SMOKE");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// `measured` for a real run, `smoke` for the tiny one.
template <class T>
T sized(T measured, T smoke) {
  return smoke_run() ? smoke : measured;
}

}  // namespace launcher::bench
