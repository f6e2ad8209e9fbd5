/*
 * Exercises reconcile_installations and discard_promoted_installation, together with the
 * uninstall_game and verify_installation functions whose interrupted runs reconciliation settles.
 * Each test builds a data folder through InstallBed: it queues a job, lays out a folder with its
 * receipt, forces a status and records rows. It then runs reconciliation with standard error
 * captured. It compares tree snapshots, the recorded row and the job status before and after. The
 * Reconcile fixture's set_up places a game(1) job's folder in trash/ or at its promoted place and
 * fills the installations row as the Recorded value says. later_job_to_record adds a game(2) job,
 * so a test can show that an entry left unsettled does not stop the jobs after it. The Uninstall
 * fixture starts from a recorded, ready installation. Its crash tests kill a child at a checkpoint
 * or at a traced system-call stop, then check what the next start makes of the result.
 */
#include "install/reconcile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "install/installed_game.hpp"
#include "store/store.hpp"
#include "testing/immutable_file.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::InstallBed;

// Content laid into every test folder: one file at the top and one in a subfolder, so snapshots
// cover nested entries. The bytes of game.sfc equal the manifest's "rom" package, so a receipt
// check passes unless a test changes them.
const std::vector<testing::ContentFile> kGameFiles = {{"game.sfc", "rom"}, {"docs/manual.txt", "read me"}};
// The lines that name what is left for the user: a folder, a file, a link,
// anything else.
constexpr std::string_view kFolderLeftLine =
    "Pasta de instalação alterada ou incompleta, mantida como estava para revisão: ";
// Expected for regular files: a file where a trashed folder would be, a file set aside in trash/,
// and a partial file with a second hard link.
constexpr std::string_view kFileLeftLine = "Arquivo mantido como estava para revisão: ";
// Expected for a symbolic link standing where a trashed folder, a download folder or a staging
// copy would be; the link is named and never followed.
constexpr std::string_view kLinkLeftLine = "Link simbólico mantido como estava para revisão: ";
// Expected for an entry that is neither, such as the FIFO made where trash/ itself would be.
constexpr std::string_view kOtherLeftLine =
    "Item que não é pasta nem arquivo comum, mantido como estava para revisão: ";
// Expected when a folder stands where a job's partial download file should be.
constexpr std::string_view kPartialPlaceLeftLine =
    "Pasta no lugar de um arquivo parcial de download, mantida como estava para revisão: ";

// Builds one whole expected line: the message, the path below the data folder, then a newline.
// Tests compare the entire captured output, so any extra or missing line fails them.
std::string left_line(std::string_view text, std::string_view relative) {
  return std::string(text) + std::string(relative) + "\n";
}

