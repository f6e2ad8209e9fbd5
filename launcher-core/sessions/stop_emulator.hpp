// Ending an emulator that still runs: first a polite request to quit, as if
// the user had quit it, so it can write what it has not saved yet; a kill
// when it has not ended by the deadline, or at once when it cannot be asked.
#pragma once

#include <optional>

#include "sessions/owned_process.hpp"
#include "sessions/running_applications.hpp"
#include "sessions/session.hpp"
#include "sessions/session_timings.hpp"
#include "support/error.hpp"

namespace launcher {

LauncherError session_close_failed();  // SESSION_CLOSE_FAILED
LauncherError session_forced();        // SESSION_FORCED

// The emulator has ended and been reaped; `error` is set exactly when it had
// to be killed.
struct StopOutcome {
  WaitStatus status = 0;
  std::optional<LauncherError> error;
};

// An application the desktop knows is asked to terminate (its refusal is an
// I/O error); any other process gets SIGTERM, sent through the process's own
// handle so a process id that was reaped meanwhile is never signalled. Only
// asks; does not wait.
IoResult<void> request_process_exit(RunningApplications& applications, OwnedProcess& process);

// Reads only the session's `profileId` and `purpose`: a Wii game gets a
// second request `wii_second_request` after the first, if it still runs.
// A process that had already ended gets no request. Every failure of the
// process handle, and a failed second request, is returned as the I/O error
// it was; the emulator is not killed here then.
IoResult<StopOutcome> stop_owned_child(OwnedProcess& process, const Session& session,
                                       RunningApplications& applications, const SessionTimings& timings);

}  // namespace launcher
