// The manager task's side: the loop, scheduling, worker ends, the command
// handlers and the job worker.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "downloads/download.hpp"
#include "downloads/download_manager.hpp"
#include "downloads/transfer_progress.hpp"
#include "install/install_job.hpp"
#include "install/reconcile.hpp"
#include "store/download_store.hpp"

namespace launcher {

// Runs the download manager: one loop that starts workers for queued jobs up to the stored
// concurrency, routes user commands, and settles each worker's end into a stored job status. A
// worker downloads each artifact of its job, retrying over mirror URLs, then marks the job
// verifying and runs the installation on a blocking thread. The loop steers a worker through a
// watch channel holding run, pause or cancel; when the worker ends, complete_download combines
// that last value with the worker's result to choose the final status. Pause and cancel replies
// for a running job wait until that settling, and shutdown pauses every worker and answers once
// none remain.
LauncherError download_worker_failed() {
  return {"DOWNLOAD_WORKER_FAILED",
          "A transferência foi interrompida por uma falha interna. Você pode tentar novamente."};
}
LauncherError install_worker_failed() {
  return {
      "INSTALL_WORKER_FAILED",
      "A instalação foi interrompida por uma falha interna. Reabra o aplicativo para recuperar a operação."};
}
LauncherError already_installed() {
  return {"ALREADY_INSTALLED", "A instalação já foi concluída. Use a ação de desinstalar."};
}
LauncherError installation_not_committed() {
  return {"INSTALLATION_NOT_COMMITTED", "A instalação terminou sem registrar seus arquivos."};
}
LauncherError cancel_of_installed() {
  return {"INVALID_DOWNLOAD_TRANSITION", "O jogo já está instalado. Use a ação de desinstalar."};
}

namespace {

// Sent once per manifest artifact, in a Restarted event, when refresh_work replaces a job with a
// new id.
constexpr std::string_view kRestartReason = "O manifesto mudou. O download foi reiniciado com a nova versão.";

// Opens its own store connection on each call, so every read sees what earlier calls already
// wrote.
Result<DownloadJob> read_job(const CatalogStore& store, std::string_view job_id) {
  auto connection = TRY(store.connect());
  return get_job(connection, job_id);
}

}  // namespace

// Rereads the job rather than taking one from the caller, so the event carries the status just
// written.
Result<void> emit_state(const CatalogStore& store, std::string_view job_id, DownloadEvents& events) {
  DownloadJob job = TRY(read_job(store, job_id));
  events.send(DownloadEvent{DownloadEvent::StateChanged{std::move(job)}});
  return {};
}

// ---- settling ---------------------------------------------------------------

Result<std::optional<LauncherError>> complete_download(const CatalogStore& store,
                                                       const std::filesystem::path& data_dir,
                                                       std::string_view job_id, DownloadControl control,
                                                       const Result<void>& worker_result) {
  using Report = std::optional<LauncherError>;
  // The outer Result fails only when the store fails, and worker_ended then ends the loop; the
  // optional is the error to report to waiters and as a ManagerError event, and empty means
  // nothing to report.
  const DownloadJob job = TRY(read_job(store, job_id));
  // A ready job was committed by the installer, so its status stays; a worker error is still
  // reported, and a cancel that came too late is answered with already_installed.
  if (job.status == DownloadStatus::ready) {
    if (!worker_result) return Report(worker_result.error());
    if (control == DownloadControl::cancel) return Report(already_installed());
    return Report();
  }
  auto store_error = [&](const LauncherError& error) -> Result<Report> {
    TRY(store.set_download_status(job_id, DownloadStatus::error, error));
    return Report();
  };
  // This code is stored as error whatever the control was, so even a cancel skips remove_partial
  // here.
  if (!worker_result && worker_result.error().code == "INSTALL_COMMIT_PENDING") {
    TRY(store.set_download_status(job_id, DownloadStatus::error, worker_result.error()));
    return Report(worker_result.error());
  }
  switch (control) {
    case DownloadControl::run:
      // Under run a success should already have left the job ready (checked above), so reaching
      // this line returns an outer error and worker_ended's TRY ends the loop.
      if (worker_result) return fail(installation_not_committed());
      // Stores the error without reporting it, so waiters get success and no ManagerError event is
      // sent.
      return store_error(worker_result.error());
    case DownloadControl::pause:
      // Success or DOWNLOAD_PAUSED both mean the worker stopped for the pause; any other error
      // outranks the pause and is stored and reported.
      if (worker_result || worker_result.error().code == "DOWNLOAD_PAUSED") {
        TRY(store.set_download_status(job_id, DownloadStatus::paused, std::nullopt));
        return Report();
      }
      TRY(store.set_download_status(job_id, DownloadStatus::error, worker_result.error()));
      return Report(worker_result.error());
    case DownloadControl::cancel: {
      // Partial files go first; if removing them fails the job ends in error, not canceled.
      auto removed = remove_partial(store, data_dir, job_id);
      if (!removed) {
        TRY(store.set_download_status(job_id, DownloadStatus::error, removed.error()));
        return Report(removed.error());
      }
      TRY(store.set_download_status(job_id, DownloadStatus::canceled, std::nullopt));
      return Report();
    }
  }
  // Reached only if the control holds a value outside the three handled cases.
  return Report();
}

Result<void> idle_control(const CatalogStore& store, const std::filesystem::path& data_dir,
                          std::string_view job_id, DownloadControl control) {
  // Handles a control for a job that has no worker, so no settling will follow.
  const DownloadJob job = TRY(read_job(store, job_id));
  const DownloadStatus target =
      control == DownloadControl::cancel ? DownloadStatus::canceled : DownloadStatus::paused;
  // Repeating a control is a no-op; pausing an already paused job writes nothing.
  if (job.status == target) return {};
  if (control == DownloadControl::cancel) {
    if (job.status == DownloadStatus::ready) return fail(cancel_of_installed());
    // A cancel discards any promoted installation before the partial files; the first failure
    // returns and leaves the status unchanged.
    TRY(discard_promoted_installation(store, data_dir, job_id));
    TRY(remove_partial(store, data_dir, job_id));
  }
  return store.set_download_status(job_id, target, std::nullopt);
}

Result<DownloadJob> refresh_work(const CatalogStore& store, const std::filesystem::path& data_dir,
                                 std::string_view job_id, const InstallManifest& manifest,
                                 DownloadEvents& events) {
  // The same id back means the job was updated in place, so only its new state is announced.
  const DownloadJob job = TRY(store.replace_download(job_id, manifest));
  if (job.id == job_id) {
    TRY(emit_state(store, job.id, events));
    return job;
  }
  // A new id means a fresh job took over; the old job's files are cleaned, with the second step
  // run only if the first succeeded.
  auto cleaned = discard_promoted_installation(store, data_dir, job_id);
  if (cleaned) cleaned = remove_partial(store, data_dir, job_id);
  if (!cleaned) {
    // A cleanup failure is stored on the new job, not on the old one being cleaned.
    TRY(store.set_download_status(job.id, DownloadStatus::error, cleaned.error()));
    TRY(emit_state(store, job.id, events));
    return fail(cleaned.error());
  }
  // Announces the old job, one Restarted event per artifact, then the new job, in that order.
  TRY(emit_state(store, job_id, events));
  for (const InstallArtifact& artifact : manifest.artifacts) {
    events.send(DownloadEvent{DownloadEvent::Restarted{job.id, artifact.id, std::string(kRestartReason)}});
  }
  TRY(emit_state(store, job.id, events));
  return job;
}

// ---- the job worker -----------------------------------------------------------

Result<void> download_artifact_with(const ManagerContext& context, std::string_view job_id,
                                    std::string_view artifact_id, ControlReceiver& control, Retries retries) {
  // Mirrors are looked up only after the first failed attempt, and then kept for the rest of this
  // artifact.
  std::optional<std::vector<std::string>> mirrors;
  std::size_t retry_count = 0;
  std::optional<std::string> override_url;
  for (;;) {
    std::optional<std::string_view> url;
    if (override_url) url = *override_url;
    AttemptResult attempt =
        attempt_download(context.store, context.events, context.data_dir, job_id, artifact_id, control,
                         *context.settings.disk, url, context.settings.transfer);
    if (attempt) return {};
    // The retry policy decides whether this error may be retried; if not, its failure ends the
    // artifact and the job.
    const std::chrono::nanoseconds delay = TRY(retries.delay_after(attempt.error()));
    ++retry_count;
    if (!mirrors) {
      const InstallManifest manifest = TRY(context.store.job_manifest(job_id));
      auto found = std::find_if(manifest.artifacts.begin(), manifest.artifacts.end(),
                                [&](const InstallArtifact& artifact) { return artifact.id == artifact_id; });
      if (found == manifest.artifacts.end()) return fail(protocol_error());
      mirrors =
          archive_mirror_urls(context.settings.mirrors, found->url, http::Interrupt::on_change(control));
      // The reset makes the first retry use mirror 0: after the first failure retry_count becomes
      // 1, then 0 here, then mirrors[0]; with three mirrors later retries go 1, 2, 0.
      retry_count = 0;
    }
    // Progress drops to zero before the wait, as the next attempt starts over.
    TRY(emit_progress(context.store, job_id, context.events, 0));
    TRY(wait_for_retry(delay, control));
    override_url.reset();
    // With no mirrors the override stays empty and attempt_download is given no URL.
    if (!mirrors->empty()) override_url = (*mirrors)[retry_count % mirrors->size()];
  }
}

Result<void> run_job(const ManagerContext& context, std::string_view job_id, ControlReceiver control) {
  const InstallManifest manifest = TRY(context.store.job_manifest(job_id));
  for (const InstallArtifact& artifact : manifest.artifacts) {
    // Each artifact gets its own copy of the receiver, so a change seen while downloading one
    // artifact is still seen by the next copy and by the checks below.
    ControlReceiver artifact_control = control;
    TRY(download_artifact_with(context, job_id, artifact.id, artifact_control,
                               Retries(context.retry_policy)));
  }
  // A manager that failed let this worker go: no installation starts after it.
  if (control.is_closed()) return fail(stopped(control.get()));
  // Verifying is set only after every artifact downloaded, since any failure above already
  // returned.
  TRY(context.store.set_download_status(job_id, DownloadStatus::verifying, std::nullopt));
  TRY(emit_state(context.store, job_id, context.events));
  ControlReceiver install_control = control;
  // The installation runs off the manager task; if the blocking task itself fails, the result is
  // install_worker_failed.
  auto installed = rt::run_blocking(
      [&] {
        InstallSeams seams;
        seams.checkpoint = context.settings.install_checkpoint;
        return install_job_with_events(context.store, context.data_dir, job_id, install_control,
                                       &context.events, seams);
      },
      install_worker_failed());
  if (!installed) return fail(installed.error());
  return {};
}

// ---- the manager loop -----------------------------------------------------------

namespace {

// One entry per running job: the control sender that steers it, the replies waiting for its end,
// and its task id for abnormal ends.
struct Worker {
  ControlSender control;
  std::vector<Reply<void>> waiters;
  rt::TaskId task_id;
};

using WorkerResult = std::pair<std::string, Result<void>>;

class ManagerLoop {
 public:
  ManagerLoop(const ManagerContext& context, CommandReceiver commands)
      : context_(context), commands_(std::move(commands)) {}
  ManagerLoop(const ManagerLoop&) = delete;
  ManagerLoop& operator=(const ManagerLoop&) = delete;
  // Workers are left only when the loop failed: they end at their next look
  // at their control, whose sender goes with the table, and an installation
  // past its last look goes on by itself on its own copy of the context.
  // Nobody waits for either.
  ~ManagerLoop() { tasks_.detach_all(); }

