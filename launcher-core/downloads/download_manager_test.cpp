// The manager end to end: a real library database, the loopback artifact
// host, the real transfer and the real installer.
#include "downloads/download_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/layout.hpp"
#include "testing/archive_builders.hpp"
#include "testing/dev_catalog.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_metadata_service.hpp"
#include "testing/held_disk_space.hpp"
#include "testing/http_server.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstallBed;

// There is no jitter and the delays are only 5 to 20 ms, so retries finish quickly and in a fixed
// order. With at most five attempts, the failing-artifact test counts exactly five requests and
// four waits.
RetryPolicy quick_retries() {
  RetryPolicy policy;
  policy.base_delay = 5ms;
  policy.longest_delay = 20ms;
  policy.budget = 10s;
  policy.jitter = 0ms;
  policy.max_attempts = 5;
  return policy;
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  // Connect and read time-outs of 5 s each keep a hung loopback transfer from outlasting the 30 s
  // event waits.
  DownloadManagerTest() {
    settings_.transfer.connect_timeout = settings_.transfer.read_timeout = 5s;
    // No artifact of these tests lives on the file archive.
    settings_.mirrors.domain = "archive.invalid";
    settings_.mirrors.metadata_base = "https://archive.invalid";
    settings_.mirrors.server_suffix = ".archive.invalid";
  }
  // Any stalled transfer is released first, so no worker is left waiting on the host while the
  // manager ends. The shutdown result is ignored because a test may already have stopped the
  // manager or made it fail.
  ~DownloadManagerTest() override {
    server_.release();
    if (manager_) (void)manager_->shutdown();
  }

  // Subscribes before start, so no event from the loop's first scheduling is lost.
  void start(RetryPolicy policy = quick_retries()) {
    auto made = DownloadManager::with_retry_policy(bed_.store(), bed_.data_dir(), policy, settings_);
    ASSERT_TRUE(made) << made.error();
    manager_ = *made;
    events_.emplace(manager_->subscribe());
    auto started = manager_->start();
    ASSERT_TRUE(started) << started.error();
  }

  // A raw game of one artifact served at /{name}.
  InstallManifest served_game(int game, const std::string& name, const std::string& bytes,
                              const std::function<void(testing::Artifact&)>& change = {}) {
    return served_game(bed_, game, name, bytes, change);
  }
  // The bed builds the manifest, and its URL is then pointed at the loopback server. change lets a
  // test set a stall or other behaviour before the artifact is put on the host.
  InstallManifest served_game(const InstallBed& bed, int game, const std::string& name,
                              const std::string& bytes,
                              const std::function<void(testing::Artifact&)>& change = {}) {
    InstallManifest manifest =
        bed.manifest(InstallBed::game(game), {{name, ArtifactFormat::raw, bytes}}, name);
    manifest.artifacts[0].url = server_.url("/" + name);
    testing::Artifact served;
    served.blob = testing::Blob::bytes(bytes);
    // A resumed request echoes this etag as If-Range, as the killed-process test checks.
    served.etag = "\"v1\"";
    if (change) change(served);
    host_.put("/" + name, served);
    return manifest;
  }

  // Statuses of `job`'s stateChanged events, repeats folded, until `last`.
  std::vector<DownloadStatus> states_until(const std::string& job, DownloadStatus last) {
    // Each wait has its own 30 s deadline. Lagged items are skipped, so a lost event can hide a
    // status. A managerError fails the test, but the loop keeps reading.
    std::vector<DownloadStatus> seen;
    for (;;) {
      auto item = events_->recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
      if (!item) {
        ADD_FAILURE() << "no event";
        return seen;
      }
      if (item->lagged()) continue;
      const DownloadEvent& event = item->value();
      if (const auto* error = std::get_if<DownloadEvent::ManagerError>(&event.value)) {
        ADD_FAILURE() << error->error;
        continue;
      }
      const auto* changed = std::get_if<DownloadEvent::StateChanged>(&event.value);
      if (!changed || changed->job.id != job) continue;
      // Folding drops a repeated status, so a job that reports the same status twice adds one
      // entry.
      if (seen.empty() || seen.back() != changed->job.status) seen.push_back(changed->job.status);
      if (changed->job.status == last) return seen;
    }
  }

  // The next event, lost ones skipped; none when nothing comes.
  std::optional<DownloadEvent> next_event() {
    // Returns any kind of event; callers filter by job and kind.
    for (;;) {
      auto item = events_->recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
      if (!item) return std::nullopt;
      if (!item->lagged()) return item->value();
    }
  }

  // Waits until the `count`th transfer stalls at the host, mid-body.
  void wait_for_stall(std::size_t count = 1) { ASSERT_TRUE(server_.wait_for_stalled(count, 30s)); }

  // False also when states_until gave up on a timeout before reaching the status.
  bool reaches(const std::string& job, DownloadStatus status) {
    const auto seen = states_until(job, status);
    return !seen.empty() && seen.back() == status;
  }

  // Statuses of each job's stateChanged events, repeats folded, until every
  // one of `jobs` is ready.
  std::map<std::string, std::vector<DownloadStatus>> roads_until_ready(const std::vector<std::string>& jobs) {
    // One event stream is shared by all jobs, so they are tracked together instead of waited for
    // one by one.
    std::map<std::string, std::vector<DownloadStatus>> seen;
    std::size_t ready = 0;
    while (ready < jobs.size()) {
      auto item = events_->recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
      if (!item) {
        ADD_FAILURE() << "no event";
        return seen;
      }
      if (item->lagged()) continue;
      const auto* changed = std::get_if<DownloadEvent::StateChanged>(&item->value().value);
      if (!changed) continue;
      auto& road = seen[changed->job.id];
      if (!road.empty() && road.back() == changed->job.status) continue;
      road.push_back(changed->job.status);
      // Statuses are folded per job, so each job's first ready counts once toward the total.
      if (changed->job.status == DownloadStatus::ready) ++ready;
    }
    return seen;
  }

  // Members are built in declaration order: dir_ before the bed placed in it, and host_ before the
  // server that takes its handler.
  testing::TempDir dir_;
  InstallBed bed_{dir_ / "data"};
  testing::FakeArtifactHost host_;
  testing::HttpServer server_{host_.handler()};
  WorkerSettings settings_;
  std::shared_ptr<DownloadManager> manager_;
  std::optional<rt::BroadcastReceiver<DownloadEvent>> events_;
};

