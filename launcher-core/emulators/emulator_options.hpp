// What the emulator operations reach outside the data directory: the outside
// tools they run and the user's home folder. Tests replace them with fake
// scripts and a home of their own, so macOS rules run here without touching
// the real home; production code always passes the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transfer_control.hpp"
#include "records/transfer_retry.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace launcher {

struct CommandRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Standard output beyond this many bytes is not wanted: one byte more is
  // kept, so the caller sees that the cap was passed, and the child is ended.
  std::size_t output_cap = 65536;
  // From the start; a child still running then is killed and reaped.
  std::chrono::milliseconds deadline{10000};
};

struct CommandOutput {
  // The exit status of a child that ended by itself; none when it was killed
  // (by us, over the cap or the deadline, or by anyone else).
  std::optional<int> exit_status;
  // At most output_cap + 1 bytes.
  std::string stdout_bytes;
  bool over_cap = false;
  bool timed_out = false;

  bool succeeded() const { return exit_status == 0 && !over_cap && !timed_out; }
};

// Runs a program to its end and returns what it wrote. A child that cannot be
// started is FILESYSTEM_ERROR; everything after the start is in the output.
using CommandRunner = std::function<Result<CommandOutput>(const CommandRequest&)>;

// The real runner: a child through the spawn helper, standard input and
// standard error on /dev/null, always reaped before returning.
Result<CommandOutput> run_child_command(const CommandRequest& request);

// The value of HOME when it is set and not empty, read on every call.
std::optional<std::filesystem::path> home_from_environment();

struct EmulatorTools {
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::filesystem::path hdiutil = "/usr/bin/hdiutil";
  std::filesystem::path arch = "/usr/bin/arch";
};

// The reviewed package list compiled into the program (JSON text).
std::string_view builtin_reviewed_packages();

// The wait between two attempts of a package download; it ends early with the
// stop error when the control changes.
using RetrySleeper = std::function<Result<void>(std::chrono::nanoseconds, ControlReceiver&)>;

// How reviewed packages are fetched. Production keeps the defaults; tests
// trust the CA of their own server, shorten the delays and see the waits.
// The free-space probe is also the one a package's extraction asks before
// every chunk it writes, so tests can step in at a chosen point of it.
struct PackageFetchOptions {
  http::ClientOptions client;
  RetryPolicy retries;
  RetrySleeper sleep = wait_for_retry;
  std::shared_ptr<const DiskSpace> disk = std::make_shared<SystemDiskSpace>();
};

struct EmulatorOptions {
  CommandRunner run_command = run_child_command;
  EmulatorTools tools;
  std::function<std::optional<std::filesystem::path>()> home = home_from_environment;
  // The text every package lookup parses; a test's own list must outlive
  // the options that point to it.
  std::string_view reviewed_packages = builtin_reviewed_packages();
  PackageFetchOptions package_fetch;
};

}  // namespace launcher