  // Each turn starts as many queued jobs as fit, then waits for either a command or a worker end.
  Result<void> run() {
    for (;;) {
      // While stopping no new workers start, and the loop only drains the ones left.
      if (!stopping_) TRY(schedule());
      if (stopping_ && table_.empty()) {
        if (shutdown_reply_) {
          Result<void> answer = {};
          if (shutdown_error_) answer = fail(*shutdown_error_);
          shutdown_reply_->send(std::move(answer));
        }
        return {};
      }
      rt::Select select;
      // Commands stop being read while stopping, so only worker ends can wake the loop.
      const std::size_t command = select.add(commands_, !stopping_);
      const std::size_t ended = select.add(tasks_, !tasks_.empty());
      auto which = select.wait();
      // An empty wait means neither source can deliver, which ends the manager.
      if (!which) return fail(manager_stopped());
      if (*which == command) {
        auto received = commands_.try_recv();
        if (received) {
          TRY(handle(std::move(*received)));
        } else if (received.error() == rt::WaitError::closed) {
          begin_stopping(std::nullopt);
        }
      } else if (*which == ended) {
        auto end = tasks_.try_next();
        if (end) TRY(worker_ended(std::move(*end)));
      }
    }
  }

 private:
  // Walks jobs in stored order, so earlier queued jobs start first, until the table reaches the
  // stored concurrency.
  Result<void> schedule() {
    const std::uint8_t concurrency = TRY(context_.store.download_concurrency());
    const std::vector<DownloadJob> jobs = TRY(context_.store.download_jobs());
    for (const DownloadJob& job : jobs) {
      if (job.status != DownloadStatus::queued) continue;
      if (table_.size() >= concurrency) break;
      if (table_.count(job.id) != 0) continue;
      // The status is written before the spawn, so a job is never found queued while it has a
      // worker.
      TRY(context_.store.set_download_status(job.id, DownloadStatus::downloading, std::nullopt));
      TRY(emit_state(context_.store, job.id, context_.events));
      auto [sender, receiver] = rt::watch(DownloadControl::run);
      // The worker captures its own copy of the context, so it can outlive the loop.
      rt::TaskId id = tasks_.spawn([context = context_, job_id = job.id,
                                    control = std::move(receiver)](std::stop_token) mutable -> WorkerResult {
        Result<void> result = run_job(context, job_id, std::move(control));
        return WorkerResult{job_id, std::move(result)};
      });
      table_.emplace(job.id, Worker{std::move(sender), {}, id});
    }
    return {};
  }

