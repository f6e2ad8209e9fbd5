/*
 * Tests the receipt check and owned removal against folders laid out by a test bed.
 * GoodInstallation builds a manifest for game 1, queues a job for it, and lays out files plus a
 * receipt at that job's promoted path; its check opens the folder afresh and calls
 * verify_receipt_to under a running control. The table test applies one change per case, either to
 * the manifest before queueing or to the folder or the in-memory receipt afterwards. It then
 * expects the light and full checks to pass or fail, with INSTALLATION_CHANGED as the only
 * failure. The other tests cover the entry-point rule, the file-count bounds, hashing across many
 * files, pause and cancel, falling back to the recorded installation, and removal that leaves
 * everything in place when a check fails.
 */
#include "install/receipt_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file_with_folders;
using testing::InstallBed;

// The contents are 9, 5 and 5 bytes, so the listed sizes total 19; the budget cases below are
// built on that sum.
const std::vector<testing::ContentFile> kGoodFiles = {
    {"game/rom.sfc", "rom bytes"}, {"game/docs/readme.txt", "hello"}, {"extra.dat", "12345"}};

// A good installation of game(1) for a queued job, laid out at its promoted
// place: three files in nested folders and one empty folder.
struct GoodInstallation {
  // The default layout is these three files, entry point game/rom.sfc, and one empty folder named
  // "empty".
  explicit GoodInstallation(const std::function<void(InstallManifest&)>& change_manifest = {})
      : GoodInstallation(kGoodFiles, "game/rom.sfc", {"empty"}, change_manifest) {}
  // The same for the files given and their entry point.
  GoodInstallation(const std::vector<testing::ContentFile>& files, const std::string& entrypoint,
                   const std::vector<std::string>& empty_folders = {},
                   const std::function<void(InstallManifest&)>& change_manifest = {}) {
    manifest = bed.manifest(InstallBed::game(1), {{"game.zip", ArtifactFormat::zip, "zip"}}, entrypoint);
    // This runs before queue, so the job's stored manifest and the receipt laid out from it both
    // carry the change.
    if (change_manifest) change_manifest(manifest);
    job = bed.queue(manifest);
    relative = installation_relative_path(manifest.game_id, job);
    // The test keeps this copy of the receipt. A "listed" change edits only this copy, never the
    // receipt.json on disk, so the receipt and the disk can disagree.
    receipt = bed.lay_out(relative, job, manifest, files, empty_folders);
  }

  stdfs::path folder() const { return bed.at(relative); }
  stdfs::path content() const { return folder() / "content"; }

  // The folder is opened again on each call, so any change made after construction is seen. The
  // run control never stops a full check. A null `recorded` makes the check fall back to the
  // store.
  Result<void> check(bool metadata_only, const Installation* recorded = nullptr) const {
    auto root = managed_root(bed.data_dir());
    if (!root) return fail(root.error());
    auto found = directory_at(*root, relative);
    if (!found) return fail(found.error());
    const auto run = rt::watch(DownloadControl::run);
    return verify_receipt_to(bed.store(), *found, receipt, run.receiver, metadata_only, recorded);
  }

  testing::TempDir dir;
  InstallBed bed{dir / "data"};
  InstallManifest manifest;
  std::string job;
  std::string relative;
  Receipt receipt;
};

// One table row. `change_manifest` and `change` may each be empty. The two flags give the expected
// outcome with metadata_only true (light) and false (full).
struct InstallationChange {
  const char* name;
  // Made before the job is queued: the job's stored manifest changes too.
  std::function<void(InstallManifest&)> change_manifest;
  // Changes the folder or the receipt held by the test (not its file).
  std::function<void(GoodInstallation&)> change;
  bool light_passes;
  bool full_passes;
};

