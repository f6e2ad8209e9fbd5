// The installation killed outright (SIGKILL) in a child process at every
// durable step and at moments spread over its whole run, then start-up
// reconciliation: each run must end with the game either as it was before or
// fully installed from the new job, never with half an installation, and
// nothing outside the data directory may change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/install_job.hpp"
#include "install/receipt_check.hpp"
#include "install/reconcile.hpp"
#include "store/store.hpp"
#include "testing/archive_builders.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstallBed;
using testing::PackageSpec;

// Enough bytes and files that a kill at a random moment lands inside the
// hashing, the extraction and the removals as well as between them.
std::vector<PackageSpec> packages(char seed) {
  std::vector<fixtures::ZipEntry> entries;
  for (int i = 0; i < 12; ++i)
    entries.emplace_back("data/part-" + std::to_string(i) + ".bin",
                         std::string(8 * 1024 + i, static_cast<char>(seed + i)));
  return {{"game.sfc", ArtifactFormat::raw, std::string(128 * 1024, seed)},
          {"data.zip", ArtifactFormat::zip, fixtures::write_zip(entries)}};
}

// What a run may end with.
struct Expected {
  std::optional<Installation> old_installation;  // none: not installed before
  std::string new_job;
  std::vector<PackageSpec> new_packages;
};

class InstallCrash : public ::testing::Test {
 protected:
  // A data directory with the game's new job verified and, when `replacing`,
  // an older installation in place; and a folder beside it that no run may
  // touch. Copied afresh for every run.
  void make_template(bool replacing) {
    stdfs::remove_all(template_);
    InstallBed bed(template_ / "data");
    const std::string game = InstallBed::game(1);
    if (replacing) {
      const auto old_packages = packages('a');
      const std::string old_job =
          bed.verified_job(bed.manifest(game, old_packages, "game.sfc", 'a'), old_packages);
      const auto control = rt::watch(DownloadControl::run);
      auto installed =
          install_job_with_events(bed.store(), bed.data_dir(), old_job, control.receiver, nullptr);
      ASSERT_TRUE(installed) << installed.error();
      expected_.old_installation = *installed;
    }
    expected_.new_packages = packages('n');
    expected_.new_job =
        bed.verified_job(bed.manifest(game, expected_.new_packages, "game.sfc", 'c'), expected_.new_packages);
    stdfs::create_directories(template_ / "outside/keep");
    std::ofstream(template_ / "outside/keep/file") << "x";
    stdfs::create_directory_symlink(template_ / "outside", template_ / "data/link-to-outside");
  }

