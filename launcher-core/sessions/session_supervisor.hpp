// The session supervisor: the launcher's own executable started with one
// option and the data directory, serving exactly one session. It takes the
// session's locks, starts the emulator as its own child with the output
// captured, stops it when the launcher asks or is gone, and records the end
// of the session in the library database. Because it outlives the launcher,
// an emulator is never left without an owner.
//
// Everything runs on the calling thread except the two log captures and the
// emulator's wait thread: the session waits with poll on its standard input
// and on the emulator's end.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/host_target.hpp"
#include "sessions/running_applications.hpp"
#include "sessions/session_timings.hpp"
#include "support/error.hpp"

namespace launcher {

inline constexpr std::string_view kSupervisorOption = "--launcher-session-supervisor";

LauncherError session_owner_lost();  // SESSION_OWNER_LOST

// What differs between the product and a test of the supervisor.
struct SupervisorSettings {
  HostTarget host = build_host_target();
  SessionTimings timings;
  // Asked how to end the emulator; must outlive the session.
  RunningApplications* applications = nullptr;
};

// One session over `input` and `output` (the process's standard input and
// output in production). Success also when the launcher gave up before the
// emulator started or was lost while it ran; an error is what the caller
// reports as the conversation's last message. On return every lock is
// released and an emulator whose end was not seen has been killed.
namespace supervisor {
Result<void> run(const std::filesystem::path& data_root, const SupervisorSettings& settings, int input = 0,
                 int output = 1);
}  // namespace supervisor

// The whole supervisor for a command line whose second argument is the
// option: checks the argument count, runs the session and answers a failure
// with an Error message. Returns the exit code, 0 or 1.
int supervisor_main(int argc, const char* const* argv, const SupervisorSettings& settings, int input = 0,
                    int output = 1);

// The first call of the program's entry point. Returns at once unless the
// first argument after the program's name is the option, byte for byte;
// otherwise runs one session and ends the process with its exit code.
void run_session_supervisor_if_requested(int argc, const char* const* argv,
                                         const SupervisorSettings& settings);

}  // namespace launcher
