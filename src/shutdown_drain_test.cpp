// The drain against the application's real managers: a started download
// manager on the loopback artifact host and a session manager whose sessions
// run the stand-in emulator under the real supervisor.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloads/download_manager.hpp"
#include "sessions/stop_emulator.hpp"
#include "src/app_state.hpp"
#include "src/download_commands.hpp"
#include "src/shutdown.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/held_disk_space.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/ordered_log.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/supervisor_host.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::SessionBed;

using fixtures::read_file;
using fixtures::read_file_if_present;

using Journal = testing::OrderedLog;

// The application's own targets, with the calls written to the journal. The
// test may run something between the listing of the sessions and their stops,
// and may turn the download manager's outcome into a failure after the real
// stop (the only stand-in: nothing here makes the real manager fail to stop).
class ObservedTargets final : public DrainTargets {
 public:
  // Wraps the targets application_drain_targets builds for `app`, so every call reaches the real
  // managers; `journal` must outlive this object.
  ObservedTargets(AppState& app, Journal& journal)
      : real_(application_drain_targets(app)), journal_(journal) {}

  Result<void> stop_downloads() override {
    journal_.add("downloads");
    // The entry is written before the real stop, so its place shows when the drain reached the
    // downloads, not when they finished.
    auto stopped = real_->stop_downloads();
    // The injected failure replaces only a successful stop; a real failure passes through
    // unchanged.
    if (stopped && downloads_failure) return fail(*downloads_failure);
    return stopped;
  }
  std::vector<std::string> active_session_ids() override {
    auto ids = real_->active_session_ids();
    // The hook sees the listed ids before any is stopped, so it can end a session that the drain
    // still counts as running.
    if (after_listing) after_listing(ids);
    return ids;
  }
  Result<void> stop_session(std::string_view id) override {
    auto stopped = real_->stop_session(id);
    // Each stop is journaled after it returns, as "stopped" or the error code, e.g. "session <id>
    // SESSION_NOT_RUNNING".
    journal_.add("session " + std::string(id) + " " + (stopped ? "stopped" : stopped.error().code));
    return stopped;
  }

  std::optional<LauncherError> downloads_failure;
  std::function<void(const std::vector<std::string>&)> after_listing;

 private:
  std::unique_ptr<DrainTargets> real_;
  Journal& journal_;
};

class RealDrainTest : public ::testing::Test {
 protected:
  // Releasing the held disk and the stalled server first lets any worker blocked on them finish,
  // so the shutdowns below can return. Their results are ignored because a test may already have
  // drained the managers.
  ~RealDrainTest() override {
    disk_->release();
    server_.release();
    if (!app_) return;
    (void)app_->download_manager->shutdown();
    (void)app_->session_manager.shutdown();
  }

  // The application over the bed: downloads started, sessions running the
  // stand-in emulator with `emulator_args`, behind a script that records
  // each emulator's process id.
  void start(std::vector<std::string> emulator_args) {
    WorkerSettings settings;
    settings.transfer.connect_timeout = settings.transfer.read_timeout = 5s;
    // The mirror hosts use the reserved .invalid domain, so nothing here can reach a real host.
    settings.mirrors.domain = "archive.invalid";
    settings.mirrors.metadata_base = "https://archive.invalid";
    settings.mirrors.server_suffix = ".archive.invalid";
    // Sharing disk_ with the workers lets a test hold one at its disk step (wait_reached) and free
    // it with release().
    settings.disk = disk_;
    auto downloads = DownloadManager::create(bed_.store(), bed_.data(), settings);
    ASSERT_TRUE(downloads) << downloads.error();
    ASSERT_TRUE((*downloads)->start());

    SessionManagerOptions options;
    options.builder = testing::stand_in_builder(bed_.counted(testing::fake_emulator()),
                                                std::move(emulator_args), bed_.temp().path());
    options.timings.ready_wait = 5s;
    auto sessions = bed_.start(std::move(options), testing::supervisor_host());
    ASSERT_TRUE(sessions) << sessions.error();

    app_.emplace(CatalogStore::open(bed_.database()).value(),
                 AccessManager("https://catalogo.example.test", true, credentials_), bed_.data(),
                 std::move(*downloads), std::move(*sessions), nullptr, bed_.emulators());
    // targets_ is built only after app_ exists, since it wraps app_'s own managers.
    targets_.emplace(*app_, journal_);
  }

