// The manager end to end: a real library database, the loopback artifact
// host, the real transfer and the real installer.
#include "downloads/download_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/http_server.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstallBed;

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
  DownloadManagerTest() {
    settings_.transfer.connect_timeout = settings_.transfer.read_timeout = 5s;
    // No artifact of these tests lives on the file archive.
    settings_.mirrors.domain = "archive.invalid";
    settings_.mirrors.metadata_base = "https://archive.invalid";
    settings_.mirrors.server_suffix = ".archive.invalid";
  }
  ~DownloadManagerTest() override {
    server_.release();
    if (manager_) (void)manager_->shutdown();
  }

  void start() {
    auto made = DownloadManager::with_retry_policy(bed_.store(), bed_.data_dir(), quick_retries(), settings_);
    ASSERT_TRUE(made) << made.error();
    manager_ = *made;
    events_.emplace(manager_->subscribe());
    auto started = manager_->start();
    ASSERT_TRUE(started) << started.error();
  }

  // A raw game of one artifact served at /{name}.
  InstallManifest served_game(int game, const std::string& name, const std::string& bytes,
                              const std::function<void(testing::Artifact&)>& change = {}) {
    InstallManifest manifest =
        bed_.manifest(InstallBed::game(game), {{name, ArtifactFormat::raw, bytes}}, name);
    manifest.artifacts[0].url = server_.url("/" + name);
    testing::Artifact served;
    served.blob = testing::Blob::bytes(bytes);
    served.etag = "\"v1\"";
    if (change) change(served);
    host_.put("/" + name, served);
    return manifest;
  }

  // Statuses of `job`'s stateChanged events, repeats folded, until `last`.
  std::vector<DownloadStatus> states_until(const std::string& job, DownloadStatus last) {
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
      if (seen.empty() || seen.back() != changed->job.status) seen.push_back(changed->job.status);
      if (changed->job.status == last) return seen;
    }
  }

  // Waits until the `count`th transfer stalls at the host, mid-body.
  void wait_for_stall(std::size_t count = 1) { ASSERT_TRUE(server_.wait_for_stalled(count, 30s)); }

  bool reaches(const std::string& job, DownloadStatus status) {
    const auto seen = states_until(job, status);
    return !seen.empty() && seen.back() == status;
  }

  // Statuses of each job's stateChanged events, repeats folded, until every
  // one of `jobs` is ready.
  std::map<std::string, std::vector<DownloadStatus>> roads_until_ready(const std::vector<std::string>& jobs) {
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
      if (changed->job.status == DownloadStatus::ready) ++ready;
    }
    return seen;
  }

  testing::TempDir dir_;
  InstallBed bed_{dir_ / "data"};
  testing::FakeArtifactHost host_;
  testing::HttpServer server_{host_.handler()};
  WorkerSettings settings_;
  std::shared_ptr<DownloadManager> manager_;
  std::optional<rt::BroadcastReceiver<DownloadEvent>> events_;
};

const std::vector<DownloadStatus> kWholeRoad = {DownloadStatus::downloading, DownloadStatus::verifying,
                                                DownloadStatus::installing, DownloadStatus::ready};

TEST_F(DownloadManagerTest, RequestsOutsideTheRunningTaskAreRefused) {
  auto made = DownloadManager::create(bed_.store(), bed_.data_dir());
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->set_concurrency(3).error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_TRUE((*made)->shutdown());

  start();
  EXPECT_TRUE(manager_->start());  // a second start while it runs does nothing
  EXPECT_TRUE(manager_->set_concurrency(3));
  EXPECT_EQ(manager_->set_concurrency(9).error().code, "INVALID_CONCURRENCY");
  EXPECT_TRUE(manager_->shutdown());
  EXPECT_TRUE(manager_->shutdown());
  const auto after = manager_->set_concurrency(2);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_EQ(after.error().message,
            "O gerenciador de downloads está encerrado. Reabra o aplicativo para continuar.");
  EXPECT_EQ(manager_->start().error().code, "DOWNLOAD_MANAGER_STOPPED");
}