// Runs `body` in a child process and returns its exit code (-1 when it did
// not exit normally). The child never returns into the test.
int in_child(const std::function<int()>& body) {
  // The child runs with a copy of the parent's memory, so whatever body changes there never
  // reaches the test process.
  const pid_t child = ::fork();
  // _exit skips atexit handlers and the test framework's teardown; body's return value becomes the
  // exit status, and a body that calls _exit itself, such as a checkpoint hook with 42, ends the
  // child the same way.
  if (child == 0) ::_exit(body());
  int status = 0;
  // A failed fork, a failed wait, or a child ended by a signal all give -1. Only normal exits
  // reach WEXITSTATUS, which yields 0 to 255.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The place a folder is found at start-up.
enum class Place { trash, promoted };
// What the game's installations row holds: nothing, this folder's
// installation, another folder's, or this folder's place with another
// installation time.
enum class Recorded { absent, this_folder, another, this_place_otherwise };
// What reconciliation made of the folder: `left` is kept and named.
enum class Reconciled { restored, removed, recorded, kept, left };

// One row of the state table: where the folder lies, the status forced on its job, what the
// installations row holds, and what reconciliation must make of it.
struct ReconcileCase {
  Place place;
  DownloadStatus status;
  Recorded recorded;
  Reconciled outcome;
};

// Fixture that builds one game(1) job in any of the states a start can find it in.
class Reconcile : public ::testing::Test {
 protected:
  // A job of game(1) with a folder at `place` and the row `recorded`.
  struct Setup {
    // Id of the queued game(1) job whose folder is laid out.
    std::string job;
    // Receipt written into that folder; its installation is what a successful recording must
    // store.
    Receipt receipt;
    // Installation of a job id that is never queued, laid out in its own promoted folder; it fills
    // the row for Recorded::another.
    Installation other;
  };

  // Order matters: the job is queued first so its id names the folder, the status is forced after
  // the folder exists, and rows are recorded last, from receipts already on disk.
  Setup set_up(InstallBed& bed, Place place, DownloadStatus status, Recorded recorded) {
    Setup setup;
    const InstallManifest manifest =
        bed.manifest(game_, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
    setup.job = bed.queue(manifest);
    // A trashed folder is named by its job id directly under trash/; a promoted one lies at
    // installation_relative_path of the game and the job.
    const std::string where =
        place == Place::trash ? "trash/" + setup.job : installation_relative_path(game_, setup.job);
    setup.receipt = bed.lay_out(where, setup.job, manifest, kGameFiles);
    bed.force_status(setup.job, status);
    // The installation of a job that has left the queue, in its own folder.
    const std::string other_job = testing::game_id(88);
    // The other folder is laid out in every case, recorded or not; only Recorded::another points
    // the row at it.
    setup.other = bed.lay_out(installation_relative_path(game_, other_job), other_job, manifest, kGameFiles)
                      .installation;
    if (recorded == Recorded::this_folder) bed.record(setup.receipt.installation);
    if (recorded == Recorded::another) bed.record(setup.other);
    // Same place and receipt, but a different installed_at, so the row names this folder's place
    // yet disagrees with its receipt.
    if (recorded == Recorded::this_place_otherwise) {
      Installation otherwise = setup.receipt.installation;
      otherwise.installed_at = "2030-01-01T00:00:00+00:00";
      bed.record(otherwise);
    }
    return setup;
  }

  // A job of game(2) queued after game(1)'s, whose promoted folder waits to
  // be recorded.
  std::string later_job_to_record(InstallBed& bed) {
    // A different game, so it takes another game lock: tests that hold game(1)'s lock still expect
    // this job to reach ready.
    const std::string other_game = InstallBed::game(2);
    const InstallManifest manifest =
        bed.manifest(other_game, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
    const std::string later = bed.queue(manifest);
    bed.lay_out(installation_relative_path(other_game, later), later, manifest, kGameFiles);
    // Promoted and unrecorded with status installing: by the state table, such a folder is
    // checked, recorded, and its job set ready.
    bed.force_status(later, DownloadStatus::installing);
    return later;
  }

  // Game of every job set_up makes.
  const std::string game_ = InstallBed::game(1);
};

// Each row as it is; a trash row also once more with its job cleared from the
// queue, which must not change what becomes of the folder.
std::vector<std::pair<ReconcileCase, bool>> with_trash_of_cleared_jobs(
    const std::vector<ReconcileCase>& rows) {
  // Promoted rows appear once; trash rows appear twice, queued (false) and cleared (true), since a
  // cleared job's trashed folder is settled by its receipt instead of by the queue.
  std::vector<std::pair<ReconcileCase, bool>> cases;
  for (const ReconcileCase& row : rows) {
    cases.emplace_back(row, false);
    if (row.place == Place::trash) cases.emplace_back(row, true);
  }
  return cases;
}

// Drives every row of the table through a fresh data folder and checks disk, row, status and
// standard error for that row's outcome.
TEST_F(Reconcile, EveryStateAFolderCanBeFoundInIsResolved) {
  using S = DownloadStatus;
  const std::vector<ReconcileCase> rows = {
      // An uninstall stopped before the database changed: the folder goes back.
      {Place::trash, S::ready, Recorded::this_folder, Reconciled::restored},
      // An uninstall stopped after it, or a folder nobody records: it goes.
      {Place::trash, S::ready, Recorded::absent, Reconciled::removed},
      {Place::trash, S::ready, Recorded::another, Reconciled::removed},
      {Place::trash, S::canceled, Recorded::absent, Reconciled::removed},
      // The row names this folder's place but differs from its receipt:
      // neither can be trusted over the other, so both stay.
      {Place::trash, S::ready, Recorded::this_place_otherwise, Reconciled::left},
      // Promoted but not recorded: checked and recorded.
      {Place::promoted, S::verifying, Recorded::absent, Reconciled::recorded},
      {Place::promoted, S::installing, Recorded::absent, Reconciled::recorded},
      {Place::promoted, S::paused, Recorded::another, Reconciled::recorded},
      {Place::promoted, S::error, Recorded::absent, Reconciled::recorded},
      // The game's installation: nothing to do.
      {Place::promoted, S::ready, Recorded::this_folder, Reconciled::kept},
      // Finished but not the installation, or canceled: it goes.
      {Place::promoted, S::ready, Recorded::absent, Reconciled::removed},
      {Place::promoted, S::ready, Recorded::another, Reconciled::removed},
      {Place::promoted, S::canceled, Recorded::absent, Reconciled::removed},
      {Place::promoted, S::canceled, Recorded::another, Reconciled::removed},
      // Still downloading: left alone.
      {Place::promoted, S::queued, Recorded::absent, Reconciled::kept},
      {Place::promoted, S::downloading, Recorded::another, Reconciled::kept},
  };
  // Each pass starts from a new temporary folder, so no row sees what an earlier one left.
  for (const auto& [row, cleared] : with_trash_of_cleared_jobs(rows)) {
    // The trace prints the place, the status text, the Recorded value as an integer and whether
    // the job was cleared, so a failure names its row.
    SCOPED_TRACE(std::string(row.place == Place::trash ? "trash " : "promoted ") +
                 std::string(enum_text(row.status)) + " recorded " +
                 std::to_string(static_cast<int>(row.recorded)) + (cleared ? " cleared" : ""));
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const Setup setup = set_up(bed, row.place, row.status, row.recorded);
    // forget_job drops the job from the queue; the folder itself stays where set_up put it.
    if (cleared) bed.forget_job(setup.job);
    const stdfs::path trash = bed.at("trash") / setup.job;
    const stdfs::path promoted = bed.at(installation_relative_path(game_, setup.job));
    const stdfs::path found = row.place == Place::trash ? trash : promoted;
    // Taken before the run, so a restored folder can be compared at its new place and an untouched
    // one at its old.
    const auto before = testing::snapshot_tree(found);
    const auto recorded_before = bed.recorded(game_);

    ::testing::internal::CaptureStderr();
    auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconciled) << reconciled.error();
    const std::string relative =
        row.place == Place::trash ? "trash/" + setup.job : installation_relative_path(game_, setup.job);
    // Only a `left` outcome prints, and then exactly one line naming the folder where it was
    // found; every other outcome is silent.
    EXPECT_EQ(told, row.outcome == Reconciled::left ? left_line(kFolderLeftLine, relative) : "");

    switch (row.outcome) {
      // Restored: the trash entry is gone, the promoted place holds the same tree, and the row,
      // which already named this folder, is unchanged.
      case Reconciled::restored:
        EXPECT_FALSE(stdfs::exists(trash));
        EXPECT_EQ(testing::snapshot_tree(promoted), before);
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        break;
      // Removed: the folder is gone, and neither the row nor the job's status moves.
      case Reconciled::removed:
        EXPECT_FALSE(stdfs::exists(found));
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        // Status is read only while the job is still queued; a cleared job has none.
        if (!cleared) {
          EXPECT_EQ(bed.status(setup.job), row.status);
        }
        break;
      // Recorded: the row now equals the receipt's installation, the job is ready, and the
      // folder's contents are untouched.
      case Reconciled::recorded:
        EXPECT_EQ(bed.recorded(game_), setup.receipt.installation);
        EXPECT_EQ(bed.status(setup.job), DownloadStatus::ready);
        EXPECT_EQ(testing::snapshot_tree(promoted), before);
        break;
      // Kept and left both mean no change on disk, in the row or in the status; they differ only
      // in the line checked above.
      case Reconciled::kept:
      case Reconciled::left:
        EXPECT_EQ(testing::snapshot_tree(found), before);
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        if (!cleared) {
          EXPECT_EQ(bed.status(setup.job), row.status);
        }
        break;
    }
  }
}

// Each place's case, with content that no longer matches the receipt, must be left and named while
// a later job is still settled.
TEST_F(Reconcile, AFolderThatDiffersFromItsReceiptStaysAndTheNextJobsAreSettled) {
  for (Place place : {Place::trash, Place::promoted}) {
    SCOPED_TRACE(place == Place::trash ? "trash" : "promoted");
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    // Trash with ready and promoted with installing, both unrecorded, are the states in which an
    // intact folder would be removed or recorded.
    const Setup setup =
        set_up(bed, place, place == Place::trash ? DownloadStatus::ready : DownloadStatus::installing,
               Recorded::absent);
    const std::string relative =
        place == Place::trash ? "trash/" + setup.job : installation_relative_path(game_, setup.job);
    const stdfs::path found = bed.at(relative);
    // "ROM" is as long as "rom", so sizes still match and only the contents differ from the
    // receipt.
    std::ofstream(found / "content/game.sfc", std::ios::trunc) << "ROM";
    // Queued after the changed folder's job, so reaching ready shows reconciliation went on past
    // the entry it left.
    const std::string later = later_job_to_record(bed);
    const auto before = testing::snapshot_tree(found);
    ::testing::internal::CaptureStderr();
    const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(testing::snapshot_tree(found), before);
    EXPECT_FALSE(bed.recorded(game_));
    EXPECT_EQ(bed.status(later), DownloadStatus::ready);
    EXPECT_EQ(told, std::string(kFolderLeftLine) + relative + "\n");
  }
}

// A canceled job's folder goes out of sight before it is removed. When the
// removal then fails, the folder is named where it lies, in trash/, and
// never by the place it has already left; the next start removes it.
TEST_F(Reconcile, AFolderSetAsideWhoseRemovalFailsIsNamedOnlyWhereItLies) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  // Canceled and unrecorded: by the state table this promoted folder is to be removed.
  const Setup setup = set_up(bed, Place::promoted, DownloadStatus::canceled, Recorded::absent);
  const stdfs::path promoted = bed.at(installation_relative_path(game_, setup.job));
  std::string told;
  {
    // The immutable file inside makes the removal fail after the folder is moved aside. It is
    // confined to this block; the second start below runs outside it.
    const testing::ImmutableFile held(promoted / "content/game.sfc");
    if (!held.set()) GTEST_SKIP() << "the file system or this process cannot make a file immutable";
    ::testing::internal::CaptureStderr();
    const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconciled) << reconciled.error();
  }
  // The promoted place is empty, so the folder was moved before its removal failed.
  EXPECT_FALSE(stdfs::exists(promoted));
  // The folder set aside carries a name starting with ".removing-" inside trash/, and exactly one
  // such entry exists.
  const std::vector<std::string> aside = testing::names_starting_with(bed.at("trash"), ".removing-");
  ASSERT_EQ(aside.size(), 1u);
  // Named once, by its path in trash/, and not by the promoted place it left.
  EXPECT_EQ(told, left_line(kFolderLeftLine, "trash/" + aside.front()));

  ::testing::internal::CaptureStderr();
  const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reconciled) << reconciled.error();
  // The second start removes the set-aside folder silently, leaving trash/ empty.
  EXPECT_TRUE(stdfs::is_empty(bed.at("trash")));
}

