// Runs the tool a benchmark compares against, as a user would from a shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace launcher::bench {

// The tool's exit status; -1 when it could not start or ended by a signal.
// Standard output goes to `output` when one is given.
inline int run_tool(std::vector<std::string> argv, const char* output = nullptr) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (output != nullptr)
    ::posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one run of a tool cost: its wall time and its own peak resident size.
struct ToolRun {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
};

// The peak comes from GNU time, which starts the tool from its own small
// process: the system's figure for a child we start ourselves would carry our
// own peak, which the kernel hands on through the fork and the exec.
inline ToolRun run_tool_measured(std::vector<std::string> argv, const char* output = nullptr) {
  static int serial = 0;
  const auto peak_file = std::filesystem::temp_directory_path() /
                         ("launcher-peak-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()});
  ToolRun run;
  const auto start = std::chrono::steady_clock::now();
  run.status = run_tool(std::move(argv), output);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double kib = 0;
  std::ifstream(peak_file) >> kib;
  std::filesystem::remove(peak_file);
  run.peak_mib = kib / 1024.0;
  return run;
}

}  // namespace launcher::bench
