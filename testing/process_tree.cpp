/*
 * Finds a process's descendants by reading each /proc entry's parent pid, and opens a pidfd for
 * each one found so it can be waited on. Waits on such descriptors against one shared deadline,
 * and starts a shell whose standard input is a pipe the test holds.
 */
#include "testing/process_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/pidfd.hpp"

namespace launcher::testing {

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The name between the parentheses may hold anything, so the fields are
    // read after the last one.
    const auto close = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    // After the closing parenthesis come the state letter and then the parent pid; the state is
    // read only to reach the pid.
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
      continue;
    if (ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::vector<fs::UniqueFd> descendants_of(pid_t root) {
  std::vector<fs::UniqueFd> found;
  std::vector<pid_t> parents{root};
  // A stack of parents walks the tree depth first; a child whose pidfd cannot be opened is not
  // searched for children either.
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const pid_t child : children_of(parent)) {
      auto descriptor = open_pidfd(child);
      if (!descriptor) continue;
      found.push_back(std::move(*descriptor));
      parents.push_back(child);
    }
  }
  return found;
}

bool has_ended(const fs::UniqueFd& process) {
  // A zero timeout only polls.
  auto ended = wait_for_exit(process.get(), std::chrono::milliseconds(0));
  return ended && *ended;
}

bool all_ended(const std::vector<fs::UniqueFd>& processes, std::chrono::steady_clock::duration limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (const auto& process : processes) {
    // Each wait gets what is left of the one deadline, clamped at zero, so `limit` bounds the
    // whole call. After the deadline the next process is only polled, and one still running ends
    // the call with false.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(give_up - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    auto ended = wait_for_exit(process.get(), left);
    if (!ended || !*ended) return false;
  }
  return true;
}

SpawnedChild start_shell_on_input(const std::string& script) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.stdin_stream = ChildStream::pipe;
  auto child = spawn_child(request);
  EXPECT_TRUE(child);
  return child ? std::move(*child) : SpawnedChild{};
}

}  // namespace launcher::testing