TEST(ReceiptCheck, EveryMismatchBetweenFolderReceiptAndManifestIsFound) {
  // `tree` adapts a change to the installation folder and `listed` a change to the held receipt,
  // so each row needs only its own edit.
  const auto tree = [](std::function<void(const stdfs::path& folder)> f) {
    return [f](GoodInstallation& g) { f(g.folder()); };
  };
  const auto listed = [](std::function<void(Receipt&)> f) {
    return [f](GoodInstallation& g) { f(g.receipt); };
  };
  // Only "same size, other content" and "listed digest differs" pass the light check and fail the
  // full one, because sizes still match and only hashing sees the change. A budget of 18 is one
  // byte under the 19 listed bytes and fails both checks; 19 passes both. 15,001 listed files is
  // one over kMaxInstalledFiles.
  const std::vector<InstallationChange> mutations = {
      {"untouched", {}, {}, true, true},
      {"extra file",
       {},
       tree([](auto d) { write_file_with_folders(d / "content/game/docs/new.txt", "x"); }),
       false,
       false},
      {"extra empty folder",
       {},
       tree([](auto d) { stdfs::create_directory(d / "content/game/new"); }),
       false,
       false},
      {"hidden top-level file",
       {},
       tree([](auto d) { write_file_with_folders(d / ".DS_Store", ""); }),
       false,
       false},
      {"third top-level folder", {}, tree([](auto d) { stdfs::create_directory(d / "more"); }), false, false},
      {"missing listed folder", {}, tree([](auto d) { stdfs::remove(d / "content/empty"); }), false, false},
      {"missing file", {}, tree([](auto d) { stdfs::remove(d / "content/extra.dat"); }), false, false},
      {"grown file",
       {},
       tree([](auto d) { write_file_with_folders(d / "content/extra.dat", "123456"); }),
       false,
       false},
      {"file replaced by a link",
       {},
       tree([](auto d) {
         // The link points to a 5-byte file, the same size as the file it replaces, so the light
         // check has to refuse it by its type, not its size.
         stdfs::remove(d / "content/extra.dat");
         write_file_with_folders(d / "outside.dat", "12345");
         stdfs::create_symlink("../outside.dat", d / "content/extra.dat");
       }),
       false,
       false},
      {"same size, other content",
       {},
       tree([](auto d) { write_file_with_folders(d / "content/extra.dat", "54321"); }),
       true,
       false},
      {"duplicate path",
       {},
       listed([](Receipt& r) { r.installation.files.push_back(r.installation.files[0]); }),
       false,
       false},
      {"folder not listed", {}, listed([](Receipt& r) { r.directories.pop_back(); }), false, false},
      {"folder listed twice",
       {},
       listed([](Receipt& r) { r.directories.push_back(r.directories.back()); }),
       false,
       false},
      {"listed digest differs",
       {},
       listed([](Receipt& r) { r.installation.files[2].sha256[0] ^= 1; }),
       true,
       false},
      {"no files listed", {}, listed([](Receipt& r) { r.installation.files.clear(); }), false, false},
      {"15,001 files listed",
       {},
       listed([](Receipt& r) { r.installation.files.resize(15'001, r.installation.files[0]); }),
       false,
       false},
      {"another relative path",
       {},
       listed([](Receipt& r) { r.installation.relative_path += "x"; }),
       false,
       false},
      {"another revision",
       {},
       listed([](Receipt& r) { r.installation.revision = std::string(64, 'e'); }),
       false,
       false},
      {"another game",
       {},
       listed([](Receipt& r) { r.installation.game_id = InstallBed::game(2); }),
       false,
       false},
      {"manifest other than the job's",
       {},
       listed([](Receipt& r) { r.installation.manifest.max_expanded_bytes--; }),
       false,
       false},
      {"sizes over the budget",
       [](InstallManifest& m) { m.max_expanded_bytes = 9 + 5 + 5 - 1; },
       {},
       false,
       false},
      {"sizes exactly the budget",
       [](InstallManifest& m) { m.max_expanded_bytes = 9 + 5 + 5; },
       {},
       true,
       true},
      {"entry point not installed",
       [](InstallManifest& m) { m.entrypoint = "game/other.sfc"; },
       {},
       false,
       false},
      {"entry point the console does not run",
       [](InstallManifest& m) { m.entrypoint = "game/docs/readme.txt"; },
       {},
       false,
       false},
  };
  for (const InstallationChange& mutation : mutations) {
    SCOPED_TRACE(mutation.name);
    // Each case starts from a freshly laid-out installation, so no change carries over into the
    // next row.
    GoodInstallation good(mutation.change_manifest);
    if (mutation.change) mutation.change(good);
    auto light = good.check(true);
    auto full = good.check(false);
    EXPECT_EQ(light.has_value(), mutation.light_passes) << (light ? "" : light.error().display());
    EXPECT_EQ(full.has_value(), mutation.full_passes) << (full ? "" : full.error().display());
    // A failure must be INSTALLATION_CHANGED and not some other error, even for mismatches found
    // in the receipt alone.
    if (!light) {
      EXPECT_EQ(light.error(), installation_changed());
    }
    if (!full) {
      EXPECT_EQ(full.error(), installation_changed());
    }
  }
}

TEST(ReceiptCheck, AnEntryPointWrittenInCapitalsIsAccepted) {
  // The file is renamed on disk and in the receipt, so the listing still agrees. Only the
  // upper-case extension is under test here.
  GoodInstallation good([](InstallManifest& m) { m.entrypoint = "game/ROM.SFC"; });
  stdfs::rename(good.content() / "game/rom.sfc", good.content() / "game/ROM.SFC");
  good.receipt.installation.files[0].path = "game/ROM.SFC";
  EXPECT_TRUE(good.check(false));
}

TEST(ReceiptCheck, OneFileAndFifteenThousandFilesPass) {
  const auto build = [](int count) {
    std::vector<testing::ContentFile> files;
    for (int i = 0; i < count; ++i)
      files.emplace_back("d" + std::to_string(i / 500) + "/" + std::to_string(i) + ".sfc", "");
    return files;
  };
  // These are both ends of the allowed range: one file, and exactly kMaxInstalledFiles.
  for (int count : {1, 15'000}) {
    SCOPED_TRACE(count);
    const GoodInstallation laid_out(build(count), "d0/0.sfc");
    auto checked = laid_out.check(true);
    EXPECT_TRUE(checked) << checked.error();
  }
}

// Files are read back on several threads; whichever one holds the changed
// file, the check fails, and the metadata check still passes.
TEST(ReceiptCheck, AFullCheckOfManyFilesFindsTheOneThatChanged) {
  // 200 files of 1000 to 1199 bytes, 20 per folder, each filled with one letter.
  constexpr int kCount = 200;
  std::vector<testing::ContentFile> files;
  for (int i = 0; i < kCount; ++i)
    files.emplace_back("d" + std::to_string(i / 20) + "/" + std::to_string(i) + ".sfc",
                       std::string(1000 + i, static_cast<char>('a' + i % 26)));
  // -1 changes nothing; 0, 97 and 199 change the first, a middle and the last file.
  for (int changed : {-1, 0, 97, kCount - 1}) {
    SCOPED_TRACE(changed);
    const GoodInstallation laid_out(files, "d0/0.sfc");
    if (changed >= 0) {
      std::string bytes = files[changed].second;
      // Flipping one bit keeps the file's size, so only the full check can find the change.
      bytes[bytes.size() / 2] ^= 1;
      write_file_with_folders(laid_out.bed.at(laid_out.relative) / "content" / files[changed].first, bytes);
    }
    EXPECT_TRUE(laid_out.check(true));
    auto full = laid_out.check(false);
    if (changed < 0) {
      EXPECT_TRUE(full) << full.error();
    } else {
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error(), installation_changed());
    }
  }
}

TEST(ReceiptCheck, AFullCheckStopsAtAPauseOrCancel) {
  GoodInstallation good;
  const ManagedDirectory root = managed_root(good.bed.data_dir()).value();
  const ManagedDirectory folder = directory_at(root, good.relative).value();
  for (auto [control, code] : {std::pair{DownloadControl::pause, "DOWNLOAD_PAUSED"},
                               std::pair{DownloadControl::cancel, "DOWNLOAD_CANCELED"}}) {
    const auto stopped = rt::watch(control);
    // A stopped control ends hashing with the control's own code, not INSTALLATION_CHANGED.
    EXPECT_EQ(verify_receipt_to(good.bed.store(), folder, good.receipt, stopped.receiver, false).error().code,
              code);
    // The light check passes even under a paused or canceled control.
    EXPECT_TRUE(verify_receipt_to(good.bed.store(), folder, good.receipt, stopped.receiver, true));
  }
}

// Finished downloads may be cleared while their games stay installed.
TEST(ReceiptCheck, AJobNoLongerQueuedIsCheckedAgainstTheRecordedInstallation) {
  GoodInstallation good;
  // The job is marked ready before it is forgotten, like a finished download that was cleared.
  good.bed.force_status(good.job, DownloadStatus::ready);
  good.bed.forget_job(good.job);
  // There is no queued job and no recorded installation, so the store's error is returned as the
  // answer.
  EXPECT_EQ(good.check(false).error().code, "DOWNLOAD_NOT_FOUND");

  // Recording the receipt's installation lets its manifest stand in for the missing job's.
  good.bed.record(good.receipt.installation);
  EXPECT_TRUE(good.check(false));
  EXPECT_TRUE(good.check(true));
  // The caller's copy of the recorded installation serves the same way.
  good.bed.sql("DELETE FROM installations");
  EXPECT_TRUE(good.check(false, &good.receipt.installation));

  // Every other check still holds.
  write_file_with_folders(good.content() / "extra.dat", "54321");
  EXPECT_EQ(good.check(false, &good.receipt.installation).error(), installation_changed());
  Installation other = good.receipt.installation;
  // A recorded manifest that differs by one byte of budget fails even the light check, since the
  // receipt is held against that manifest.
  other.manifest.max_expanded_bytes--;
  good.bed.record(other);
  EXPECT_EQ(good.check(true).error(), installation_changed());
}

TEST(ReceiptCheck, AcceptedEntryPoints) {
  struct Case {
    const char* console;
    const char* entrypoint;
    bool accepted;
  };
  // The extension comes from the last path component after its final dot: "dir.sfc/rom", a
  // trailing dot and a bare ".sfc" all count as having none. A console without a profile
  // ("nowhere") accepts nothing.
  for (const auto& [console, entrypoint, accepted] : std::initializer_list<Case>{
           {"snes", "rom.sfc", true},
           {"snes", "ROM.SFC", true},
           {"snes", "dir/a.b.SmC", true},
           {"snes", "rom.bin", false},
           {"snes", "rom", false},
           {"snes", ".sfc", false},
           {"snes", "dir.sfc/rom", false},
           {"snes", "rom.sfc.", false},
           {"psx", "disc/Game.CUE", true},
           {"3ds", "game.cia", false},
           {"3ds", "game.CCI", true},
           {"nowhere", "rom.sfc", false},
       }) {
    SCOPED_TRACE(std::string(console) + " " + entrypoint);
    InstallManifest manifest;
    manifest.console_slug = console;
    manifest.entrypoint = entrypoint;
    EXPECT_EQ(accepted_entrypoint(manifest), accepted);
  }
}

// ---- remove_owned ----

Result<void> remove(const GoodInstallation& good, std::string_view relative, const Installation* expected) {
  // Opens the data root, then hands the store, the relative path and the optional expected
  // installation to remove_owned.
  auto root = managed_root(good.bed.data_dir());
  if (!root) return fail(root.error());
  return remove_owned(good.bed.store(), *root, relative, expected);
}

TEST(RemoveOwned, RemovesAFolderThatIsExactlyItsReceiptAndNothingElse) {
  GoodInstallation good;
  // A sibling under the same game's folder must survive, which shows that only the checked folder
  // goes.
  write_file_with_folders(good.bed.at("installations") / good.manifest.game_id / "neighbour/file", "stays");
  ASSERT_TRUE(remove(good, good.relative, &good.receipt.installation));
  EXPECT_FALSE(stdfs::exists(good.folder()));
  EXPECT_TRUE(stdfs::exists(good.folder().parent_path() / "neighbour/file"));

  // Without `expected`, the full receipt check alone guards the removal.
  GoodInstallation without_expected;
  ASSERT_TRUE(remove(without_expected, without_expected.relative, nullptr));
  EXPECT_FALSE(stdfs::exists(without_expected.folder()));
}

TEST(RemoveOwned, RemovesNothingWhenAnyCheckFails) {
  {
    GoodInstallation good;
    Installation expected = good.receipt.installation;
    // The installation differs only in installed_at, which is enough to refuse; every field is
    // compared.
    expected.installed_at = "2024-05-02T03:04:05.6+00:00";
    EXPECT_EQ(remove(good, good.relative, &expected).error(), installation_changed());
    EXPECT_TRUE(stdfs::exists(good.content() / "game/rom.sfc"));
  }
  {
    GoodInstallation good;
    write_file_with_folders(good.content() / "game/new.txt", "mine");
    // Comparing tree snapshots shows that the failed removal neither moved nor deleted anything.
    const auto before = testing::snapshot_tree(good.folder());
    EXPECT_EQ(remove(good, good.relative, nullptr).error(), installation_changed());
    EXPECT_EQ(testing::snapshot_tree(good.folder()), before);
  }
  {
    GoodInstallation good;
    // A folder holding `content` but no receipt is refused and left as it was.
    write_file_with_folders(good.bed.at("loose/content/x"), "x");
    EXPECT_EQ(remove(good, "loose", nullptr).error(), installation_changed());
    EXPECT_TRUE(stdfs::exists(good.bed.at("loose/content/x")));
  }
}

}  // namespace
}  // namespace launcher
