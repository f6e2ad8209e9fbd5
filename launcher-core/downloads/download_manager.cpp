/*
 * Implements the caller's side of the download manager. Creation makes the data directory, the
 * event broadcast and a bounded command queue. start settles the disk and the stored jobs, then
 * moves the queue's receiver into a thread that runs run_manager. Each request packs one Command
 * with a one-shot reply, sends it and blocks until the loop answers, so the loop applies requests
 * in the order they were sent. task_mutex_ guards task_ and commands_, and the End record shared
 * with the thread holds whether the loop finished and what it returned.
 */
#include "downloads/download_manager.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "downloads/download.hpp"
#include "install/reconcile.hpp"
#include "store/download_store.hpp"

namespace launcher {

// Returned when no running task can take a request, when its reply never comes, and by start once
// the task has ended.
LauncherError manager_stopped() {
  return {"DOWNLOAD_MANAGER_STOPPED",
          "O gerenciador de downloads está encerrado. Reabra o aplicativo para continuar."};
}
// Built here but returned by the loop: a pause that arrives after a cancel of the same job gets
// it, as the promoting-rename test expects.
LauncherError cancel_in_progress() {
  return {"DOWNLOAD_CANCELED", "O cancelamento deste download já está em andamento."};
}

namespace {

// A wait that yields no value means nobody answered, so the caller gets DOWNLOAD_MANAGER_STOPPED
// instead of a result.
template <class R>
Result<R> stopped_unless(rt::WaitResult<Result<R>> reply) {
  if (!reply) return fail(manager_stopped());
  return std::move(*reply);
}

}  // namespace

// ---- the manager object -----------------------------------------------------

Result<std::shared_ptr<DownloadManager>> DownloadManager::create(CatalogStore store,
                                                                 std::filesystem::path data_dir,
                                                                 WorkerSettings settings) {
  // Tests call with_retry_policy directly to pass a faster policy.
  return with_retry_policy(std::move(store), std::move(data_dir), RetryPolicy{}, std::move(settings));
}

Result<std::shared_ptr<DownloadManager>> DownloadManager::with_retry_policy(CatalogStore store,
                                                                            std::filesystem::path data_dir,
                                                                            RetryPolicy policy,
                                                                            WorkerSettings settings) {
  std::error_code error;
  // The error_code overload turns a failure into FILESYSTEM_ERROR instead of an exception; a
  // directory that already exists is not an error.
  std::filesystem::create_directories(data_dir, error);
  if (error) return fail(errors::filesystem());
  // Made before any task exists, so subscribe works before start and a subscriber sees events from
  // the very first scheduling.
  DownloadEvents events = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  ManagerContext context{std::move(store), std::move(data_dir), std::move(events), policy,
                         std::move(settings)};
  // The constructor is private, so make_shared cannot reach it. The queue of kCommandCapacity
  // commands is split: the sender serves requests, and the receiver is parked until start.
  return std::shared_ptr<DownloadManager>(
      new DownloadManager(std::move(context), rt::bounded_queue<Command>(kCommandCapacity)));
}

DownloadManager::DownloadManager(ManagerContext context, rt::QueuePair<Command> channel)
    : context_(std::move(context)),
      commands_(std::move(channel.sender)),
      receiver_(std::move(channel.receiver)) {}

// With no sender left, the loop pauses its workers and ends, and join waits for it; its result has
// nobody to go to.
DownloadManager::~DownloadManager() {
  std::lock_guard lock(task_mutex_);
  // Every sender gone is a shutdown without a reply: the workers are paused
  // and the task ends once they have.
  commands_.reset();
  if (task_) (void)task_->join();
}

bool DownloadManager::Task::finished() const {
  std::lock_guard lock(end->mutex);
  return end->finished;
}

// A second call finds the thread already joined and returns the same stored result. An empty
// result means run_manager threw.
Result<void> DownloadManager::Task::join() {
  if (thread.joinable()) thread.join();
  std::lock_guard lock(end->mutex);
  if (!end->result) return fail(manager_stopped());
  return *end->result;
}

// A second start while the task runs does nothing; once the task has ended, start is refused.
Result<void> DownloadManager::start() {
  std::lock_guard lock(task_mutex_);
  if (task_) {
    if (task_->finished()) return fail(manager_stopped());
    return {};
  }
  // Reconciliation runs before recovery, so a folder left by a killed process is settled first:
  // the kill tests expect staged to come back paused, and promoted or committed to come back
  // ready.
  TRY(rt::run_blocking([&] { return reconcile_installations(context_.store, context_.data_dir); },
                       manager_stopped()));
  TRY(context_.store.recover_downloads());
  std::optional<CommandReceiver> receiver;
  {
    std::lock_guard receiver_lock(receiver_mutex_);
    // The receiver is taken only after both steps succeed, so a failed start leaves it for another
    // try. An empty receiver means an earlier task took it and shutdown has since removed that
    // task.
    receiver.swap(receiver_);
  }
  if (!receiver) return fail(manager_stopped());

  Task task;
  task.end = std::make_shared<Task::End>();
  // The thread gets its own copy of the context and shares only End with the handle.
  task.thread = std::thread([context = context_, commands = std::move(*receiver), end = task.end]() mutable {
    std::optional<Result<void>> result;
    try {
      // On a failure the loop is already gone when this returns: its waiters
      // and queued commands dropped, its workers let go without waiting.
      result.emplace(run_manager(context, std::move(commands)));
    } catch (...) {
      // An exception leaves the result empty, which join reports as DOWNLOAD_MANAGER_STOPPED.
      result.reset();
    }
    std::optional<LauncherError> failure;
    if (result && !*result) failure = result->error();
    {
      // Ended before anyone hears of it: whoever reacts to the event finds
      // every request refused at once.
      std::lock_guard end_lock(end->mutex);
      end->finished = true;
      end->result = std::move(result);
    }
    if (failure) context.events.send(DownloadEvent{DownloadEvent::ManagerError{std::move(*failure)}});
  });
  task_ = std::move(task);
  return {};
}

// build runs before the send, so the caller's arguments it captures by reference are copied into
// the command while they are still alive. The early check is only a quick refusal; a closed queue
// is caught by the send.
template <class R, class Build>
Result<R> DownloadManager::request(Build&& build) {
  {
    std::lock_guard lock(task_mutex_);
    if (!task_ || task_->finished() || !commands_) return fail(manager_stopped());
  }
  auto [reply, answer] = rt::oneshot<Result<R>>();
  Command command{build(std::move(reply))};
  // commands_ is only reset under the task lock by shutdown and destruction,
  // which also wait for the task; a send racing with them sees closed.
  CommandSender sender = *commands_;
  if (!sender.send(std::move(command))) return fail(manager_stopped());
  // Blocks until the loop answers; a pause or cancel of a running job is answered only after its
  // worker ends.
  return stopped_unless<R>(answer.recv());
}

Result<DownloadJob> DownloadManager::enqueue(const InstallManifest& manifest) {
  return request<DownloadJob>([&](Reply<DownloadJob> reply) {
    return Command::Enqueue{manifest, std::move(reply)};
  });
}

Result<DownloadJob> DownloadManager::refresh(std::string_view job_id, const InstallManifest& manifest) {
  return request<DownloadJob>([&](Reply<DownloadJob> reply) {
    return Command::Refresh{std::string(job_id), manifest, std::move(reply)};
  });
}

Result<void> DownloadManager::pause(std::string_view job_id) {
  return request<void>([&](Reply<void> reply) {
    return Command::Control{std::string(job_id), DownloadControl::pause, std::move(reply)};
  });
}

Result<void> DownloadManager::cancel(std::string_view job_id) {
  return request<void>([&](Reply<void> reply) {
    return Command::Control{std::string(job_id), DownloadControl::cancel, std::move(reply)};
  });
}

Result<void> DownloadManager::resume(std::string_view job_id) {
  return request<void>([&](Reply<void> reply) {
    return Command::Resume{std::string(job_id), std::move(reply)};
  });
}

// Only the loop checks the value: the tests see 3 accepted and 9 refused with INVALID_CONCURRENCY.
Result<void> DownloadManager::set_concurrency(std::uint8_t value) {
  return request<void>([&](Reply<void> reply) { return Command::SetConcurrency{value, std::move(reply)}; });
}

// Answers with the number removed: the same id given twice counts once. A running job makes the
// loop refuse with DOWNLOAD_STILL_ACTIVE.
Result<std::size_t> DownloadManager::remove(std::vector<std::string> job_ids) {
  return request<std::size_t>([&](Reply<std::size_t> reply) {
    return Command::Remove{std::move(job_ids), std::move(reply)};
  });
}

Result<std::size_t> DownloadManager::clear(std::vector<DownloadStatus> statuses) {
  return request<std::size_t>([&](Reply<std::size_t> reply) {
    return Command::Clear{std::move(statuses), std::move(reply)};
  });
}

Result<void> DownloadManager::move_to(std::string_view job_id, std::size_t index) {
  return request<void>([&](Reply<void> reply) {
    return Command::MoveTo{std::string(job_id), index, std::move(reply)};
  });
}

Result<void> DownloadManager::prioritize(std::string_view job_id) {
  return request<void>([&](Reply<void> reply) {
    return Command::Prioritize{std::string(job_id), std::move(reply)};
  });
}

// The task is taken out first, so a second shutdown returns success at once and a later start
// finds nothing to run.
Result<void> DownloadManager::shutdown() {
  std::lock_guard lock(task_mutex_);
  std::optional<Task> task;
  task.swap(task_);
  if (!task) return {};
  // After a failed run, this returns the loop's own error, the same one its managerError event
  // carried.
  if (task->finished()) return task->join();
  auto [reply, answer] = rt::oneshot<Result<void>>();
  if (!commands_ || !commands_->send(Command{Command::Shutdown{std::move(reply)}})) {
    (void)task->join();
    return fail(manager_stopped());
  }
  auto answered = answer.recv();
  if (!answered) {
    // The task ended without answering; its thread still has to be joined.
    (void)task->join();
    return fail(manager_stopped());
  }
  // A task that answered but then ended abnormally reports DOWNLOAD_MANAGER_STOPPED instead of its
  // answer.
  TRY(task->join());
  return std::move(*answered);
}

}  // namespace launcher