// The folded road from first start to ready. Tests compare whole roads against it, so an extra or
// missing status fails them.
const std::vector<DownloadStatus> kWholeRoad = {DownloadStatus::downloading, DownloadStatus::verifying,
                                                DownloadStatus::installing, DownloadStatus::ready};

// A manager made but never started refuses requests, and its shutdown succeeds because there is no
// task.
TEST_F(DownloadManagerTest, RequestsOutsideTheRunningTaskAreRefused) {
  auto made = DownloadManager::create(bed_.store(), bed_.data_dir());
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->set_concurrency(3).error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_TRUE((*made)->shutdown());

  start();
  // The second start sees a live task and only returns success.
  EXPECT_TRUE(manager_->start());  // a second start while it runs does nothing
  EXPECT_TRUE(manager_->set_concurrency(3));
  EXPECT_EQ(manager_->set_concurrency(9).error().code, "INVALID_CONCURRENCY");
  EXPECT_TRUE(manager_->shutdown());
  // The first shutdown took the task out, so this one finds nothing and succeeds.
  EXPECT_TRUE(manager_->shutdown());
  const auto after = manager_->set_concurrency(2);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_EQ(after.error().message,
            "O gerenciador de downloads está encerrado. Reabra o aplicativo para continuar.");
  // The receiver went to the first task, so no second task can ever run on this handle.
  EXPECT_EQ(manager_->start().error().code, "DOWNLOAD_MANAGER_STOPPED");
}

TEST_F(DownloadManagerTest, RawZipAndRarGamesGoTheWholeRoad) {
  start();
  // A limit of three lets both jobs run at once, so their events interleave.
  ASSERT_TRUE(manager_->set_concurrency(3));
  const std::string rom(150 * 1024, 'r');
  fixtures::RarArchive rar;
  fixtures::RarMember member;
  member.name = "game/rom.sfc";
  member.data = rom;
  rar.members.push_back(member);
  // The rar is built in memory with one member, and the packed manifest names that member as its
  // entrypoint.
  const std::string rar_bytes = fixtures::write_rar5(rar);

  std::vector<std::string> jobs;
  InstallManifest raw = served_game(1, "rom.sfc", rom);
  InstallManifest packed =
      bed_.manifest(InstallBed::game(2), {{"game.rar", ArtifactFormat::rar, rar_bytes}}, "game/rom.sfc");
  packed.artifacts[0].url = server_.url("/game.rar");
  testing::Artifact served;
  served.blob = testing::Blob::bytes(rar_bytes);
  host_.put("/game.rar", served);
  for (const InstallManifest* manifest : {&raw, &packed}) {
    auto job = manager_->enqueue(*manifest);
    ASSERT_TRUE(job) << job.error();
    // enqueue answers with the stored job before any worker has started.
    EXPECT_EQ(job->status, DownloadStatus::queued);
    jobs.push_back(job->id);
  }
  // The events of one job come in order; the other job's may interleave.
  const auto roads = roads_until_ready(jobs);
  for (const std::string& job : jobs) {
    ASSERT_EQ(roads.count(job), 1u);
    EXPECT_EQ(roads.at(job), kWholeRoad);
    EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
  }
  EXPECT_TRUE(bed_.recorded(InstallBed::game(1)));
  EXPECT_TRUE(bed_.recorded(InstallBed::game(2)));
  EXPECT_TRUE(manager_->shutdown());
}

// The host stalls at half of the 400 KiB body. The pause reply comes only after the worker ends,
// so the status read right after it is already paused.
TEST_F(DownloadManagerTest, PauseAnswersOnceTheWorkerEndedAndResumeContinuesThePartialFile) {
  start();
  const std::string rom(400 * 1024, 'p');
  InstallManifest manifest =
      served_game(1, "rom.sfc", rom, [](testing::Artifact& a) { a.stall_at_percent = 50; });
  const std::string job = manager_->enqueue(manifest)->id;
  wait_for_stall();
  auto paused = manager_->pause(job);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);
  // A pause keeps the partial file, which resume later continues.
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job / "a1.part"));
  // A pause of a paused job changes nothing and succeeds.
  EXPECT_TRUE(manager_->pause(job));

  ASSERT_TRUE(manager_->resume(job));
  EXPECT_TRUE(reaches(job, DownloadStatus::ready));
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
  // Once a job is ready, cancelling it is refused; an installed game has to be uninstalled
  // instead.
  EXPECT_EQ(manager_->cancel(job).error().code, "INVALID_DOWNLOAD_TRANSITION");
}

TEST_F(DownloadManagerTest, CancelOfARunningJobDeletesItsPartialFiles) {
  start();
  InstallManifest manifest = served_game(1, "rom.sfc", std::string(300 * 1024, 'c'),
                                         [](testing::Artifact& a) { a.stall_at_percent = 50; });
  const std::string job = manager_->enqueue(manifest)->id;
  wait_for_stall();
  auto canceled = manager_->cancel(job);
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(bed_.status(job), DownloadStatus::canceled);
  // A cancel removes the job's whole download folder, not only the partial file.
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  EXPECT_EQ(manager_->remove({job, job}).value_or(0), 1u);
}

TEST_F(DownloadManagerTest, ConcurrencyBoundsTheRunningJobsAndARunningJobCannotBeRemoved) {
  start();
  // With a limit of one, the stalled first job holds the only slot.
  ASSERT_TRUE(manager_->set_concurrency(1));
  const std::string first = manager_
                                ->enqueue(served_game(1, "one.sfc", std::string(300 * 1024, '1'),
                                                      [](testing::Artifact& a) { a.stall_at_percent = 50; }))
                                ->id;
  wait_for_stall();
  const std::string second = manager_->enqueue(served_game(2, "two.sfc", std::string(1024, '2')))->id;
  // Requests are answered in order, so once this returns, the loop has handled the enqueue and
  // tried to schedule.
  ASSERT_TRUE(manager_->set_concurrency(1));  // a turn of the loop: still no room
  EXPECT_EQ(bed_.status(second), DownloadStatus::queued);
  // The whole remove is refused because first is running. second, though queued, is not removed
  // and later reaches ready.
  EXPECT_EQ(manager_->remove({second, first}).error().code, "DOWNLOAD_STILL_ACTIVE");

  // Raising the limit lets second run beside the still-stalled first.
  ASSERT_TRUE(manager_->set_concurrency(2));
  EXPECT_EQ(states_until(second, DownloadStatus::ready), kWholeRoad);
  EXPECT_EQ(bed_.status(first), DownloadStatus::downloading);
  server_.release();
  EXPECT_TRUE(reaches(first, DownloadStatus::ready));
  // Both jobs are ready by now, so clearing queued and ready removes two.
  EXPECT_EQ(manager_->clear({DownloadStatus::queued, DownloadStatus::ready}).value_or(0), 2u);
}