// The row names this trashed folder, but an empty folder already stands at its promoted place, so
// it cannot be moved back.
TEST_F(Reconcile, AFolderThatCannotGoBackBecauseItsPlaceIsTakenStays) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  const Setup setup = set_up(bed, Place::trash, DownloadStatus::ready, Recorded::this_folder);
  stdfs::create_directories(bed.at(installation_relative_path(game_, setup.job)));
  const auto before = testing::snapshot_tree(bed.at("trash") / setup.job);
  ASSERT_TRUE(reconcile_installations(bed.store(), bed.data_dir()));
  // The trashed copy, the empty folder and the row all stay as they were.
  EXPECT_EQ(testing::snapshot_tree(bed.at("trash") / setup.job), before);
  EXPECT_TRUE(stdfs::is_empty(bed.at(installation_relative_path(game_, setup.job))));
  EXPECT_EQ(bed.recorded(game_), setup.receipt.installation);
}

TEST_F(Reconcile, AReceiptNamingAnotherJobLeavesItsFolder) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  const InstallManifest manifest =
      bed.manifest(game_, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
  const std::string job = bed.queue(manifest);
  const stdfs::path promoted = bed.at(installation_relative_path(game_, job));
  // The receipt names game_id(99) as its job, not the queued job whose place the folder occupies.
  bed.lay_out(installation_relative_path(game_, job), testing::game_id(99), manifest, kGameFiles);
  bed.force_status(job, DownloadStatus::installing);
  const auto before = testing::snapshot_tree(promoted);
  ASSERT_TRUE(reconcile_installations(bed.store(), bed.data_dir()));
  EXPECT_EQ(testing::snapshot_tree(promoted), before);
  EXPECT_FALSE(bed.recorded(game_));
  // Not recorded and not advanced: the job stays installing for a later start.
  EXPECT_EQ(bed.status(job), DownloadStatus::installing);
}

// Other failures than a changed folder still end the start.
TEST_F(Reconcile, ADatabaseThatCannotRecordEndsItWithTheCommitsError) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  set_up(bed, Place::promoted, DownloadStatus::installing, Recorded::absent);
  // The trigger aborts any insert into installations, so recording the promoted folder fails in
  // the database.
  bed.sql("CREATE TRIGGER refuse BEFORE INSERT ON installations BEGIN SELECT RAISE(ABORT, 'no'); END");
  // A database failure is not an entry to name and skip; reconciliation returns the commit error.
  EXPECT_EQ(reconcile_installations(bed.store(), bed.data_dir()).error(), install_commit_pending_record());
}

TEST_F(Reconcile, WithAnEmptyQueueOnlyTheDataDirectoryIsMade) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  // A data folder that does not exist yet.
  const stdfs::path fresh = dir / "fresh";
  ASSERT_TRUE(reconcile_installations(bed.store(), fresh));
  EXPECT_TRUE(stdfs::is_directory(fresh));
  // It is created and left empty: with no queued job, no trash/, downloads/ or staging/ is made.
  EXPECT_TRUE(stdfs::is_empty(fresh));
}

TEST_F(Reconcile, OnlyPromotedFoldersOfQueuedJobsAreLookedAt) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  // The only queued job is a ready, recorded installation, which the state table keeps.
  const Setup setup = set_up(bed, Place::promoted, DownloadStatus::ready, Recorded::this_folder);
  const InstallManifest manifest = bed.store().job_manifest(setup.job).value();
  // A folder of a job that has left the queue, a trashed one, and a staging folder.
  bed.lay_out(installation_relative_path(game_, testing::game_id(70)), testing::game_id(70), manifest,
              kGameFiles);
  // A trashed folder of game_id(71), also never queued, whose installation no row records.
  bed.lay_out("trash/" + testing::game_id(71), testing::game_id(71), manifest, kGameFiles);
  // A staging entry named x rather than by a job; the check at the end expects it to survive.
  stdfs::create_directories(bed.at("staging/x/y"));
  std::ofstream(bed.at("staging/x/y/file")) << "half";
  // Snapshot of all of installations/, covering both the recorded folder and game_id(70)'s.
  const auto before = testing::snapshot_tree(bed.data_dir() / "installations");
  ASSERT_TRUE(reconcile_installations(bed.store(), bed.data_dir()));
  EXPECT_EQ(testing::snapshot_tree(bed.data_dir() / "installations"), before);
  // Nothing records the trashed folder's installation: it goes, queued job or not.
  EXPECT_TRUE(stdfs::is_empty(bed.data_dir() / "trash"));
  EXPECT_TRUE(stdfs::exists(bed.at("staging/x/y/file")));
}