TEST_F(DownloadManagerTest, RawZipAndRarGamesGoTheWholeRoad) {
  start();
  ASSERT_TRUE(manager_->set_concurrency(3));
  const std::string rom(150 * 1024, 'r');
  fixtures::RarArchive rar;
  fixtures::RarMember member;
  member.name = "game/rom.sfc";
  member.data = rom;
  rar.members.push_back(member);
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
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job / "a1.part"));
  // A pause of a paused job changes nothing and succeeds.
  EXPECT_TRUE(manager_->pause(job));

  ASSERT_TRUE(manager_->resume(job));
  EXPECT_TRUE(reaches(job, DownloadStatus::ready));
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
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
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  EXPECT_EQ(manager_->remove({job, job}).value_or(0), 1u);
}

TEST_F(DownloadManagerTest, ConcurrencyBoundsTheRunningJobsAndARunningJobCannotBeRemoved) {
  start();
  ASSERT_TRUE(manager_->set_concurrency(1));
  const std::string first = manager_
                                ->enqueue(served_game(1, "one.sfc", std::string(300 * 1024, '1'),
                                                      [](testing::Artifact& a) { a.stall_at_percent = 50; }))
                                ->id;
  wait_for_stall();
  const std::string second = manager_->enqueue(served_game(2, "two.sfc", std::string(1024, '2')))->id;
  ASSERT_TRUE(manager_->set_concurrency(1));  // a turn of the loop: still no room
  EXPECT_EQ(bed_.status(second), DownloadStatus::queued);
  EXPECT_EQ(manager_->remove({second, first}).error().code, "DOWNLOAD_STILL_ACTIVE");

  ASSERT_TRUE(manager_->set_concurrency(2));
  EXPECT_EQ(states_until(second, DownloadStatus::ready), kWholeRoad);
  EXPECT_EQ(bed_.status(first), DownloadStatus::downloading);
  server_.release();
  EXPECT_TRUE(reaches(first, DownloadStatus::ready));
  EXPECT_EQ(manager_->clear({DownloadStatus::queued, DownloadStatus::ready}).value_or(0), 2u);
}

TEST_F(DownloadManagerTest, AnUnavailableHostIsRetriedAfterItsRetryAfter) {
  start();
  InstallManifest manifest = served_game(1, "rom.sfc", std::string(2048, 'x'));
  host_.script("/rom.sfc", {{503, {{"Retry-After", "0"}}, "busy"}, {503, {}, "busy"}});
  const std::string job = manager_->enqueue(manifest)->id;
  bool quiet_progress = false;
  for (;;) {
    auto item = events_->recv({}, rt::Deadline(std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(item);
    if (item->lagged()) continue;
    const DownloadEvent& event = item->value();
    if (const auto* progress = std::get_if<DownloadEvent::Progress>(&event.value)) {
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
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);
  EXPECT_TRUE(stdfs::exists(bed_.at("downloads") / job / "a1.part"));

  start();
  EXPECT_EQ(bed_.status(job), DownloadStatus::paused);  // nothing resumes it by itself
  ASSERT_TRUE(manager_->resume(job));
  EXPECT_TRUE(reaches(job, DownloadStatus::ready));
}

TEST_F(DownloadManagerTest, PrioritizeTakesThePlaceOfTheLastRunningJob) {
  start();
  ASSERT_TRUE(manager_->set_concurrency(1));
  const std::string running =
      manager_
          ->enqueue(served_game(1, "one.sfc", std::string(300 * 1024, '1'),
                                [](testing::Artifact& a) { a.stall_at_percent = 50; }))
          ->id;
  wait_for_stall();
  const std::string waiting = manager_->enqueue(served_game(2, "two.sfc", std::string(1024, '2')))->id;
  ASSERT_TRUE(manager_->pause(waiting));
  EXPECT_EQ(bed_.status(waiting), DownloadStatus::paused);
  ASSERT_TRUE(manager_->prioritize(waiting));
  EXPECT_TRUE(reaches(waiting, DownloadStatus::ready));
  // The preempted job went back to the queue and runs again after it.
  EXPECT_TRUE(reaches(running, DownloadStatus::ready));
}

}  // namespace
}  // namespace launcher
