// The download manager: one task that owns the persisted queue while the
// application runs, applies every queue change in order, runs the job workers
// and broadcasts what happens to them.
//
// Defined over two files: download_manager.cpp holds the handle
// (DownloadManager: creation, start, the requests, shutdown) with
// manager_stopped and cancel_in_progress; download_scheduler.cpp holds the
// task (run_manager, run_job, download_artifact_with), how a worker's end
// settles its job (complete_download), emit_state, idle_control, refresh_work
// and the other errors declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "downloads/archive_mirrors.hpp"
#include "downloads/download_http.hpp"
#include "downloads/transfer_attempt.hpp"
#include "install/checkpoints.hpp"
#include "records/install_model.hpp"
#include "records/transfer_control.hpp"
#include "store/download_store.hpp"
#include "store/store.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace launcher {

LauncherError manager_stopped();             // DOWNLOAD_MANAGER_STOPPED
LauncherError cancel_in_progress();          // DOWNLOAD_CANCELED
LauncherError download_worker_failed();      // DOWNLOAD_WORKER_FAILED
LauncherError install_worker_failed();       // INSTALL_WORKER_FAILED
LauncherError already_installed();           // ALREADY_INSTALLED
LauncherError installation_not_committed();  // INSTALLATION_NOT_COMMITTED
LauncherError cancel_of_installed();         // INVALID_DOWNLOAD_TRANSITION, for a ready job

inline constexpr std::size_t kCommandCapacity = 64;

// What the workers need besides the queue: the free-space probe, the transfer's
// time-outs and CA, the file archive asked for mirrors. Production defaults;
// tests bring their own CA and archive, and may watch the installation's
// durable steps to stop the process at one of them.
struct WorkerSettings {
  TransferSettings transfer;
  ArchiveMirrorSettings mirrors = ArchiveMirrorSettings::internet_archive();
  std::shared_ptr<const DiskSpace> disk = std::make_shared<SystemDiskSpace>();
  CheckpointHook install_checkpoint;
};

template <class R>
using Reply = rt::OneShotSender<Result<R>>;

struct Command {
  struct Enqueue {
    InstallManifest manifest;
    Reply<DownloadJob> reply;
  };
  struct Refresh {
    std::string job_id;
    InstallManifest manifest;
    Reply<DownloadJob> reply;
  };
  struct Control {
    std::string job_id;
    DownloadControl control;
    Reply<void> reply;
  };
  struct Resume {
    std::string job_id;
    Reply<void> reply;
  };
  struct SetConcurrency {
    std::uint8_t value;
    Reply<void> reply;
  };
  struct Remove {
    std::vector<std::string> job_ids;
    Reply<std::size_t> reply;
  };
  struct Clear {
    std::vector<DownloadStatus> statuses;
    Reply<std::size_t> reply;
  };
  struct MoveTo {
    std::string job_id;
    std::size_t index;
    Reply<void> reply;
  };
  struct Prioritize {
    std::string job_id;
    Reply<void> reply;
  };
  struct Shutdown {
    Reply<void> reply;
  };
  std::variant<Enqueue, Refresh, Control, Resume, SetConcurrency, Remove, Clear, MoveTo, Prioritize, Shutdown>
      value;
};

using CommandSender = rt::QueueSender<Command>;
using CommandReceiver = rt::QueueReceiver<Command>;

// Everything the manager task is run with.
struct ManagerContext {
  CatalogStore store;
  std::filesystem::path data_dir;
  mutable DownloadEvents events;  // sending never blocks nor changes the context
  RetryPolicy retry_policy;
  WorkerSettings settings;
};

class DownloadManager {
 public:
  // The product's retry policy.
  static Result<std::shared_ptr<DownloadManager>> create(CatalogStore store, std::filesystem::path data_dir,
                                                         WorkerSettings settings = {});
  // Creates the data directory (FILESYSTEM_ERROR when it cannot be made).
  static Result<std::shared_ptr<DownloadManager>> with_retry_policy(CatalogStore store,
                                                                    std::filesystem::path data_dir,
                                                                    RetryPolicy policy,
                                                                    WorkerSettings settings = {});

  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  // Stops the task as shutdown would, answering nobody.
  ~DownloadManager();

  rt::BroadcastReceiver<DownloadEvent> subscribe() const { return context_.events.subscribe(); }

  // Reconciles the installations, pauses what a previous process left running,
  // then starts the manager task. Once only.
  Result<void> start();

  Result<DownloadJob> enqueue(const InstallManifest& manifest);
  Result<DownloadJob> refresh(std::string_view job_id, const InstallManifest& manifest);
  Result<void> pause(std::string_view job_id);
  Result<void> cancel(std::string_view job_id);
  Result<void> resume(std::string_view job_id);
  Result<void> set_concurrency(std::uint8_t value);
  Result<std::size_t> remove(std::vector<std::string> job_ids);
  Result<std::size_t> clear(std::vector<DownloadStatus> statuses);
  Result<void> move_to(std::string_view job_id, std::size_t index);
  Result<void> prioritize(std::string_view job_id);
  Result<void> shutdown();

 private:
  // The manager task: its thread and its result, empty while it runs or when
  // it ended abnormally.
  struct Task {
    struct End {
      std::mutex mutex;
      bool finished = false;
      std::optional<Result<void>> result;
    };
    std::thread thread;
    std::shared_ptr<End> end;

    bool finished() const;
    // Joins the thread; DOWNLOAD_MANAGER_STOPPED for an abnormal end.
    Result<void> join();
  };

  DownloadManager(ManagerContext context, rt::QueuePair<Command> channel);

  template <class R, class Build>
  Result<R> request(Build&& build);

  ManagerContext context_;
  std::optional<CommandSender> commands_;
  std::mutex receiver_mutex_;
  std::optional<CommandReceiver> receiver_;
  std::mutex task_mutex_;
  std::optional<Task> task_;
};

// The manager task's loop: schedules queued jobs, handles commands and worker
// ends until a shutdown (or every sender gone) and the last worker's end.
// When it fails it returns at once: pending replies and queued commands are
// dropped unanswered, and the workers still running are let go, each on its
// own copy of the context, without being waited for.
Result<void> run_manager(const ManagerContext& context, CommandReceiver commands);

// Downloads every artifact of the job and hands it to installation.
Result<void> run_job(const ManagerContext& context, std::string_view job_id, ControlReceiver control);

// One artifact with retries: the mirrors of the file archive are looked up on
// the first retry and taken in turn after it.
Result<void> download_artifact_with(const ManagerContext& context, std::string_view job_id,
                                    std::string_view artifact_id, ControlReceiver& control, Retries retries);

// Reads the job and broadcasts it as stateChanged.
Result<void> emit_state(const CatalogStore& store, std::string_view job_id, DownloadEvents& events);

// Settles a job whose worker ended: the error to report, if any, or the error
// that ends the manager.
Result<std::optional<LauncherError>> complete_download(const CatalogStore& store,
                                                       const std::filesystem::path& data_dir,
                                                       std::string_view job_id, DownloadControl control,
                                                       const Result<void>& worker_result);

// Pause or cancel of a job that has no worker.
Result<void> idle_control(const CatalogStore& store, const std::filesystem::path& data_dir,
                          std::string_view job_id, DownloadControl control);

// Replaces a paused or failed job's manifest; a changed manifest cancels the
// old job and restarts its artifacts under a new one.
Result<DownloadJob> refresh_work(const CatalogStore& store, const std::filesystem::path& data_dir,
                                 std::string_view job_id, const InstallManifest& manifest,
                                 DownloadEvents& events);

}  // namespace launcher