TEST_F(DownloadManagerTest, AnUnavailableHostIsRetriedAfterItsRetryAfter) {
  start();
  InstallManifest manifest = served_game(1, "rom.sfc", std::string(2048, 'x'));
  // The host answers the first two requests with the scripted 503s and then serves the file.
  host_.script("/rom.sfc", {{503, {{"Retry-After", "0"}}, "busy"}, {503, {}, "busy"}});
  const std::string job = manager_->enqueue(manifest)->id;
  bool quiet_progress = false;
  for (;;) {
    auto item = events_->recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(item);
    if (item->lagged()) continue;
    const DownloadEvent& event = item->value();
    if (const auto* progress = std::get_if<DownloadEvent::Progress>(&event.value)) {
      // A progress event with zero bytes per second marks a wait before a retry.
      if (progress->job.bytes_per_second == 0) quiet_progress = true;
    }
    const auto* changed = std::get_if<DownloadEvent::StateChanged>(&event.value);
    if (changed && changed->job.status == DownloadStatus::ready) break;
  }
  EXPECT_TRUE(quiet_progress);
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
}

TEST_F(DownloadManagerTest, AShutdownMidTransferPausesTheJobAndTheNextManagerResumesIt) {
  start();
  const std::string rom(400 * 1024, 's');
  InstallManifest manifest =
      served_game(1, "rom.sfc", rom, [](testing::Artifact& a) { a.stall_at_percent = 50; });
  const std::string job = manager_->enqueue(manifest)->id;
  wait_for_stall();
  ASSERT_TRUE(manager_->shutdown());
  // A shutdown pauses a running job instead of leaving it as downloading, and keeps its partial
  // file.
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job / "a1.part"));

  // start makes a new manager over the same bed and drops the handle that was shut down.
  start();
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);  // nothing resumes it by itself
  ASSERT_TRUE(manager_->resume(job));
  EXPECT_TRUE(reaches(job, DownloadStatus::ready));
}

TEST_F(DownloadManagerTest, PrioritizeTakesThePlaceOfTheLastRunningJob) {
  start();
  // A single slot means the prioritized job has to preempt the running one to run.
  ASSERT_TRUE(manager_->set_concurrency(1));
  const std::string running =
      manager_
          ->enqueue(served_game(1, "one.sfc", std::string(300 * 1024, '1'),
                                [](testing::Artifact& a) { a.stall_at_percent = 50; }))
          ->id;
  wait_for_stall();
  const std::string waiting = manager_->enqueue(served_game(2, "two.sfc", std::string(1024, '2')))->id;
  // The waiting job is paused, so it is prioritized from paused and not only from queued.
  ASSERT_TRUE(manager_->pause(waiting));
  EXPECT_EQ(bed_.status(waiting), DownloadStatus::paused);
  ASSERT_TRUE(manager_->prioritize(waiting));
  // Both waits read the one shared event stream, so running's later events still follow waiting's
  // ready.
  EXPECT_TRUE(reaches(waiting, DownloadStatus::ready));
  // The preempted job went back to the queue and runs again after it.
  EXPECT_TRUE(reaches(running, DownloadStatus::ready));
}

// Holds the installation at one of its durable steps until released.
class CheckpointGate {
 public:
  explicit CheckpointGate(Checkpoint at) : at_(at) {}