  Result<void> worker_ended(rt::WorkerEnd<WorkerResult> end) {
    std::string job_id;
    Result<void> result = {};
    // An abnormal end carries no job id, so the job is found by its task id.
    if (end.abnormal()) {
      auto found = std::find_if(table_.begin(), table_.end(),
                                [&](const auto& entry) { return entry.second.task_id == end.id; });
      if (found == table_.end()) return fail(manager_stopped());
      job_id = found->first;
      result = fail(download_worker_failed());
    } else {
      job_id = std::move(end.result->first);
      result = std::move(end.result->second);
    }
    auto found = table_.find(job_id);
    if (found == table_.end()) return fail(manager_stopped());
    // The entry is removed before settling, freeing a concurrency slot for the next schedule pass.
    Worker worker = std::move(found->second);
    table_.erase(found);
    const DownloadControl control = worker.control.get();
    const std::optional<LauncherError> report =
        TRY(complete_download(context_.store, context_.data_dir, job_id, control, result));
    // A job paused only to make room for a prioritized one goes back to queued, but only if
    // settling left it paused.
    if (requeue_.erase(job_id) != 0) {
      const DownloadJob job = TRY(context_.store.download_job(job_id));
      if (job.status == DownloadStatus::paused) {
        TRY(context_.store.set_download_status(job_id, DownloadStatus::queued, std::nullopt));
      }
    }
    TRY(emit_state(context_.store, job_id, context_.events));
    if (report) context_.events.send(DownloadEvent{DownloadEvent::ManagerError{*report}});
    // During shutdown the first reported error becomes the shutdown reply's error.
    if (stopping_ && !shutdown_error_ && report) shutdown_error_ = *report;
    // Every waiter on this worker gets the same outcome.
    for (Reply<void>& waiter : worker.waiters) {
      Result<void> answer = {};
      if (report) answer = fail(*report);
      waiter.send(std::move(answer));
    }
    return {};
  }

