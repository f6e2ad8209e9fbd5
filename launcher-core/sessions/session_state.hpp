// The state behind every SessionManager handle, shared by the launch, the
// stop requests and the monitors. Only the session manager's own sources
// include it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "emulators/emulator_manager.hpp"
#include "sessions/session.hpp"
#include "sessions/session_manager.hpp"
#include "sessions/session_threads.hpp"
#include "sessions/supervisor_process.hpp"
#include "support/file_lock.hpp"
#include "support/poll_signal.hpp"
#include "support/runtime_gate.hpp"
#include "support/runtime_queue.hpp"

namespace launcher {

// Carries the outcome of one stop request back to its requester.
using StopReply = rt::OneShotSender<Result<void>>;

// The launcher's half of a session's stop channel: at most one reply
// channel, and an eventfd that lets the monitor's poll hear it. The value is
// declared last so that it is settled before the wake-up is raised, also
// when the sender is simply dropped.
struct StopSender {
  PollSignalSender wake;
  rt::OneShotSender<StopReply> value;
};

struct StopReceiver {
  PollSignalReceiver wake;
  rt::OneShotReceiver<StopReply> value;
};

struct ActiveSession {
  // As the launch returned it; never updated while the session runs.
  Session session;
  // Present until a stop request takes it.
  std::optional<StopSender> stop;
};

struct SessionState {
  SessionState(EmulatorManager emulators, FileLock lock, std::filesystem::path supervisor,
               SessionManagerOptions options)
      : emulators(std::move(emulators)),
        events(rt::broadcast<SessionEvent>(kSessionEventCapacity)),
        lock(std::move(lock)),
        supervisor(std::move(supervisor)),
        options(std::move(options)) {}

  EmulatorManager emulators;
  // Held by a launch from its first step to its last; by the others only
  // for a look or a change.
  rt::ExclusiveLock sessions_lock;
  std::map<std::string, ActiveSession> sessions;
  rt::BroadcastSender<SessionEvent> events;
  FileLock lock;
  std::filesystem::path supervisor;
  SessionManagerOptions options;
  // Declared last, so every thread is joined (or, for the one running the
  // destruction, let go) before the rest goes.
  SessionThreads threads;
};

// The monitor of one registered session, run on a thread of its own.
void watch_session(std::shared_ptr<SessionState> state, Supervisor supervisor, Session session,
                   StopReceiver stop);

}  // namespace launcher