  // The returned function captures this, so the gate must outlive every installation that can call
  // it. The failed-manager test keeps its gate in a shared_ptr for that reason.
  CheckpointHook hook() {
    return [this](Checkpoint point) {
      if (point != at_) return;
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      // Runs on the installing thread, which blocks here. The single condition variable carries
      // both reached and released, so notify_all wakes either waiter.
      changed_.wait(lock, [&] { return released_; });
    };
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    // Returns false after 30 s without the checkpoint, so a test asserts instead of hanging.
    return changed_.wait_for(lock, 30s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Checkpoint at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

TEST_F(DownloadManagerTest, RawZipSevenZipAndTwoTrackGamesOfTheDevelopmentCatalogAreInstalled) {
  std::atomic<testing::DevCatalogServer*> served = nullptr;
  // The catalog needs this server's origin before the server that serves it can exist, so the
  // handler forwards through an atomic pointer and ignores requests until the pointer is set.
  testing::HttpServer catalog_server([&](testing::Exchange& exchange) {
    if (testing::DevCatalogServer* server = served.load(); server != nullptr) server->handler()(exchange);
  });
  const testing::DevCatalog catalog = testing::DevCatalog::generate(catalog_server.origin());
  testing::DevCatalogServer serving(catalog, true);
  served = &serving;
  ASSERT_TRUE(bed_.store().apply_snapshot(catalog.snapshot, "2025-01-01T00:00:00+00:00"));

  // The first small game of each kind in catalog order.
  auto kind = [](const InstallManifest& manifest) -> std::string {
    if (manifest.artifacts.size() == 2) return "two tracks";
    switch (manifest.artifacts[0].format) {
      case ArtifactFormat::raw:
        return "raw";
      case ArtifactFormat::zip:
        return "zip";
      case ArtifactFormat::sevenz:
        return "7z";
      case ArtifactFormat::rar:
        return "rar";
    }
    return "";
  };
  std::map<std::string, const InstallManifest*> picked;
  for (const CatalogGame& game : catalog.snapshot.games) {
    auto found = catalog.manifests.find(game.id);
    if (found == catalog.manifests.end() || *found->second.artifacts[0].size_bytes > 1024 * 1024) continue;
    // emplace keeps the first game of each kind, in catalog order; games whose first artifact is
    // over 1 MiB are skipped.
    picked.emplace(kind(found->second), &found->second);
  }
  // The small games of this catalog cover exactly four kinds.
  ASSERT_EQ(picked.size(), 4u);

  start();
  // Four slots let all picked games run at once.
  ASSERT_TRUE(manager_->set_concurrency(4));
  std::vector<std::string> jobs;
  // The map iterates in kind order, so jobs[i] matches the i-th picked entry, which the check
  // below relies on.
  for (const auto& [name, manifest] : picked) {
    auto job = manager_->enqueue(*manifest);
    ASSERT_TRUE(job) << name << ": " << job.error();
    jobs.push_back(job->id);
  }
  const auto roads = roads_until_ready(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const InstallManifest& manifest = *std::next(picked.begin(), static_cast<std::ptrdiff_t>(i))->second;
    SCOPED_TRACE(kind(manifest));
    ASSERT_EQ(roads.count(jobs[i]), 1u);
    EXPECT_EQ(roads.at(jobs[i]), kWholeRoad);
    const auto installed = bed_.recorded(manifest.game_id);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(stdfs::is_regular_file(bed_.at(installed->relative_path) / "content" / manifest.entrypoint));
    // After installation the job's download folder is gone.
    EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / jobs[i]));
  }
}

TEST_F(DownloadManagerTest, AMirrorOfTheFileArchiveServesWhatTheMainHostDoesNot) {
  const testing::TestCa ca = testing::TestCa::create({"ia801.localhost"});
  testing::FakeMetadataService metadata;
  testing::ServerOptions options;
  options.tls = &ca;
  // One TLS server plays three roles, found in this order: the metadata service, the main download
  // host and the mirror. Only the Host header tells the main host from the mirror.
  testing::HttpServer archive(
      [&](testing::Exchange& exchange) {
        if (!metadata.serve(exchange) && !host_.serve(exchange)) exchange.respond(404);
      },
      options);
  const std::string port = ":" + std::to_string(archive.port());
  // The test CA is trusted by both the transfer client and the client that asks for mirrors.
  settings_.transfer.client.extra_ca_pem = settings_.mirrors.client.extra_ca_pem = ca.ca_pem();
  settings_.mirrors.domain = "localhost" + port;
  settings_.mirrors.metadata_base = "https://localhost" + port;
  settings_.mirrors.server_suffix = ".localhost" + port;
  // The metadata answers name one workable server and the item's directory; the mirror path is
  // that directory followed by the file name.
  metadata.set_result("jogos", "workable_servers", "[\"ia801.localhost" + port + "\"]");
  metadata.set_result("jogos", "dir", "\"/7/items/jogos\"");

  const std::string rom(64 * 1024, 'm');
  InstallManifest manifest = served_game(1, "rom.sfc", rom);
  manifest.artifacts[0].url = "https://localhost" + port + "/download/jogos/rom.sfc";
  testing::Artifact copy;
  copy.blob = testing::Blob::bytes(rom);
  // Only the mirror path serves the file.
  host_.put("/7/items/jogos/rom.sfc", copy);
  // The main path answers a single 503, so it is asked only once before the mirrors are looked up.
  host_.script("/download/jogos/rom.sfc", {{503, {}, "fora do ar"}});

  start();
  const std::string job = manager_->enqueue(manifest)->id;
  EXPECT_EQ(states_until(job, DownloadStatus::ready), kWholeRoad);
  std::vector<std::string> asked;
  for (const auto& request : archive.requests()) {
    asked.push_back(request.header("Host").value_or("") + " " + request.target);
  }
  // Expected order: the first attempt at the main host, the two metadata lookups on the first
  // retry, then the mirror.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost" + port + " /download/jogos/rom.sfc",
                                             "localhost" + port + " /metadata/jogos/workable_servers",
                                             "localhost" + port + " /metadata/jogos/dir",
                                             "ia801.localhost" + port + " /7/items/jogos/rom.sfc"}));
}

// A failure confined to the artifact becomes the job's error, not a managerError.
TEST_F(DownloadManagerTest, AnArtifactThatKeepsFailingEndsTheJobInErrorWithoutAManagerError) {
  start();
  InstallManifest manifest = served_game(1, "rom.sfc", std::string(2048, 'x'));
  // Eight scripted 503s are more than the five attempts, so no request ever succeeds.
  host_.script("/rom.sfc", std::vector<testing::ScriptedAnswer>(8, {503, {}, "busy"}));
  const std::string job = manager_->enqueue(manifest)->id;
  std::size_t quiet_progress = 0;
  for (;;) {
    auto event = next_event();
    ASSERT_TRUE(event);
    ASSERT_FALSE(std::holds_alternative<DownloadEvent::ManagerError>(event->value));
    if (const auto* progress = std::get_if<DownloadEvent::Progress>(&event->value)) {
      if (progress->job.bytes_per_second == 0) ++quiet_progress;
    }
    const auto* changed = std::get_if<DownloadEvent::StateChanged>(&event->value);
    if (changed && changed->job.status == DownloadStatus::error) {
      ASSERT_TRUE(changed->job.error);
      // The job's error message ends with a sentence that reports five attempts.
      EXPECT_TRUE(changed->job.error->message.ends_with("Foram feitas 5 tentativas automáticas sem sucesso."))
          << changed->job.error->message;
      break;
    }
  }
  // One quiet progress before each of the four waits that five attempts make.
  EXPECT_EQ(quiet_progress, 4u);
  // Five attempts make five requests to the host.
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_EQ(bed_.status(job), DownloadStatus::error);
}

TEST_F(DownloadManagerTest, APauseDuringARetryWaitEndsItAndStoresNoError) {
  RetryPolicy slow = quick_retries();
  // Hour-long delays keep the job in its first retry wait for the whole test.
  slow.base_delay = slow.longest_delay = 1h;
  slow.budget = 2h;
  start(slow);
  InstallManifest manifest = served_game(1, "rom.sfc", std::string(2048, 'x'));
  host_.script("/rom.sfc", {{503, {}, "busy"}});
  const std::string job = manager_->enqueue(manifest)->id;
  for (;;) {
    auto event = next_event();
    ASSERT_TRUE(event);
    const auto* progress = std::get_if<DownloadEvent::Progress>(&event->value);
    // The first quiet progress shows the job has entered its wait.
    if (progress && progress->job.bytes_per_second == 0) break;
  }
  // Succeeds promptly, so the pause ended the hour-long wait instead of waiting it out.
  auto paused = manager_->pause(job);
  ASSERT_TRUE(paused) << paused.error();
  const auto stored = bed_.store().download_job(job);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, DownloadStatus::paused);
  // A pause in a retry wait keeps no error from the failed attempt.
  EXPECT_FALSE(stored->error);
}