// Of what sits in trash/ without a queued job, only a folder an uninstall put
// there is touched, and only once it is exactly what its receipt says.
TEST_F(Reconcile, TrashOfJobsNoLongerQueuedIsOnlyTouchedWhenItIsWhatItsReceiptSays) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& folder, Receipt& receipt)> change;
  };
  const std::initializer_list<Case> cases = {
      {"a file added",
       [](const stdfs::path& folder, Receipt&) { std::ofstream(folder / "content/x") << "x"; }},
      // Only its digest can tell.
      {"a file changed in place at the same size",
       [](const stdfs::path& folder, Receipt&) {
         // Rewritten at the same length, so a size check still passes.
         std::ofstream(folder / "content/game.sfc", std::ios::trunc) << "ROM";
       }},
      {"a receipt naming another job",
       [](const stdfs::path&, Receipt& receipt) { receipt.job_id = testing::game_id(99); }},
      {"a game id that climbs out",
       [](const stdfs::path&, Receipt& receipt) { receipt.installation.game_id = "../../elsewhere"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const Setup setup = set_up(bed, Place::trash, DownloadStatus::ready, Recorded::absent);
    // Cleared first, so the folder can only be settled by what its receipt says.
    bed.forget_job(setup.job);
    const std::string relative = "trash/" + setup.job;
    Receipt receipt = setup.receipt;
    // The change is applied to the folder or to the receipt copy, and the receipt is written back,
    // so the receipt file stays well formed in every case.
    c.change(bed.at(relative), receipt);
    bed.write_receipt(relative, receipt);
    // Not a job's folder: never looked at.
    stdfs::create_directories(bed.at("trash/not-a-job/content"));
    // Snapshot of all of trash/, so neither folder may change.
    const auto before = testing::snapshot_tree(bed.at("trash"));
    ::testing::internal::CaptureStderr();
    const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(testing::snapshot_tree(bed.at("trash")), before);
    // Exactly one line, for the job's folder; the not-a-job folder is never named.
    EXPECT_EQ(told, std::string(kFolderLeftLine) + relative + "\n");
  }
}

// What finished or interrupted work left: the partial files of a ready job and
// of one cleared from the queue, and the staging copies of attempts. What an
// unfinished job still needs, and whatever is not the launcher's, stays.
TEST_F(Reconcile, LeftoverPartialFilesAndStagingCopiesGo) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  const std::vector<testing::PackageSpec> rom = {{"game.sfc", ArtifactFormat::raw, "rom"}};
  // Makes a verified job of the given game, then a staging copy of it under
  // staging/<job>/game_id(50)/content; the checks below expect the job's partial file at
  // downloads/<job>/a1.part.
  const auto verified = [&](int game, DownloadStatus status) {
    const std::string job = bed.verified_job(bed.manifest(InstallBed::game(game), rom, "game.sfc"), rom);
    bed.force_status(job, status);
    stdfs::create_directories(bed.at("staging") / job / testing::game_id(50) / "content");
    std::ofstream(bed.at("staging") / job / testing::game_id(50) / "content/game.sfc") << "ro";
    return job;
  };
  // Two ready jobs of game(1), one of which is then cleared, and a paused job of game(2).
  const std::string ready = verified(1, DownloadStatus::ready);
  const std::string cleared = verified(1, DownloadStatus::ready);
  bed.forget_job(cleared);
  const std::string paused = verified(2, DownloadStatus::paused);
  // A file of the cleared job's download folder that is not a partial file: it must stay, while
  // a1.part goes.
  std::ofstream(bed.at("downloads") / cleared / "notes.txt") << "mine";
  stdfs::create_directories(bed.at("downloads/not-a-job"));
  // A partial file in a folder not named by a job: it stays.
  std::ofstream(bed.at("downloads/not-a-job/a1.part")) << "half";
  // A staging folder not named by a job: the only staging entry expected to remain.
  stdfs::create_directories(bed.at("staging/not-a-job"));
  // A paused job still needs its partial files, so its download folder must not change.
  const auto paused_downloads = testing::snapshot_tree(bed.at("downloads") / paused);

  ASSERT_TRUE(reconcile_installations(bed.store(), bed.data_dir()));
  // The ready job's whole download folder goes; the cleared job's keeps its folder because
  // notes.txt stays in it.
  EXPECT_FALSE(stdfs::exists(bed.at("downloads") / ready));
  EXPECT_FALSE(stdfs::exists(bed.at("downloads") / cleared / "a1.part"));
  EXPECT_TRUE(stdfs::exists(bed.at("downloads") / cleared / "notes.txt"));
  EXPECT_TRUE(stdfs::exists(bed.at("downloads/not-a-job/a1.part")));
  EXPECT_EQ(testing::snapshot_tree(bed.at("downloads") / paused), paused_downloads);
  // Every job's staging copy is gone, the paused job's included, leaving only not-a-job.
  std::vector<std::string> staging;
  for (const auto& entry : stdfs::directory_iterator(bed.at("staging")))
    staging.push_back(entry.path().filename());
  EXPECT_EQ(staging, std::vector<std::string>{"not-a-job"});
}