  // A one-artifact download of the bed's game that is not installed.
  // Its transfer stalls halfway until the server is released.
  std::string enqueue_served_game(std::size_t size) {
    const std::string bytes(size, 'd');
    InstallManifest manifest = testing::make_manifest(SessionBed::absent_game(), "nes", 1, bytes.size());
    manifest.artifacts[0].url = server_.url("/rom.nes");
    manifest.artifacts[0].sha256 = sha256_hex(bytes);
    testing::Artifact served;
    served.blob = testing::Blob::bytes(bytes);
    served.etag = "\"v1\"";
    served.stall_at_percent = 50;
    host_.put("/rom.nes", served);
    auto job = app_->download_manager->enqueue(manifest);
    EXPECT_TRUE(job) << job.error();
    // A failed enqueue returns an empty id, after the EXPECT has already marked the test failed.
    return job ? job->id : std::string();
  }

  // Launches `game` and waits until its emulator is ready for signals; the
  // session and its emulator's process id.
  std::pair<Session, pid_t> launch(const std::string& game) {
    auto launched = app_->session_manager.launch_game(game);
    EXPECT_TRUE(launched) << launched.error();
    if (!launched) return {};
    // Polls the session's stdout log until it holds exactly "ready\n".
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file_if_present(*launched->log_path / "stdout.log") == "ready\n"; }));
    // The newest start the bed counted is taken as this session's emulator, which holds only while
    // launches run one at a time.
    return {*launched, bed_.starts().back()};
  }

  SessionBed bed_;
  testing::FakeArtifactHost host_;
  testing::HttpServer server_{host_.handler()};
  std::shared_ptr<testing::HeldDiskSpace> disk_ = std::make_shared<testing::HeldDiskSpace>();
  std::shared_ptr<testing::MemoryCredentialStore> credentials_ =
      std::make_shared<testing::MemoryCredentialStore>();
  Journal journal_;
  std::optional<AppState> app_;
  std::optional<ObservedTargets> targets_;
};

TEST_F(RealDrainTest, APauseHeldByItsWorkerIsAnsweredBeforeTheDownloadsStop) {
  start({"--announce", "--wait"});
  const std::string job = enqueue_served_game(300 * 1024);
  ASSERT_TRUE(disk_->wait_reached()) << "the worker took its first chunk";

  Result<void> drained;
  std::jthread drain;
  std::jthread command([&] {
    // The command takes a read slot of the operations gate and keeps it until its thread ends, so
    // the drain's write() must wait for it.
    auto inside = app_->operation();
    ASSERT_TRUE(inside) << inside.error();
    auto paused = download_pause(*app_, *inside, job);
    journal_.add(paused ? "pause answered" : "pause " + paused.error().code);
  });
  // Destroyed before either thread is joined: a failed assertion below must
  // not leave them waiting for the held worker.
  struct Release {
    const testing::HeldDiskSpace& disk;
    ~Release() { disk.release(); }
  } release{*disk_};
  // The drain starts only once the pause holds its slot; otherwise the drain could take the gate
  // first and the pause would fail with APP_CLOSING.
  ASSERT_TRUE(testing::eventually([&] { return app_->operations.readers() == 1; }));
  drain = std::jthread([&] { drained = drain_operations(*app_, *targets_); });
  // One waiting writer shows the drain is blocked in write(), past the cancel calls but before
  // stop_downloads.
  ASSERT_TRUE(testing::eventually([&] { return app_->operations.writers_waiting() == 1; }));
  EXPECT_TRUE(journal_.entries().empty()) << "nothing is stopped while the pause waits for its worker";
  EXPECT_EQ(app_->catalog_store.download_job(job)->status, DownloadStatus::downloading);

  // Freeing the disk lets the worker finish its chunk and honour the pause, so the command's
  // answer is journaled before "downloads".
  disk_->release();
  command.join();
  drain.join();
  EXPECT_TRUE(drained) << drained.error();
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{"pause answered", "downloads"}));
  EXPECT_EQ(app_->catalog_store.download_job(job)->status, DownloadStatus::paused);
  EXPECT_TRUE(stdfs::exists(bed_.data() / "downloads" / job / "a1.part")) << "the partial file is kept";
  // After the drain, the manager refuses new work with DOWNLOAD_MANAGER_STOPPED, showing that
  // stop_downloads really stopped it.
  EXPECT_EQ(app_->download_manager->pause(job).error().code, "DOWNLOAD_MANAGER_STOPPED");
  EXPECT_FALSE(app_->operations.writer_holds());
}

