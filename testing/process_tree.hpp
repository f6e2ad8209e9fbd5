// The processes a test did not start itself but must wait for: those a
// program it started has started in turn, found through the kernel's process
// list and held by process descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/spawn.hpp"

namespace launcher::testing {

// The processes whose parent is `parent` now, those ended but not yet
// reaped included.
std::vector<pid_t> children_of(pid_t parent);

// Descriptors of `root`'s descendants: each names its process even once it
// is reaped, and reads as ready once it has ended. One that ended before it
// could be opened is left out.
std::vector<fs::UniqueFd> descendants_of(pid_t root);

// Whether the process behind the descriptor has ended: all its threads, so
// everything it held is closed.
bool has_ended(const fs::UniqueFd& process);

// `/bin/sh -c script` with its standard input a pipe this process holds, so
// the test decides when a script that reads it ends: by closing the child's
// stdin_pipe. A failed start fails the test.
SpawnedChild start_shell_on_input(const std::string& script);

// Waits until every one of `processes` has ended, within `limit`.
bool all_ended(const std::vector<fs::UniqueFd>& processes, std::chrono::steady_clock::duration limit);

}  // namespace launcher::testing