// A game in use (a session still stopping its emulator) keeps its job for a
// later start: the folders that would change are named, the other jobs are
// settled, and the next start with the game free settles this one too.
TEST_F(Reconcile, AGameInUseWaitsForALaterStartWhileTheOtherJobsAreSettled) {
  // One busy game(1) job, the state its folder is in, and what a later start with the game free
  // must make of it.
  struct Case {
    const char* name;
    Place place;
    DownloadStatus status;
    Recorded recorded;
    bool cleared;        // the job has left the queue
    bool nothing_there;  // the job's folder is gone
    Reconciled later;    // what the later start makes of the folder
  };
  using S = DownloadStatus;
  // One case for each kind of folder a busy job can have, plus one with nothing on disk.
  for (const Case& c : std::initializer_list<Case>{
           {"promoted, waiting to be recorded", Place::promoted, S::installing, Recorded::absent, false,
            false, Reconciled::recorded},
           {"trashed by an uninstall", Place::trash, S::ready, Recorded::absent, false, false,
            Reconciled::removed},
           {"trashed, its job cleared", Place::trash, S::ready, Recorded::this_folder, true, false,
            Reconciled::restored},
           {"the game's installation", Place::promoted, S::ready, Recorded::this_folder, false, false,
            Reconciled::kept},
           {"nothing on disk", Place::promoted, S::queued, Recorded::absent, false, true, Reconciled::kept},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const Setup busy = set_up(bed, c.place, c.status, c.recorded);
    if (c.cleared) bed.forget_job(busy.job);
    const std::string relative =
        c.place == Place::trash ? "trash/" + busy.job : installation_relative_path(game_, busy.job);
    // Removes the job's folder entirely, so there is nothing to settle for it.
    if (c.nothing_there) stdfs::remove_all(bed.at(relative));
    // A game(2) job queued after the busy one; it must be recorded while game(1) is locked.
    const std::string later = later_job_to_record(bed);
    const auto before = testing::snapshot_tree(bed.at(relative));
    const auto recorded_before = bed.recorded(game_);
    // A folder is named only when something would change; the game's installation and an empty
    // place give no line.
    const bool named = c.later != Reconciled::kept;
    {
      // Holding game(1)'s lock stands for a session still using the game; this job must be named
      // where needed and left untouched.
      auto session = game_lock(bed.data_dir(), game_);
      ASSERT_TRUE(session);
      ::testing::internal::CaptureStderr();
      const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
      const std::string told = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(reconciled) << reconciled.error();
      EXPECT_EQ(told, named ? left_line(kFolderLeftLine, relative) : "");
      EXPECT_EQ(testing::snapshot_tree(bed.at(relative)), before);
      EXPECT_EQ(bed.recorded(game_), recorded_before);
      if (!c.cleared) {
        EXPECT_EQ(bed.status(busy.job), c.status);
      }
      // The other game's job is still settled during the same start.
      EXPECT_EQ(bed.status(later), DownloadStatus::ready);
    }
    ::testing::internal::CaptureStderr();
    // The session left scope with the block, so this start finds the game free and settles the job
    // without any line.
    const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reconciled) << reconciled.error();
    const stdfs::path promoted = bed.at(installation_relative_path(game_, busy.job));
    switch (c.later) {
      case Reconciled::recorded:
        EXPECT_EQ(bed.recorded(game_), busy.receipt.installation);
        EXPECT_EQ(bed.status(busy.job), DownloadStatus::ready);
        break;
      case Reconciled::removed:
        EXPECT_FALSE(stdfs::exists(bed.at(relative)));
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        break;
      // Restored: the trashed folder now lies at the promoted place, with the tree snapshotted at
      // its trash path.
      case Reconciled::restored:
        EXPECT_FALSE(stdfs::exists(bed.at(relative)));
        EXPECT_EQ(testing::snapshot_tree(promoted), before);
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        break;
      case Reconciled::kept:
      case Reconciled::left:
        EXPECT_EQ(testing::snapshot_tree(bed.at(relative)), before);
        EXPECT_EQ(bed.recorded(game_), recorded_before);
        break;
    }
  }
}