TEST_F(RealDrainTest, ASessionThatEndedOnItsOwnIsSkippedAndTheOthersAreStopped) {
  start({"--announce", "--wait"});
  std::map<std::string, pid_t> emulators;
  std::vector<Session> launched;
  // Three sessions of different games, each launched and ready before the next, so every pid is
  // matched to its own session.
  for (int n = 0; n < 3; ++n) {
    auto [session, pid] = launch(SessionBed::nes_game(n));
    emulators[session.id] = pid;
    launched.push_back(session);
  }
  std::string gone;
  // The first listed session's emulator ends by itself after the listing,
  // before the drain asks the supervisor to stop it.
  targets_->after_listing = [&](const std::vector<std::string>& ids) {
    ASSERT_EQ(ids.size(), 3u);
    gone = ids[0];
    ::kill(emulators.at(gone), SIGTERM);
    ASSERT_TRUE(testing::eventually([&] {
      const auto active = app_->session_manager.active_sessions();
      return std::none_of(active.begin(), active.end(), [&](const Session& s) { return s.id == gone; });
    }));
  };
  auto drained = drain_operations(*app_, *targets_);
  EXPECT_TRUE(drained) << drained.error();
  const auto entries = journal_.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "downloads");
  // The ended session is listed first and fails with SESSION_NOT_RUNNING, yet the drain succeeds
  // and the other two are still stopped.
  EXPECT_EQ(entries[1], "session " + gone + " SESSION_NOT_RUNNING");
  EXPECT_EQ(entries[2].substr(entries[2].size() - 8), " stopped");
  EXPECT_EQ(entries[3].substr(entries[3].size() - 8), " stopped");
  EXPECT_TRUE(app_->session_manager.active_sessions().empty());
  for (const Session& session : launched) {
    const auto row = bed_.row(session);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ended_at) << "every row is closed: " << session.id;
  }
}

TEST_F(RealDrainTest, AFailedDownloadManagerAndAForcedSessionGiveTwoLinesDownloadsFirst) {
  // With --ignore-term the emulator ignores SIGTERM, so the supervisor must force it after its
  // grace and stop_session fails with SESSION_FORCED.
  start({"--ignore-term", "--announce", "--wait"});
  auto [session, pid] = launch(SessionBed::nes_game(0));
  // The failure is injected after the real stop succeeds, so the drain's first message is
  // download_worker_failed's.
  targets_->downloads_failure = download_worker_failed();
  testing::RecordingAppHandle handle;
  Shutdown shutdown(*app_, handle, *targets_);
  // shutdown() claims the flag and starts the task; join() then waits until run_task has finished
  // the drain and shown the dialog.
  shutdown.shutdown();
  shutdown.join();

  EXPECT_EQ(journal_.entries(),
            (std::vector<std::string>{"downloads", "session " + session.id + " SESSION_FORCED"}));
  const auto row = bed_.row(session);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, session_status::stopped_forcefully);
  // Signal 0 only tests whether the process exists; -1 means the pid is gone.
  EXPECT_EQ(::kill(pid, 0), -1) << "the emulator is gone";

  auto dialogs = handle.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, kShutdownDialogTitle);
  EXPECT_EQ(dialogs[0].message, download_worker_failed().message + "\n" + session_forced().message)
      << "the downloads' line first, then the session's, without codes";
  EXPECT_EQ(app_->closing.load(), kAppClosed) << "closed before the dialog is dismissed";
  // There is no exit yet: run_task hands the exit to the dialog's dismissal callback, which
  // dismissed() runs next with code 1.
  EXPECT_TRUE(handle.exits().empty());
  dialogs[0].dismissed();
  EXPECT_EQ(handle.exits(), std::vector<int>{1});
}

}  // namespace
}  // namespace launcher