  // A fresh copy of the template for one run.
  stdfs::path fresh_run() {
    const stdfs::path run = runs_ / std::to_string(++run_count_);
    stdfs::create_directories(runs_);
    stdfs::copy(template_, run, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    // The copy's link must lead to the copy's own outside folder.
    stdfs::remove(run / "data/link-to-outside");
    stdfs::create_directory_symlink(run / "outside", run / "data/link-to-outside");
    return run;
  }

  // Runs the installation in a child. With `point` the child kills itself
  // there; with `delay` the test kills it after that long. Returns whether it
  // was killed.
  bool run_child(const stdfs::path& run, std::optional<Checkpoint> point,
                 std::optional<std::chrono::microseconds> delay) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto store = CatalogStore::open(run / "data/library.sqlite");
      if (!store) ::_exit(3);
      const auto control = rt::watch(DownloadControl::run);
      InstallSeams seams;
      seams.checkpoint = [point](Checkpoint reached) {
        if (point && reached == *point) ::kill(::getpid(), SIGKILL);
      };
      auto installed =
          install_job_with_events(*store, run / "data", expected_.new_job, control.receiver, nullptr, seams);
      ::_exit(installed ? 0 : 4);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the uninterrupted installation failed";
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Reconciles the run and checks it ended in the old or the new state.
  void check_after_reconciliation(const stdfs::path& run, const std::vector<std::string>& outside_before) {
    auto store = CatalogStore::open(run / "data/library.sqlite");
    ASSERT_TRUE(store) << store.error();
    auto reconciled = reconcile_installations(*store, run / "data");
    ASSERT_TRUE(reconciled) << reconciled.error();

    const std::string game = InstallBed::game(1);
    const stdfs::path game_folder = run / "data/installations" / game;
    const auto recorded = store->installation(game).value();
    std::vector<std::string> folders;
    if (stdfs::exists(game_folder))
      for (const auto& entry : stdfs::directory_iterator(game_folder))
        folders.push_back(entry.path().filename());

    if (recorded && recorded->relative_path == installation_relative_path(game, expected_.new_job)) {
      ++new_states_;
      EXPECT_EQ(store->download_job(expected_.new_job).value().status, DownloadStatus::ready);
      EXPECT_EQ(folders, std::vector<std::string>{expected_.new_job}) << "the previous folder is still there";
      std::ifstream rom(run / "data" / recorded->relative_path / "content/game.sfc", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rom), {}), expected_.new_packages[0].bytes);
    } else {
      ++old_states_;
      EXPECT_EQ(recorded, expected_.old_installation);
      std::vector<std::string> expected_folders;
      if (expected_.old_installation)
        expected_folders.push_back(stdfs::path(expected_.old_installation->relative_path).filename());
      EXPECT_EQ(folders, expected_folders) << "half an installation was left";
      EXPECT_NE(store->download_job(expected_.new_job).value().status, DownloadStatus::ready);
    }
    if (recorded) {
      // The recorded folder passes the full check.
      auto root = managed_root(run / "data");
      ASSERT_TRUE(root);
      auto folder = directory_at(*root, recorded->relative_path);
      ASSERT_TRUE(folder) << folder.error();
      auto receipt = read_receipt(*folder);
      ASSERT_TRUE(receipt) << receipt.error();
      EXPECT_EQ(receipt->installation, *recorded);
      const auto control = rt::watch(DownloadControl::run);
      auto checked = verify_receipt_to(*store, *folder, *receipt, control.receiver, false, &*recorded);
      EXPECT_TRUE(checked) << checked.error();
    }
    if (stdfs::exists(run / "data/trash")) {
      EXPECT_TRUE(stdfs::is_empty(run / "data/trash"));
    }
    // No copy of an attempt is left, and the downloaded files stay exactly
    // as long as the job may still need them.
    if (stdfs::exists(run / "data/staging")) {
      EXPECT_TRUE(stdfs::is_empty(run / "data/staging")) << "a staging copy was left";
    }
    const stdfs::path downloads = run / "data/downloads" / expected_.new_job;
    if (store->download_job(expected_.new_job).value().status == DownloadStatus::ready) {
      EXPECT_FALSE(stdfs::exists(downloads)) << "the installed job's partial files were left";
    } else {
      for (std::size_t i = 0; i < expected_.new_packages.size(); ++i) {
        std::ifstream part(downloads / ("a" + std::to_string(i + 1) + ".part"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(part), {}), expected_.new_packages[i].bytes);
      }
    }
    EXPECT_EQ(testing::snapshot_tree(run / "outside"), outside_before);
  }

  // Kills the installation at each of its durable steps.
  void crash_at_each_step(bool replacing) {
    make_template(replacing);
    const auto outside_before = testing::snapshot_tree(template_ / "outside");
    for (Checkpoint point : {Checkpoint::extracted, Checkpoint::receipt_written, Checkpoint::staged,
                             Checkpoint::promoted, Checkpoint::committed}) {
      SCOPED_TRACE(static_cast<int>(point));
      const stdfs::path run = fresh_run();
      EXPECT_TRUE(run_child(run, point, std::nullopt));
      check_after_reconciliation(run, outside_before);
    }
    // Both ends must have been reached, or the steps all fell on one side.
    EXPECT_GT(old_states_, 0);
    EXPECT_GT(new_states_, 0);
  }

  // Kills the installation at moments spread over a whole run, wherever they
  // fall: inside hashing, extraction, flushes and removals too.
  void crash_at_any_moment(bool replacing) {
    make_template(replacing);
    const auto outside_before = testing::snapshot_tree(template_ / "outside");

    // Once without a kill, to learn how long a whole run takes.
    const stdfs::path timing_run = fresh_run();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_child(timing_run, std::nullopt, std::nullopt));
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    check_after_reconciliation(timing_run, outside_before);

    constexpr int kTimedRuns = 16;
    for (int i = 0; i < kTimedRuns; ++i) {
      const auto delay = whole * i / kTimedRuns;
      SCOPED_TRACE(delay.count());
      const stdfs::path run = fresh_run();
      run_child(run, std::nullopt, delay);
      check_after_reconciliation(run, outside_before);
    }
  }

  testing::TempDir dir_{"launcher-crash"};
  stdfs::path template_ = dir_ / "template";
  stdfs::path runs_ = dir_ / "runs";
  int run_count_ = 0;
  Expected expected_;
  int old_states_ = 0;
  int new_states_ = 0;
};

TEST_F(InstallCrash, AFirstInstallationKilledAtAnyStepEndsWholeOrNotAtAll) {
  crash_at_each_step(false);
}

TEST_F(InstallCrash, AFirstInstallationKilledAtAnyMomentEndsWholeOrNotAtAll) {
  crash_at_any_moment(false);
}

TEST_F(InstallCrash, AReplacementKilledAtAnyStepKeepsTheOldOrTheNewInstallation) {
  crash_at_each_step(true);
}

TEST_F(InstallCrash, AReplacementKilledAtAnyMomentKeepsTheOldOrTheNewInstallation) {
  crash_at_any_moment(true);
}

}  // namespace
}  // namespace launcher