  void begin_stopping(std::optional<Reply<void>> reply) {
    stopping_ = true;
    if (reply) shutdown_reply_ = std::move(reply);
    for (auto& [id, worker] : table_) {
      // Running workers are paused, but a cancel is kept so that job still removes its files.
      if (worker.control.get() != DownloadControl::cancel) worker.control.send(DownloadControl::pause);
    }
  }

  // A handler's own failure is its reply; only the manager's failures return.
  Result<void> handle(Command command) {
    return std::visit([this](auto& variant) { return on(variant); }, command.value);
  }

  // Announces the job's stored state after a command changed it.
  Result<void> emitted(std::string_view job_id) {
    return emit_state(context_.store, job_id, context_.events);
  }

  Result<void> on(Command::Enqueue& command) {
    command.reply.send(context_.store.enqueue(command.manifest));
    return {};
  }

  Result<void> on(Command::Refresh& command) {
    command.reply.send(rt::run_blocking(
        [&] {
          return refresh_work(context_.store, context_.data_dir, command.job_id, command.manifest,
                              context_.events);
        },
        manager_stopped()));
    return {};
  }

  // Any explicit control drops a pending requeue, so a user's pause or cancel is not undone by
  // worker_ended.
  Result<void> on(Command::Control& command) {
    requeue_.erase(command.job_id);
    auto found = table_.find(command.job_id);
    if (found != table_.end()) {
      Worker& worker = found->second;
      // A pause cannot replace a cancel already sent.
      if (worker.control.get() == DownloadControl::cancel && command.control == DownloadControl::pause) {
        command.reply.send(fail(cancel_in_progress()));
        return {};
      }
      worker.control.send(command.control);
      // The reply is held until worker_ended settles this worker.
      worker.waiters.push_back(std::move(command.reply));
      return {};
    }
    auto done = rt::run_blocking(
        [&] { return idle_control(context_.store, context_.data_dir, command.job_id, command.control); },
        manager_stopped());
    if (done) done = emitted(command.job_id);
    command.reply.send(std::move(done));
    return {};
  }