TEST_F(DownloadManagerTest, ACancelAfterThePromotingRenameLeavesTheGameInstalled) {
  // The installer is held just after its promoting rename, so the game is already in place.
  CheckpointGate gate(Checkpoint::promoted);
  settings_.install_checkpoint = gate.hook();
  start();
  const std::string job = manager_->enqueue(served_game(1, "rom.sfc", std::string(4096, 'i')))->id;
  ASSERT_TRUE(gate.wait_reached());

  // The cancel and a pause race to the manager. A pause handled after the
  // cancel is refused at once; one handled before it waits with it, turned
  // into the cancel. Either way the renamed folder wins over both.
  std::optional<Result<void>> canceled;
  std::optional<Result<void>> paused;
  std::atomic<bool> pause_answered = false;
  std::thread canceler([&] { canceled = manager_->cancel(job); });
  std::thread pauser([&] {
    paused = manager_->pause(job);
    pause_answered = true;
  });
  // Only gives a refused pause the time to come back before the release.
  (void)testing::eventually([&] { return pause_answered.load(); }, 2s);
  // Releasing lets the installation finish. The cancel, and a pause that waits with it, are
  // answered only after the worker ends.
  gate.release();
  canceler.join();
  pauser.join();
  ASSERT_TRUE(canceled && paused);
  ASSERT_FALSE(*canceled);
  // A cancel that arrives after promotion is refused, and the job stays ready.
  EXPECT_EQ(canceled->error().code, "ALREADY_INSTALLED");
  EXPECT_EQ(canceled->error().message, "A instalação já foi concluída. Use a ação de desinstalar.");
  ASSERT_FALSE(*paused);
  // Which answer the pause gets depends on whether the loop took it before or after the cancel.
  if (paused->error().code == "DOWNLOAD_CANCELED") {
    EXPECT_EQ(paused->error().message, "O cancelamento deste download já está em andamento.");
  } else {
    EXPECT_EQ(paused->error().code, "ALREADY_INSTALLED");
  }
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
  EXPECT_TRUE(bed_.recorded(InstallBed::game(1)));
  bool reported = false;
  while (!reported) {
    auto event = next_event();
    ASSERT_TRUE(event);
    // The refused cancel is also broadcast as a managerError with the same code.
    if (const auto* error = std::get_if<DownloadEvent::ManagerError>(&event->value)) {
      EXPECT_EQ(error->error.code, "ALREADY_INSTALLED");
      reported = true;
    }
  }
}

TEST_F(DownloadManagerTest, ACancelOfAPausedJobRemovesThePartialFileThePauseKept) {
  start();
  const std::string job = manager_
                              ->enqueue(served_game(1, "rom.sfc", std::string(300 * 1024, 'q'),
                                                    [](testing::Artifact& a) { a.stall_at_percent = 50; }))
                              ->id;
  wait_for_stall();
  ASSERT_TRUE(manager_->pause(job));
  const stdfs::path folder = bed_.at("downloads") / job;
  EXPECT_TRUE(stdfs::exists(folder / "a1.part"));
  ASSERT_TRUE(manager_->cancel(job));
  // A cancel of a paused job also removes the folder the pause kept.
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(states_until(job, DownloadStatus::canceled),
            (std::vector<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::paused,
                                         DownloadStatus::canceled}));
  const auto stored = bed_.store().download_job(job);
  ASSERT_TRUE(stored);
  // Cancelling stores no error on the job.
  EXPECT_FALSE(stored->error);
}

// The manager task driven through its own channel, so the order in which it
// takes the requests is the order they were sent in. Dropping the last
// sender stops the loop, so a failed assertion never leaves the task running.
class ManagerOnItsChannel {
 public:
  // A channel of `capacity` commands: with room for one, a send returns only
  // once the loop took the command before it.
  ManagerOnItsChannel(const InstallBed& bed, const WorkerSettings& settings,
                      std::size_t capacity = kCommandCapacity)
      : context_{bed.store(), bed.data_dir(), rt::broadcast<DownloadEvent>(512), quick_retries(), settings} {
    // No reconciliation or recovery runs on this channel: jobs put straight into the bed are
    // picked up by the loop's own scheduling.
    auto channel = rt::bounded_queue<Command>(capacity);
    commands_.emplace(std::move(channel.sender));
    // ended_ is written only by the thread and read only after join, in ended.
    thread_ = std::thread([this, commands = std::move(channel.receiver)]() mutable {
      ended_ = run_manager(context_, std::move(commands));
    });
  }
  ~ManagerOnItsChannel() {
    // Dropping the only sender ends the loop, as the class comment relies on.
    commands_.reset();
    if (thread_.joinable()) thread_.join();
  }
  ManagerOnItsChannel(const ManagerOnItsChannel&) = delete;
  ManagerOnItsChannel& operator=(const ManagerOnItsChannel&) = delete;

  rt::BroadcastReceiver<DownloadEvent> subscribe() const { return context_.events.subscribe(); }

  // The answer comes through the receiver; a closed one when the command
  // could not be sent.
  rt::OneShotReceiver<Result<void>> control(const std::string& job, DownloadControl control) {
    auto reply = rt::oneshot<Result<void>>();
    this->control(job, control, std::move(reply.sender));
    return std::move(reply.receiver);
  }
  // The send's result is ignored; a command that could not be sent drops its reply with it.
  void control(const std::string& job, DownloadControl control, Reply<void> reply) {
    (void)commands_->send(Command{Command::Control{job, control, std::move(reply)}});
  }
  rt::OneShotReceiver<Result<void>> shutdown() {
    auto reply = rt::oneshot<Result<void>>();
    (void)commands_->send(Command{Command::Shutdown{std::move(reply.sender)}});
    return std::move(reply.receiver);
  }
  // Answered once the loop has taken every command sent before it. It sets
  // the concurrency to 1, which a test of one job never feels.
  rt::OneShotReceiver<Result<void>> turn() {
    // Requests are answered in order, so this answer is also a barrier for every command sent
    // before it.
    auto reply = rt::oneshot<Result<void>>();
    (void)commands_->send(Command{Command::SetConcurrency{1, std::move(reply.sender)}});
    return std::move(reply.receiver);
  }

  // What the loop returned, once it has ended.
  Result<void> ended() {
    // After this join the destructor finds the thread no longer joinable and skips it.
    thread_.join();
    return ended_;
  }

 private:
  // Kept const, so the loop and subscribe share one context; only events is mutable.
  const ManagerContext context_;
  std::optional<CommandSender> commands_;
  Result<void> ended_ = {};
  std::thread thread_;
};