// One entry that cannot be settled (unreadable, not what its receipt says,
// not what the launcher puts there, or impossible to remove) stays as it
// was and is named once, by the first entry on its way that is not a folder;
// everything else is settled.
TEST_F(Reconcile, AnEntryThatCannotBeSettledStaysNamedOnceAndTheRestIsSettled) {
  // A job id that no queued job has.
  const std::string stray = testing::game_id(60);
  const std::vector<testing::PackageSpec> rom = {{"game.sfc", ArtifactFormat::raw, "rom"}};
  // What each case expects: the whole captured output, the data subfolder whose snapshot must not
  // change, and optionally a game(1) job that must still be recorded.
  struct Left {
    std::string told;
    std::string kept;               // a folder whose whole tree stays as it was
    std::string recorded_job = {};  // a job of game(1) recorded all the same
  };
  struct Case {
    const char* name;
    std::function<Left(InstallBed&)> make;
  };
  // Writes a file, making its parent folders first.
  const auto file = [](const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
  };
  const std::initializer_list<Case> cases = {
      {"a trashed folder of a cleared job without a receipt",
       [&](InstallBed& bed) {
         // A trashed folder of a cleared job without any receipt.
         stdfs::create_directories(bed.at("trash/" + stray + "/content"));
         return Left{left_line(kFolderLeftLine, "trash/" + stray), "trash"};
       }},
      {"an empty trashed folder of a cleared job",
       [&](InstallBed& bed) {
         stdfs::create_directories(bed.at("trash/" + stray));
         return Left{left_line(kFolderLeftLine, "trash/" + stray), "trash"};
       }},
      {"a trashed folder of a cleared job whose receipt is not JSON",
       [&](InstallBed& bed) {
         // A receipt that is not valid JSON; the folder stays.
         file(bed.at("trash/" + stray + "/receipt.json"), "{");
         return Left{left_line(kFolderLeftLine, "trash/" + stray), "trash"};
       }},
      {"a trashed folder of a queued job whose receipt is not JSON",
       [&](InstallBed& bed) {
         const std::string job = bed.queue(bed.manifest(game_, rom, "game.sfc"));
         bed.force_status(job, DownloadStatus::ready);
         file(bed.at("trash/" + job + "/receipt.json"), "{");
         return Left{left_line(kFolderLeftLine, "trash/" + job), "trash"};
       }},
      {"a promoted folder without a receipt",
       [&](InstallBed& bed) {
         const std::string job = bed.queue(bed.manifest(game_, rom, "game.sfc"));
         bed.force_status(job, DownloadStatus::installing);
         file(bed.at(installation_relative_path(game_, job) + "/content/game.sfc"), "rom");
         return Left{left_line(kFolderLeftLine, installation_relative_path(game_, job)), "installations"};
       }},
      {"a file where a job's trashed folder would be",
       [&](InstallBed& bed) {
         // A regular file where a trashed job folder would be.
         file(bed.at("trash/" + stray), "x");
         return Left{left_line(kFileLeftLine, "trash/" + stray), "trash"};
       }},
      {"a link where a job's trashed folder would be",
       [&](InstallBed& bed) {
         stdfs::create_directories(bed.at("trash"));
         // A link pointing outside the data folder; it is named as a link and not followed.
         stdfs::create_directory_symlink("../elsewhere", bed.at("trash/" + stray));
         return Left{left_line(kLinkLeftLine, "trash/" + stray), "trash"};
       }},
      {"a FIFO where trash/ would be",
       [&](InstallBed& bed) {
         const std::string job = bed.queue(bed.manifest(game_, rom, "game.sfc"));
         bed.force_status(job, DownloadStatus::ready);
         // A FIFO at trash/ itself; the snapshot of the whole data folder (".") must not change.
         EXPECT_EQ(::mkfifo(bed.at("trash").c_str(), 0600), 0);
         return Left{left_line(kOtherLeftLine, "trash"), "."};
       }},
      {"a partial file with a second hard link",
       [&](InstallBed& bed) {
         const std::string job = bed.verified_job(bed.manifest(game_, rom, "game.sfc"), rom);
         bed.force_status(job, DownloadStatus::ready);
         // The partial file gets a second hard link at the data folder's top; the file is kept and
         // named.
         stdfs::create_hard_link(bed.at("downloads/" + job + "/a1.part"), bed.at("elsewhere"));
         return Left{left_line(kFileLeftLine, "downloads/" + job + "/a1.part"), "downloads"};
       }},
      {"a partial file with a second hard link of a job recorded at this start",
       [&](InstallBed& bed) {
         const InstallManifest manifest = bed.manifest(game_, rom, "game.sfc");
         const std::string job = bed.verified_job(manifest, rom);
         // The job's promoted folder is laid out and the job forced to installing, so it is
         // recorded at this start even though its partial file stays.
         bed.lay_out(installation_relative_path(game_, job), job, manifest, {{"game.sfc", "rom"}});
         bed.force_status(job, DownloadStatus::installing);
         stdfs::create_hard_link(bed.at("downloads/" + job + "/a1.part"), bed.at("elsewhere"));
         return Left{left_line(kFileLeftLine, "downloads/" + job + "/a1.part"), "downloads", job};
       }},
      {"a folder where a partial file would be",
       [&](InstallBed& bed) {
         const std::string job = bed.verified_job(bed.manifest(game_, rom, "game.sfc"), rom);
         bed.force_status(job, DownloadStatus::ready);
         // The partial file is replaced by a folder holding a file.
         stdfs::remove(bed.at("downloads/" + job + "/a1.part"));
         file(bed.at("downloads/" + job + "/a1.part/x"), "x");
         return Left{left_line(kPartialPlaceLeftLine, "downloads/" + job + "/a1.part"), "downloads"};
       }},
      {"a link where a job's download folder would be",
       [&](InstallBed& bed) {
         stdfs::create_directories(bed.at("downloads"));
         stdfs::create_directory_symlink("../elsewhere", bed.at("downloads/" + stray));
         return Left{left_line(kLinkLeftLine, "downloads/" + stray), "downloads"};
       }},
      {"a link where a staging copy would be",
       [&](InstallBed& bed) {
         stdfs::create_directories(bed.at("staging"));
         stdfs::create_directory_symlink("../elsewhere", bed.at("staging/" + stray));
         return Left{left_line(kLinkLeftLine, "staging/" + stray), "staging"};
       }},
      {"a file set aside in trash/",
       [&](InstallBed& bed) {
         // A regular file set aside in trash/, where a folder would be.
         file(bed.at("trash/.removing-x"), "x");
         return Left{left_line(kFileLeftLine, "trash/.removing-x"), "trash"};
       }},
      // A name cannot break its line or forge another.
      {"a file set aside under a name with a line break and a byte that is not UTF-8",
       [&](InstallBed& bed) {
         // The name holds a line break, a backslash and a byte that is not UTF-8.
         file(bed.at("trash/.removing-a\nb\\\xff"), "x");
         // Each is printed as an escape (\x0A, \x5C, \xFF), so the name stays on one line and a
         // literal backslash cannot pass for an escape.
         return Left{left_line(kFileLeftLine, "trash/.removing-a\\x0Ab\\x5C\\xFF"), "trash"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const Left left = c.make(bed);
    // Queued after whatever the case made, so reaching ready shows the start went on past the
    // entry it left.
    const std::string later = later_job_to_record(bed);
    // Snapshot of the case's subfolder with the entries this test does not check filtered out.
    const auto kept = [&] {
      // Not under test: the database, the lock files, and the later job's
      // folder and the downloads folder its record makes.
      auto tree = testing::snapshot_tree(bed.at(left.kept));
      // Drops the database files, the locks, the downloads entry, and anything of game(2), which
      // the later job's recording changes.
      std::erase_if(tree, [](const std::string& entry) {
        return entry.starts_with("library.sqlite") || entry.starts_with("locks") ||
               entry.starts_with("downloads ") || entry.find(InstallBed::game(2)) != std::string::npos;
      });
      return tree;
    };
    const auto before = kept();
    ::testing::internal::CaptureStderr();
    const auto reconciled = reconcile_installations(bed.store(), bed.data_dir());
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(told, left.told);
    EXPECT_EQ(kept(), before);
    // The later job is settled in every case.
    EXPECT_EQ(bed.status(later), DownloadStatus::ready);
    if (!left.recorded_job.empty()) {
      EXPECT_EQ(bed.status(left.recorded_job), DownloadStatus::ready);
      const auto recorded = bed.recorded(game_);
      ASSERT_TRUE(recorded);
      EXPECT_EQ(recorded->relative_path, installation_relative_path(game_, left.recorded_job));
    }
  }
}

// ---- discard_promoted_installation ----

TEST_F(Reconcile, DiscardRemovesOnlyAnUnrecordedPromotedFolder) {
  testing::TempDir dir;
  InstallBed bed(dir / "data");
  // A paused job whose promoted folder is the game's recorded installation.
  const Setup setup = set_up(bed, Place::promoted, DownloadStatus::paused, Recorded::this_folder);
  const stdfs::path promoted = bed.at(installation_relative_path(game_, setup.job));
  // Discarding the game's installation is refused with installation_changed, and the folder stays.
  EXPECT_EQ(discard_promoted_installation(bed.store(), bed.data_dir(), setup.job).error(),
            installation_changed());
  EXPECT_TRUE(stdfs::exists(promoted / "receipt.json"));

  // Once the row names the other installation, this folder is no longer the game's and may go.
  bed.record(setup.other);
  ASSERT_TRUE(discard_promoted_installation(bed.store(), bed.data_dir(), setup.job));
  EXPECT_FALSE(stdfs::exists(promoted));
  // Discarding does not touch the row.
  EXPECT_EQ(bed.recorded(game_), setup.other);
  // Nothing promoted any more: nothing to do.
  EXPECT_TRUE(discard_promoted_installation(bed.store(), bed.data_dir(), setup.job));
}

// ---- uninstall_game ----

class Uninstall : public Reconcile {
 protected:
  // Every Uninstall test starts from a ready job whose promoted folder is the game's recorded
  // installation.
  void SetUp() override {
    setup_ = set_up(bed_, Place::promoted, DownloadStatus::ready, Recorded::this_folder);
  }

  // An empty hook by default, so no checkpoint callback runs.
  Result<void> uninstall(const CheckpointHook& hook = {}) {
    return uninstall_game(bed_.store(), bed_.data_dir(), game_, hook);
  }
  stdfs::path promoted() const { return bed_.at(installation_relative_path(game_, setup_.job)); }
  stdfs::path trashed() const { return bed_.at("trash") / setup_.job; }

  // Declared before bed_ because bed_ is built from dir_ / "data" and members are initialized in
  // declaration order.
  testing::TempDir dir_;
  InstallBed bed_{dir_ / "data"};
  Setup setup_;
};

TEST_F(Uninstall, RemovesTheFolderAndTheRecord) {
  ASSERT_TRUE(uninstall());
  EXPECT_FALSE(stdfs::exists(promoted()));
  EXPECT_FALSE(stdfs::exists(trashed()));
  EXPECT_FALSE(bed_.recorded(game_));
  // Uninstalling changes neither the queue nor the job's status.
  EXPECT_EQ(bed_.status(setup_.job), DownloadStatus::ready);
  // A game that is not installed: nothing to do.
  ASSERT_TRUE(uninstall());
}

TEST_F(Uninstall, WorksAfterTheJobWasClearedFromTheQueue) {
  // Clears the finished job, so the uninstall must work from the row and the receipt alone.
  ASSERT_TRUE(bed_.store().remove_finished_downloads({setup_.job}));
  ASSERT_TRUE(uninstall());
  EXPECT_FALSE(stdfs::exists(promoted()));
  EXPECT_FALSE(bed_.recorded(game_));
}

TEST_F(Uninstall, AChangedFolderStaysWhereItWasAndRecorded) {
  // A file the receipt does not list; uninstall refuses, and folder and row stay.
  std::ofstream(promoted() / "content/save.srm") << "mine";
  const auto before = testing::snapshot_tree(promoted());
  EXPECT_EQ(uninstall().error(), installation_changed());
  EXPECT_EQ(testing::snapshot_tree(promoted()), before);
  EXPECT_EQ(bed_.recorded(game_), setup_.receipt.installation);
}

// A folder of the same disk bound inside the installation, holding just what
// the receipt lists there, passes every check yet is another folder: the
// removal stops at it and leaves its files where they are.
TEST_F(Uninstall, AFolderBoundInsideFromElsewhereKeepsItsFiles) {
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere / "manual.txt") << "read me";
  const auto kept = testing::snapshot_tree(elsewhere);
  // In its own mount namespace, elsewhere is bound onto content/docs before uninstalling.
  const int code = testing::run_with_mounts({{promoted() / "content/docs", elsewhere}}, [&] {
    const auto removed = uninstall();
    if (removed) return 1;
    // Exit 0 means uninstall failed with the filesystem error; 1 means it reported success; 2
    // means it failed otherwise.
    return removed.error() == errors::filesystem() ? 0 : 2;
  });
  // Without a mount namespace the bind cannot be made and the test is skipped.
  if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  EXPECT_EQ(code, 0) << "1: removed; 2: another error";
  EXPECT_EQ(testing::snapshot_tree(elsewhere), kept);
}

TEST_F(Uninstall, AReceiptOtherThanTheRecordRefusesIt) {
  Installation different = setup_.receipt.installation;
  different.installed_at = "2030-01-01T00:00:00+00:00";
  // The row differs from the receipt only in its installation time.
  bed_.record(different);
  EXPECT_EQ(uninstall().error(), installation_changed());
  EXPECT_TRUE(stdfs::exists(promoted() / "receipt.json"));
}

TEST_F(Uninstall, SomethingAlreadyInTheTrashStopsItBeforeAnythingMoves) {
  // A folder already at the job's trash place; uninstall refuses with the folder and row
  // untouched.
  stdfs::create_directories(trashed());
  EXPECT_EQ(uninstall().error(), installation_changed());
  EXPECT_TRUE(stdfs::exists(promoted() / "receipt.json"));
  EXPECT_TRUE(bed_.recorded(game_));
}

TEST_F(Uninstall, AGameInUseIsBusy) {
  // A held game lock makes uninstall report busy and leave the folder.
  auto session = game_lock(bed_.data_dir(), game_);
  ASSERT_TRUE(session);
  EXPECT_EQ(uninstall().error(), installation_busy());
  EXPECT_TRUE(stdfs::exists(promoted()));
}

TEST_F(Uninstall, AFailedDatabaseStepPutsTheFolderBack) {
  // The trigger aborts deleting the row; the folder goes back from trash/ and the row stays.
  bed_.sql("CREATE TRIGGER refuse BEFORE DELETE ON installations BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto before = testing::snapshot_tree(promoted());
  EXPECT_EQ(uninstall().error(), errors::database());
  EXPECT_EQ(testing::snapshot_tree(promoted()), before);
  EXPECT_FALSE(stdfs::exists(trashed()));
  EXPECT_EQ(bed_.recorded(game_), setup_.receipt.installation);
}

TEST_F(Uninstall, StoppedBeforeTheDatabaseStepItIsUndoneAtTheNextStart) {
  const auto before = testing::snapshot_tree(promoted());
  // The child exits at Checkpoint::trashed: the folder is in trash/, the row still names it.
  const int code = in_child([&] {
    (void)uninstall([](Checkpoint point) {
      if (point == Checkpoint::trashed) ::_exit(42);
    });
    // Returned only when the hook never fired; the parent's check for 42 then fails.
    return 1;
  });
  ASSERT_EQ(code, 42);
  EXPECT_FALSE(stdfs::exists(promoted()));
  EXPECT_TRUE(stdfs::exists(trashed()));

  // The next start moves the folder back and leaves the row, so the game verifies as installed.
  ASSERT_TRUE(reconcile_installations(bed_.store(), bed_.data_dir()));
  EXPECT_FALSE(stdfs::exists(trashed()));
  EXPECT_EQ(testing::snapshot_tree(promoted()), before);
  EXPECT_EQ(bed_.recorded(game_), setup_.receipt.installation);
  auto verified = verify_installation(bed_.store(), bed_.data_dir(), game_);
  EXPECT_TRUE(verified) << verified.error();
}

TEST_F(Uninstall, StoppedAfterTheDatabaseStepTheTrashIsEmptiedAtTheNextStart) {
  const int code = in_child([&] {
    (void)uninstall([](Checkpoint point) {
      // The child exits at Checkpoint::unrecorded: the row is gone and the folder still in trash/.
      if (point == Checkpoint::unrecorded) ::_exit(42);
    });
    return 1;
  });
  ASSERT_EQ(code, 42);
  EXPECT_TRUE(stdfs::exists(trashed()));
  EXPECT_FALSE(bed_.recorded(game_));

  // The next start empties the trash, leaving no folder and no row.
  ASSERT_TRUE(reconcile_installations(bed_.store(), bed_.data_dir()));
  EXPECT_FALSE(stdfs::exists(trashed()));
  EXPECT_FALSE(stdfs::exists(promoted()));
  EXPECT_FALSE(bed_.recorded(game_));
}

// An uninstall of a game whose finished job was cleared, killed at system
// calls all over its run: the next start leaves the game either installed as
// before or gone, never recorded without its folder nor a folder left behind
// in the trash.
TEST_F(Uninstall, OfAClearedJobKilledAnywhereEndsInstalledOrGoneAtTheNextStart) {
  // The job is cleared first, so any folder left in trash/ by a killed run is settled by its
  // receipt.
  ASSERT_TRUE(bed_.store().remove_finished_downloads({setup_.job}));
  // Copies the untouched data folder into runs/<run>/data and uninstalls there in a traced child
  // killed at stop kill_at; bed_'s own data is never changed.
  const auto run_in = [&](long run, long kill_at) {
    const stdfs::path data = dir_ / "runs" / std::to_string(run) / "data";
    stdfs::create_directories(data.parent_path());
    stdfs::copy(bed_.data_dir(), data, stdfs::copy_options::recursive);
    const testing::TracedRun traced = testing::run_traced(
        [&] {
          auto store = CatalogStore::open(data / "library.sqlite");
          // True only when the store opens and uninstall succeeds.
          return store && uninstall_game(*store, data, game_).has_value();
        },
        kill_at);
    return std::pair(data, traced);
  };
  // A run never killed gives the exit code and the count of stops the points are chosen from.
  const auto [whole_data, whole] = run_in(0, testing::kNeverKill);
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_FALSE(stdfs::exists(whole_data / "trash" / setup_.job));

  // Every stop around the renames (into the trash, and aside for the
  // removal), and a spread of the others.
  const std::set<long> points = testing::kill_points(whole, {SYS_renameat2, SYS_renameat, SYS_rename}, 1, 12);

  int killed = 0, installed = 0, gone = 0;
  for (const long point : points) {
    SCOPED_TRACE("killed at system-call stop " + std::to_string(point) + " of " +
                 std::to_string(whole.stops));
    // Run numbers start at 1, so no run's copy shares a folder with the whole run's.
    const auto [data, run] = run_in(point + 1, point);
    killed += run.killed ? 1 : 0;
    const CatalogStore store = CatalogStore::open(data / "library.sqlite").value();
    const auto reconciled = reconcile_installations(store, data);
    ASSERT_TRUE(reconciled) << reconciled.error();
    // After reconciliation, trash/ is missing or empty whatever the kill point.
    EXPECT_TRUE(!stdfs::exists(data / "trash") || stdfs::is_empty(data / "trash"));
    const auto recorded = store.installation(game_).value();
    // Installed: the row equals the receipt and the folder verifies; gone: no promoted folder
    // remains.
    if (recorded) {
      ++installed;
      EXPECT_EQ(*recorded, setup_.receipt.installation);
      const auto verified = verify_installation(store, data, game_);
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ++gone;
      EXPECT_FALSE(stdfs::exists(data / installation_relative_path(game_, setup_.job)));
    }
    // Each run's copy is removed before the next.
    stdfs::remove_all(data.parent_path());
  }
  // A run may make a few calls fewer than the whole one and end before its
  // point; it is checked all the same.
  EXPECT_GT(killed, static_cast<int>(points.size()) / 2);
  // Both ends were reached, or the points all fell on one side.
  EXPECT_GT(installed, 0);
  EXPECT_GT(gone, 0);
}

// ---- verify_installation ----

TEST_F(Uninstall, VerifyLooksAtTypesAndSizesOnly) {
  // A game with no row gives game_not_installed.
  EXPECT_EQ(verify_installation(bed_.store(), bed_.data_dir(), InstallBed::game(2)).error(),
            game_not_installed());
  auto verified = verify_installation(bed_.store(), bed_.data_dir(), game_);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, setup_.receipt.installation);

  // Same size, different bytes: verify still passes, since it compares types and sizes only.
  std::ofstream(promoted() / "content/game.sfc", std::ios::trunc) << "ROM";  // same size
  EXPECT_TRUE(verify_installation(bed_.store(), bed_.data_dir(), game_));
  // With its job cleared from the queue as well.
  ASSERT_TRUE(bed_.store().remove_finished_downloads({setup_.job}));
  EXPECT_TRUE(verify_installation(bed_.store(), bed_.data_dir(), game_));
}

// A deleted, grown or linked file makes verify report installation_changed.
TEST_F(Uninstall, VerifyRefusesADeletedGrownOrLinkedFile) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& content)> change;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"deleted", [](const stdfs::path& content) { stdfs::remove(content / "game.sfc"); }},
           {"grown",
            [](const stdfs::path& content) { std::ofstream(content / "game.sfc", std::ios::app) << "!"; }},
           {"link", [](const stdfs::path& content) {
              // The real file moves out of content/, and a link of the same name points to it.
              stdfs::rename(content / "game.sfc", content / "../../rom");
              stdfs::create_symlink("../../rom", content / "game.sfc");
            }}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    set_up(bed, Place::promoted, DownloadStatus::ready, Recorded::this_folder);
    // The folder to change is found through the recorded row's relative path.
    const auto& recorded = bed.recorded(game_);
    ASSERT_TRUE(recorded);
    c.change(bed.at(recorded->relative_path) / "content");
    EXPECT_EQ(verify_installation(bed.store(), bed.data_dir(), game_).error(), installation_changed());
  }
}

}  // namespace
}  // namespace launcher