  Result<void> on(Command::Resume& command) {
    // Only the status is written here; the next schedule pass starts the job if a slot is free.
    auto done = context_.store.set_download_status(command.job_id, DownloadStatus::queued, std::nullopt);
    if (done) done = emitted(command.job_id);
    command.reply.send(std::move(done));
    return {};
  }

  Result<void> on(Command::SetConcurrency& command) {
    command.reply.send(context_.store.set_download_concurrency(command.value));
    return {};
  }

  Result<void> on(Command::Remove& command) {
    std::vector<std::string> ids = std::move(command.job_ids);
    // Sorting then unique drops duplicate ids; a single running id rejects the whole request and
    // nothing is removed.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::string& id : ids) {
      if (table_.count(id) != 0) {
        command.reply.send(fail(download_still_active()));
        return {};
      }
    }
    command.reply.send(context_.store.remove_finished_downloads(ids));
    return {};
  }

  Result<void> on(Command::Clear& command) {
    auto jobs = context_.store.download_jobs();
    if (!jobs) {
      command.reply.send(fail(jobs.error()));
      return {};
    }
    auto requested = [&](DownloadStatus status) {
      return std::find(command.statuses.begin(), command.statuses.end(), status) != command.statuses.end();
    };
    std::vector<std::string> ids;
    for (const DownloadJob& job : *jobs) {
      // Only ready and canceled jobs that were asked for and have no worker are removed.
      const bool finished = job.status == DownloadStatus::ready || job.status == DownloadStatus::canceled;
      if (finished && requested(job.status) && table_.count(job.id) == 0) ids.push_back(job.id);
    }
    command.reply.send(context_.store.remove_finished_downloads(ids));
    return {};
  }

  Result<void> on(Command::MoveTo& command) {
    auto done = context_.store.move_download(command.job_id, command.index);
    if (done) done = emitted(command.job_id);
    command.reply.send(std::move(done));
    return {};
  }

  Result<void> on(Command::Prioritize& command) {
    command.reply.send(prioritize(command.job_id));
    return {};
  }

  // Moves the job to the front and, if all slots are busy, pauses one running job to make room for
  // it.
  Result<void> prioritize(const std::string& job_id) {
    TRY(context_.store.move_download(job_id, 0));
    DownloadJob job = TRY(context_.store.download_job(job_id));
    // Paused and failed jobs go back to queued; other statuses keep theirs.
    if (job.status == DownloadStatus::paused || job.status == DownloadStatus::error) {
      TRY(context_.store.set_download_status(job_id, DownloadStatus::queued, std::nullopt));
    }
    TRY(emitted(job_id));
    job = TRY(context_.store.download_job(job_id));
    if (job.status != DownloadStatus::queued || table_.count(job_id) != 0) return {};
    const std::uint8_t concurrency = TRY(context_.store.download_concurrency());
    // A free slot means the next schedule pass starts this job without pausing anything.
    if (table_.size() < concurrency) return {};
    const std::vector<DownloadJob> jobs = TRY(context_.store.download_jobs());
    // Scans from the back for the last downloading job still under run and not already marked; for
    // example, with concurrency 2 and jobs [P, A, B] where A and B download, B is paused and
    // marked, and when it ends P starts first, being at index 0.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (it->status != DownloadStatus::downloading || requeue_.count(it->id) != 0) continue;
      auto found = table_.find(it->id);
      if (found == table_.end() || found->second.control.get() != DownloadControl::run) continue;
      found->second.control.send(DownloadControl::pause);
      requeue_.insert(it->id);
      break;
    }
    return {};
  }

  Result<void> on(Command::Shutdown& command) {
    begin_stopping(std::move(command.reply));
    return {};
  }

  // Held by reference, so the context must outlive the loop; workers take copies instead.
  const ManagerContext& context_;
  CommandReceiver commands_;
  // Declared before the table so that the table, whose control senders going
  // away stops every worker, is dropped first.
  rt::WorkerSet<WorkerResult> tasks_;
  std::unordered_map<std::string, Worker> table_;
  // Jobs paused by prioritize that worker_ended puts back in the queue.
  std::unordered_set<std::string> requeue_;
  bool stopping_ = false;
  // Set by a Shutdown command; answered once the table is empty.
  std::optional<Reply<void>> shutdown_reply_;
  std::optional<LauncherError> shutdown_error_;
};

}  // namespace

// Returns when shutdown finishes or on the manager's first failure; any workers still running are
// then detached by the destructor.
Result<void> run_manager(const ManagerContext& context, CommandReceiver commands) {
  ManagerLoop loop(context, std::move(commands));
  return loop.run();
}

}  // namespace launcher
