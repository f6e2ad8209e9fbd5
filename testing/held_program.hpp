// A program run under this process's trace and held still at the first of
// its system calls where the files show a given state, so that a test can do
// something at exactly that moment (rename what the program works on, change
// what it read) and then let it go on, with no timing involved.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace launcher::testing {

struct HeldRun {
  // Whether the state was reached, so `act` ran while the program stood still.
  bool held = false;
  // -1 when it ended by a signal.
  int exit_code = -1;
  // A program's standard error.
  std::string error_output;
};

// Runs `program` with `args` (its environment this process's, with
// LeakSanitizer's exit check off, as that check cannot run while traced),
// from its first instruction on. At each of its system-call stops (entry and
// exit) `reached` is asked, with the program's id, whether the state waited
// for is there; the first time it is, `act` runs and the program goes on,
// traced no more, to its end, which is waited for.
HeldRun run_held(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::function<bool(pid_t)>& reached, const std::function<void()>& act);

// As above for `work`, run in a child of this process forked for it, which
// ends with status 0 when `work` returned true (4 otherwise).
HeldRun run_held(const std::function<bool()>& work, const std::function<bool(pid_t)>& reached,
                 const std::function<void()>& act);

// Whether the program `pid`, at a system-call stop of run_held, stands at the
// entry of the system call numbered `call` (a SYS_ constant).
bool at_entry_of(pid_t pid, long call);

}  // namespace launcher::testing
