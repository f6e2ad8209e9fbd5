/*
 * Stops an emulator process in stages. A process that has already ended just has its status
 * returned. Otherwise it is asked to quit, through its desktop application or with SIGTERM, then
 * waited on until the exit deadline and killed if it still runs. A Wii game gets a second request
 * partway through. A kill carries SESSION_CLOSE_FAILED when the first request failed and
 * SESSION_FORCED when the deadline passed.
 */
#include "sessions/stop_emulator.hpp"

#include <signal.h>

namespace launcher {
namespace {

bool is_wii_game(const Session& session) {
  return session.profile_id == "wii" && session.purpose == session_purpose::game;
}

// The wait after start_kill reaps the process. A failing kill or wait returns that I/O error
// instead of the outcome.
IoResult<StopOutcome> kill_with(OwnedProcess& process, LauncherError error) {
  TRY(process.start_kill());
  const WaitStatus status = TRY(process.wait());
  return StopOutcome{status, std::move(error)};
}

StopOutcome ended(WaitStatus status) {
  return StopOutcome{status, std::nullopt};
}

}  // namespace

LauncherError session_close_failed() {
  return LauncherError::make(
      "SESSION_CLOSE_FAILED",
      "O pedido de saída normal falhou. O processo foi encerrado à força; alterações ainda "
      "não gravadas pelo emulador podem ter sido perdidas.");
}

LauncherError session_forced() {
  return LauncherError::make(
      "SESSION_FORCED",
      "O emulador não respondeu em 10 segundos e foi encerrado à força. Alterações ainda "
      "não gravadas podem ter sido perdidas.");
}

IoResult<void> request_process_exit(RunningApplications& applications, OwnedProcess& process) {
  if (auto application = applications.find(process.pid())) {
    if (!application->terminate())
      return tl::make_unexpected(IoError::other("Application refused the termination request"));
    return {};
  }
  return process.signal(SIGTERM);
}

IoResult<StopOutcome> stop_owned_child(OwnedProcess& process, const Session& session,
                                       RunningApplications& applications, const SessionTimings& timings) {
  if (auto status = TRY(process.try_wait())) return ended(*status);

  // Why the request failed does not matter: the emulator cannot be asked.
  if (!request_process_exit(applications, process)) return kill_with(process, session_close_failed());
  // The deadline is taken right after the first request, so the Wii wait uses up the same budget.
  // With the defaults, the second request goes out at 5 s and the kill follows at 10 s.
  const rt::Deadline deadline = rt::deadline_after(timings.exit_deadline);

  if (is_wii_game(session)) {
    if (auto status = TRY(process.wait_until(rt::deadline_after(timings.wii_second_request))))
      return ended(*status);
    // Catches an exit that lands just after the timed wait gave up, so no second request goes to a
    // process that has already ended.
    if (auto status = TRY(process.try_wait())) return ended(*status);
    TRY(request_process_exit(applications, process));
  }

  if (auto status = TRY(process.wait_until(deadline))) return ended(*status);
  // Reached only when the process still runs at the deadline.
  return kill_with(process, session_forced());
}

}  // namespace launcher
