// The launcher's runtime: threads, not an async library. Downloads, SQLite,
// files and processes block anyway, and the work is a handful of long-lived
// tasks, so each task owns a thread and these primitives connect them.
//
//   Watch<T>          latest value + version; sender-gone; wake hooks
//                     (runtime_watch.hpp)
//   Broadcast<T>      bounded ring; a slow receiver learns how many events it
//                     lost; sending never blocks (runtime_broadcast.hpp)
//   BoundedQueue<T>   many senders, one receiver, blocking send when full;
//   OneShot<T>        one value, a dropped sender is seen as closed
//                     (runtime_queue.hpp)
//   WorkerSet<R>      threads keyed by id posting their ends (runtime_workers.hpp)
//   Select            first of several switchable sources (runtime_select.hpp)
//   run_blocking      exceptions to the caller's error (runtime_blocking.hpp)
//   OperationGate,    writer-preferring gate counting running operations;
//   ExclusiveLock,    one holder, waits that a stop ends;
//   TryLock           a lock that is never waited for (runtime_gate.hpp)
//   TaskPool          short tasks on at most N threads, in order of arrival
//                     (runtime_pool.hpp)
//   JobThread         one job at a time on a thread of its own, one behind
//                     its owner; its waits last one job (runtime_job_thread.hpp)
//
// Rules shared by all of them:
// - Every blocking call takes a std::stop_token (default: never stops) and,
//   where a time limit makes sense, an optional steady_clock deadline; it
//   returns WaitError::stopped promptly once a stop is requested while it
//   blocks. Nothing sleeps in a loop: waits are on condition variables.
// - Results are WaitResult<T> = tl::expected<T, WaitError>; each call lists the
//   errors it can return (see runtime_wait.hpp).
// - A moved-from handle may only be destroyed or assigned to.
// - Every source a Select can wait on implements Selectable and wakes attached
//   Wakers on each change of its state.
//
// A manager loop reads:
//
//   for (;;) {
//     schedule();
//     if (stopping && workers.empty()) return answer_shutdown();
//     Select select;
//     std::size_t command = select.add(commands, !stopping);
//     std::size_t ended = select.add(workers, !workers.empty());
//     auto which = select.wait(stop, next_retry);
//     if (!which) { ...timed out or stopped... }
//     else if (*which == command) handle(commands.try_recv());
//     else if (*which == ended) handle(workers.try_next());
//   }
#pragma once

#include "support/runtime_blocking.hpp"
#include "support/runtime_broadcast.hpp"
#include "support/runtime_gate.hpp"
#include "support/runtime_queue.hpp"
#include "support/runtime_select.hpp"
#include "support/runtime_wait.hpp"
#include "support/runtime_watch.hpp"
#include "support/runtime_workers.hpp"