// The answer to a command, or a failure to show when none comes.
Result<void> answer(rt::OneShotReceiver<Result<void>>& reply) {
  // A 30 s deadline keeps a missing reply from hanging the test, and NO_ANSWER tells it apart from
  // an error the loop sent.
  auto received = reply.recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
  if (!received) return fail(LauncherError::make("NO_ANSWER", "no answer came"));
  return *received;
}

TEST_F(DownloadManagerTest, ACancelWhileAPauseWaitsForTheWorkerTurnsThePauseIntoTheCancel) {
  // The held free-space probe stops the worker before it writes its first chunk, until released.
  auto disk = std::make_shared<testing::HeldDiskSpace>();
  settings_.disk = disk;
  // The job is stored straight into the bed, so the loop finds it at its first scheduling.
  const std::string job = bed_.queue(served_game(1, "rom.sfc", std::string(300 * 1024, 'w'),
                                                 [](testing::Artifact& a) { a.stall_at_percent = 50; }));
  ManagerOnItsChannel task(bed_, settings_);
  events_.emplace(task.subscribe());
  ASSERT_TRUE(disk->wait_reached()) << "the worker holds its first chunk";

  auto pause = task.control(job, DownloadControl::pause);
  auto cancel = task.control(job, DownloadControl::cancel);
  // Once the turn is answered, the loop has taken both the pause and the cancel.
  auto turn = task.turn();
  const auto turned = answer(turn);
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_FALSE(pause.ready()) << "both wait for the worker";
  EXPECT_FALSE(cancel.ready());
  EXPECT_EQ(bed_.status(job), DownloadStatus::downloading);

  // The worker ends, and the pause waiting with the cancel is answered with it.
  disk->release();
  const auto paused = answer(pause);
  const auto canceled = answer(cancel);
  EXPECT_TRUE(paused) << paused.error();
  EXPECT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(bed_.status(job), DownloadStatus::canceled);
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job)) << "the partial file and its folder are gone";
  // The pause was turned into the cancel, so the road never passes through paused.
  EXPECT_EQ(states_until(job, DownloadStatus::canceled),
            (std::vector<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::canceled}))
      << "never paused on the way";

  auto stopping = task.shutdown();
  const auto stopped = answer(stopping);
  EXPECT_TRUE(stopped) << stopped.error();
  const auto ended = task.ended();
  EXPECT_TRUE(ended) << ended.error();
}

// Closing the application pauses the running downloads, but not one whose
// cancel was already answered for when its worker ends.
TEST_F(DownloadManagerTest, AShutdownWhileACancelWaitsForTheWorkerLeavesTheJobCanceled) {
  auto disk = std::make_shared<testing::HeldDiskSpace>();
  settings_.disk = disk;
  const std::string job = bed_.queue(served_game(1, "rom.sfc", std::string(300 * 1024, 'x'),
                                                 [](testing::Artifact& a) { a.stall_at_percent = 50; }));
  // With room for one command, each send returns only after the loop took the one before it.
  ManagerOnItsChannel task(bed_, settings_, 1);
  events_.emplace(task.subscribe());
  ASSERT_TRUE(disk->wait_reached()) << "the worker holds its first chunk";
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job));

  auto cancel = task.control(job, DownloadControl::cancel);
  // The cancel is already waiting for the worker when the shutdown arrives, so closing does not
  // turn it into a pause.
  auto stopping = task.shutdown();
  // Sent once the loop took the shutdown, which it handles before it looks at
  // the worker again; never answered, since a stopping loop reads no command.
  auto after_shutdown = task.turn();
  EXPECT_FALSE(cancel.ready()) << "the cancel waits for the worker";

  disk->release();
  const auto canceled = answer(cancel);
  EXPECT_TRUE(canceled) << canceled.error();
  const auto stopped = answer(stopping);
  EXPECT_TRUE(stopped) << stopped.error();
  const auto ended = task.ended();
  EXPECT_TRUE(ended) << ended.error();
  // The shutdown would pause a running job, but this one ends canceled because its cancel was
  // answered for first.
  EXPECT_EQ(bed_.status(job), DownloadStatus::canceled);
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job)) << "the partial file and its folder are gone";
  EXPECT_EQ(states_until(job, DownloadStatus::canceled),
            (std::vector<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::canceled}));
}

// A cancel that comes while the staged installation is being flushed is
// still in time: nothing has been promoted yet.
TEST_F(DownloadManagerTest, ACancelWhileTheStagedGameIsFlushedPromotesNothing) {
  auto cancel = rt::oneshot<Result<void>>();
  std::optional<Result<void>> cancel_taken;
  ManagerOnItsChannel* running = nullptr;
  std::string job;
  // At the staged checkpoint, the hook sends the cancel and then a turn, so the installer waits
  // until the loop has taken the cancel.
  settings_.install_checkpoint = [&](Checkpoint point) {
    if (point != Checkpoint::staged) return;
    running->control(job, DownloadControl::cancel, std::move(cancel.sender));
    auto turn = running->turn();
    // A successful turn shows the cancel was taken while the installer was still held at staged.
    cancel_taken = answer(turn);
  };
  ManagerOnItsChannel task(bed_, settings_);
  // Set before the job is queued, so the hook never finds the pointer null.
  running = &task;
  events_.emplace(task.subscribe());
  job = bed_.queue(served_game(1, "rom.sfc", std::string(4096, 's')));
  // The job was stored after the loop started, so only this turn makes the loop see it.
  auto turn = task.turn();  // the loop schedules the job at its next turn
  ASSERT_TRUE(answer(turn));

  const auto canceled = answer(cancel.receiver);
  EXPECT_TRUE(canceled) << canceled.error();
  ASSERT_TRUE(cancel_taken);
  EXPECT_TRUE(*cancel_taken) << cancel_taken->error();
  EXPECT_EQ(states_until(job, DownloadStatus::canceled),
            (std::vector<DownloadStatus>{DownloadStatus::downloading, DownloadStatus::verifying,
                                         DownloadStatus::installing, DownloadStatus::canceled}));
  EXPECT_EQ(bed_.status(job), DownloadStatus::canceled);
  // Nothing was promoted: there is no installation folder, no staging, no downloads and no record.
  EXPECT_FALSE(stdfs::exists(bed_.at(installation_relative_path(InstallBed::game(1), job))));
  EXPECT_FALSE(stdfs::exists(bed_.at("staging") / job));
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  EXPECT_FALSE(bed_.recorded(InstallBed::game(1)));
}

