// The compiled supervisor host (tools/supervisor_host.cpp): the session
// supervisor with short timings, for tests that start it as a real process.
#pragma once

#include <filesystem>

namespace launcher::testing {

inline std::filesystem::path supervisor_host() {
  return LAUNCHER_SUPERVISOR_HOST;
}

}  // namespace launcher::testing