// Ids in queue order.
std::vector<std::string> queue_order(const InstallBed& bed) {
  std::vector<std::string> order;
  const std::vector<DownloadJob> jobs = bed.store().download_jobs().value();
  for (const DownloadJob& job : jobs) order.push_back(job.id);
  return order;
}

TEST_F(DownloadManagerTest, RefreshKeepsAnUnchangedJobAndRestartsAChangedOne) {
  start();
  InstallManifest manifest =
      served_game(1, "rom.sfc", std::string(300 * 1024, 'f'), [](testing::Artifact& a) {
        a.stall_at_percent = 50;
        // A second stall lets the test catch the same job stalled again after its refresh.
        a.stall_times = 2;
      });
  const std::string job = manager_->enqueue(manifest)->id;
  const std::string last = manager_->enqueue(served_game(2, "two.sfc", std::string(1024, '2')))->id;
  // The second job is paused so it does not run while the first is refreshed.
  ASSERT_TRUE(manager_->pause(last));
  wait_for_stall();
  // A refresh of a running job is refused with a message asking for a pause first.
  const auto running = manager_->refresh(job, manifest);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "Pause o download antes de atualizar sua origem.");
  ASSERT_TRUE(manager_->pause(job));

  // The same manifest: the same job, queued again, going on from its partial file.
  auto same = manager_->refresh(job, manifest);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->id, job);
  // Waiting for the second stalled transfer shows the refreshed job went back to downloading.
  wait_for_stall(2);
  ASSERT_TRUE(manager_->pause(job));
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job / "a1.part"));

  // A new revision: a new job in the old one's place, one restart per artifact.
  InstallManifest changed = served_game(1, "new.sfc", std::string(200 * 1024, 'g'));
  auto fresh = manager_->refresh(job, changed);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->id, job);
  // The old job is canceled and its folder deleted, not reused.
  EXPECT_EQ(bed_.status(job), DownloadStatus::canceled);
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  const auto order = queue_order(bed_);
  // The new job takes the old one's place in the queue, ahead of the job enqueued after it.
  EXPECT_LT(std::find(order.begin(), order.end(), fresh->id), std::find(order.begin(), order.end(), last));

  std::vector<std::string> seen;
  for (;;) {
    auto event = next_event();
    ASSERT_TRUE(event);
    if (const auto* state = std::get_if<DownloadEvent::StateChanged>(&event->value)) {
      const DownloadJob& changed_job = state->job;
      if (changed_job.id == job && changed_job.status == DownloadStatus::canceled)
        seen.push_back("old canceled");
      if (changed_job.id == fresh->id && changed_job.status == DownloadStatus::queued)
        seen.push_back("new queued");
      if (changed_job.id == fresh->id && changed_job.status == DownloadStatus::ready) break;
    } else if (const auto* restarted = std::get_if<DownloadEvent::Restarted>(&event->value)) {
      EXPECT_EQ(restarted->job_id, fresh->id);
      EXPECT_EQ(restarted->reason, "O manifesto mudou. O download foi reiniciado com a nova versão.");
      seen.push_back("restarted " + restarted->artifact_id);
    }
  }
  // The old job's cancel comes first, then one restart for its single artifact, then the new job's
  // queued state.
  EXPECT_EQ(seen, (std::vector<std::string>{"old canceled", "restarted a1", "new queued"}));
  EXPECT_EQ(bed_.recorded(InstallBed::game(1))->manifest, changed);
}

// ---- restarts after the process was killed --------------------------------

// The manager in a process of its own over a data directory.
class ChildManager {
 public:
  ChildManager(const stdfs::path& data_dir, const std::string& checkpoint) {
    // The child gets the data directory and, optionally, a checkpoint name; with a checkpoint it
    // ends by SIGKILL on its own, as the mid-installation test expects.
    std::vector<std::string> args = {LAUNCHER_DOWNLOAD_MANAGER_CHILD, data_dir.string()};
    if (!checkpoint.empty()) args.push_back(checkpoint);
    std::vector<char*> argv;
    // argv points into args, which lives until the end of the constructor, past the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ChildManager(const ChildManager&) = delete;
  ChildManager& operator=(const ChildManager&) = delete;
  // Kills and reaps a child still running; one already reaped by ended_by has pid_ set to -1 and
  // is skipped.
  ~ChildManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void kill() const { ::kill(pid_, SIGKILL); }
  // The signal that ended the process; 0 when it exited by itself.
  int ended_by() {
    int status = 0;
    // Polls waitpid without blocking; on a timeout it returns 0, and pid_ stays set so the
    // destructor still kills the child.
    const bool ended = testing::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return 0;
    pid_ = -1;
    if (!WIFSIGNALED(status)) ADD_FAILURE() << "exit status " << WEXITSTATUS(status);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

// Every folder under installations/{gameId} is whole: its receipt beside its
// content. Once a manager has started, the only one left is the recorded one.
void expect_never_half_installed(const InstallBed& bed, const std::string& game, bool settled = true) {
  const auto recorded = bed.recorded(game);
  std::vector<std::string> folders;
  std::error_code error;
  // The error_code iterator gives an empty loop when the game has no installations folder yet.
  for (const auto& entry : stdfs::directory_iterator(bed.at("installations") / game, error)) {
    folders.push_back(stdfs::relative(entry.path(), bed.data_dir()).generic_string());
    EXPECT_TRUE(stdfs::is_regular_file(entry.path() / "receipt.json")) << folders.back();
    EXPECT_TRUE(stdfs::is_directory(entry.path() / "content")) << folders.back();
  }
  // Right after a kill, before any reconciliation, only each folder's wholeness is checked.
  if (!settled) return;
  if (recorded) {
    EXPECT_EQ(folders, std::vector<std::string>{recorded->relative_path});
  } else {
    EXPECT_TRUE(folders.empty());
  }
}

TEST_F(DownloadManagerTest, AProcessKilledMidTransferComesBackPausedAndResumesFromThePartialFile) {
  // Bytes that never repeat nearby, so a continuation from the wrong offset
  // cannot pass for the file.
  const std::string rom = testing::Blob::pattern(400 * 1024, 7).all();
  const std::string job =
      bed_.queue(served_game(1, "rom.sfc", rom, [](testing::Artifact& a) { a.stall_at_percent = 50; }));
  const stdfs::path partial = bed_.at("downloads") / job / "a1.part";
  const auto partial_size = [&] {
    std::error_code error;
    const auto size = stdfs::file_size(partial, error);
    // A missing partial file counts as size 0.
    return error ? 0 : size;
  };
  {
    // The child serves from the same bed and the same loopback server as the in-process manager.
    ChildManager child(bed_.data_dir(), "");
    wait_for_stall();
    // Everything the host sent before its stall reached the partial file.
    ASSERT_TRUE(testing::eventually([&] { return partial_size() == rom.size() / 2; }));
    EXPECT_EQ(bed_.status(job), DownloadStatus::downloading);
    child.kill();
    // SIGKILL ends the child with no chance to pause its job, which stays downloading.
    EXPECT_EQ(child.ended_by(), SIGKILL);
  }
  // Released so the resumed request is served to its end.
  server_.release();
  start();
  // Recovery at start turns the killed job to paused.
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);
  ASSERT_EQ(partial_size(), rom.size() / 2) << "the partial file is kept whole";
  ASSERT_TRUE(manager_->resume(job));
  EXPECT_TRUE(reaches(job, DownloadStatus::ready));
  expect_never_half_installed(bed_, InstallBed::game(1));

  // The second request asks only for what the partial file lacks, on the
  // condition that the file is still the one it started from.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Range"));
  // Half of the 400 KiB is 204800, so the second request asks for bytes=204800-.
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(rom.size() / 2) + "-");
  // If-Range carries the etag from the first response, so a changed file would be sent whole.
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  const auto recorded = bed_.recorded(InstallBed::game(1));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(fixtures::read_file(bed_.at(recorded->relative_path) / "content" / "rom.sfc"), rom);
}

TEST_F(DownloadManagerTest, AProcessKilledMidInstallationComesBackAsReconciliationDecides) {
  struct Case {
    const char* checkpoint;
    DownloadStatus after_start;
  };
  // Each checkpoint gives the status that reconciliation and recovery settle on: staged has
  // promoted nothing and comes back paused, while promoted and committed come back ready.
  for (const Case& c : {Case{"staged", DownloadStatus::paused}, Case{"promoted", DownloadStatus::ready},
                        Case{"committed", DownloadStatus::ready}}) {
    SCOPED_TRACE(c.checkpoint);
    // Each case gets its own bed and file name, so cases share no data or host path.
    testing::TempDir dir;
    const InstallBed bed(dir / "data");
    const std::string name = std::string(c.checkpoint) + ".sfc";
    const std::string job = bed.queue(served_game(bed, 1, name, std::string(8192, 'z')));
    {
      ChildManager child(bed.data_dir(), c.checkpoint);
      EXPECT_EQ(child.ended_by(), SIGKILL);
    }
    expect_never_half_installed(bed, InstallBed::game(1), false);

    // start on this new manager runs the reconciliation under test.
    auto made = DownloadManager::with_retry_policy(bed.store(), bed.data_dir(), quick_retries(), settings_);
    ASSERT_TRUE(made);
    auto manager = *made;
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(bed.status(job), c.after_start);
    expect_never_half_installed(bed, InstallBed::game(1));
    if (c.after_start == DownloadStatus::paused) {
      EXPECT_TRUE(stdfs::exists(bed.at("downloads") / job / "a1.part"));
      ASSERT_TRUE(manager->resume(job));
      // No subscriber exists here, so the stored status is polled instead of events.
      EXPECT_TRUE(testing::eventually([&] { return bed.status(job) == DownloadStatus::ready; }));
      expect_never_half_installed(bed, InstallBed::game(1));
    }
    EXPECT_TRUE(bed.recorded(InstallBed::game(1)));
    EXPECT_TRUE(manager->shutdown());
  }
}

TEST_F(DownloadManagerTest, AFailedManagerAnswersAtOnceWhileARunningInstallationEndsByItself) {
  // The installation outlives the manager, so what its hook uses it owns.
  auto gate = std::make_shared<CheckpointGate>(Checkpoint::promoted);
  settings_.install_checkpoint = [gate](Checkpoint point) { gate->hook()(point); };
  struct Release {
    std::shared_ptr<CheckpointGate> gate;
    // Releases the gate on every way out of the test, so the held installation never waits
    // forever.
    ~Release() { gate->release(); }
  } release{gate};
  start();
  const std::string installing = manager_->enqueue(served_game(1, "rom.sfc", std::string(4096, 'i')))->id;
  ASSERT_TRUE(gate->wait_reached());

  // The next job's start cannot be stored: the scheduling after the next
  // command fails, and with it the manager.
  bed_.sql(
      "CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON download_jobs WHEN NEW.status='downloading' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  std::optional<Result<void>> paused;
  // The pause waits for the held installer, so it runs on its own thread.
  std::thread pauser([&] { paused = manager_->pause(installing); });
  ASSERT_TRUE(manager_->enqueue(served_game(2, "next.sfc", std::string(4096, 'n'))));
  std::optional<LauncherError> failure;
  while (!failure) {
    auto event = next_event();
    ASSERT_TRUE(event) << "no managerError while the installation runs";
    if (const auto* error = std::get_if<DownloadEvent::ManagerError>(&event->value)) failure = error->error;
  }
  EXPECT_EQ(failure->code, "DATABASE_ERROR");

  // With the installation still held, every request is answered.
  pauser.join();
  ASSERT_TRUE(paused);
  // The loop failed while the pause waited, so its reply was dropped unanswered.
  EXPECT_EQ(paused->error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_EQ(manager_->set_concurrency(3).error().code, "DOWNLOAD_MANAGER_STOPPED");
  // The finished task's stored result is the same error its managerError event carried.
  EXPECT_EQ(manager_->shutdown().error(), *failure);
  manager_.reset();
  // The detached installation is still held, so its job has not moved on.
  EXPECT_EQ(bed_.status(installing), DownloadStatus::installing);

  // Let go, the installation goes on to its end by itself.
  gate->release();
  // The installation ran detached from the manager; its job is ready once no detached worker is
  // left.
  ASSERT_TRUE(testing::eventually([] { return rt::detached_workers_running() == 0; }));
  EXPECT_EQ(bed_.status(installing), DownloadStatus::ready);
  expect_never_half_installed(bed_, InstallBed::game(1));
}

}  // namespace
}  // namespace launcher
