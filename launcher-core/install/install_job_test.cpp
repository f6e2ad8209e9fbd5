/*
 * Exercises install_job_with_events and commit_promoted against a temporary data folder that
 * InstallBed fills with a real store, verified jobs and their partial files. Each test builds a
 * job from package specs, runs an install with a control receiver and optional seams (a checkpoint
 * hook and a free-space probe), then checks the recorded installation, the job's status, and what
 * is left under downloads, staging and installations. WatchingDisk lets a test act in the middle
 * of extraction, for example to pause, fill the disk or change a file at a chosen ask. Tests that
 * loop over cases build a fresh TempDir and InstallBed for each case, so no case sees another's
 * files or rows.
 */
#include "install/install_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "install/game_lock.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/copy_interposer.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/ncch_images.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/sync_interposer.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::InstallBed;
using testing::PackageSpec;

using fixtures::read_file;

// Returns the names directly inside folder, or an empty list when the folder is absent. They are
// sorted, so comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  if (!stdfs::exists(folder)) return names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A probe that reports plenty of room and runs `on_ask` each time the
// extractor asks, which happens before every write.
class WatchingDisk final : public DiskSpace {
 public:
  // An empty on_ask is allowed. The default free space is 2^40 bytes, far more than any package
  // here needs.
  explicit WatchingDisk(std::function<void()> on_ask, std::uint64_t free = 1ull << 40)
      : on_ask_(std::move(on_ask)), free_(free) {}
  // The path is ignored. on_ask runs before the answer is returned, so the callback's change lands
  // just before the write that prompted the ask.
  IoResult<std::uint64_t> available(const std::filesystem::path&) const override {
    if (on_ask_) on_ask_();
    return free_;
  }

 private:
  std::function<void()> on_ask_;
  std::uint64_t free_;
};

// The fixture's receiver_ subscribes when the fixture is built, so it sees every event that
// install() broadcasts through events_.
class InstallJob : public ::testing::Test {
 protected:
  // The expected sizes of 13 and 7 in the first test are the lengths of these two contents.
  const std::vector<PackageSpec> raw_ = {{"game.sfc", ArtifactFormat::raw, "the rom bytes"},
                                         {"manual.txt", ArtifactFormat::raw, "read me"}};

  // Tests that install twice for one game pass different revisions ('b', then 'c') to get a second
  // job.
  std::string raw_job(char revision = 'b') {
    return bed_.verified_job(bed_.manifest(game_, raw_, "game.sfc", revision), raw_);
  }

  // Passes events_, so the job's stateChanged announcement can be read back from receiver_.
  Result<Installation> install(const std::string& job, const InstallSeams& seams = {}) {
    return install_job_with_events(bed_.store(), bed_.data_dir(), job, control_.receiver, &events_, seams);
  }

  // This is where a job's folder lies once promoted: installations/{game}/{job} below the data
  // folder.
  stdfs::path promoted(const std::string& job) const {
    return bed_.at(installation_relative_path(game_, job));
  }

  // Members are initialized in declaration order. dir_ must exist before bed_ builds inside it,
  // and events_ must exist before receiver_ subscribes to it.
  testing::TempDir dir_;
  InstallBed bed_{dir_ / "data"};
  const std::string game_ = InstallBed::game(1);
  // The control starts at run. Tests steer an attempt by sending pause, cancel or run through
  // control_.sender.
  rt::WatchPair<DownloadControl> control_ = rt::watch(DownloadControl::run);
  DownloadEvents events_ = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  rt::BroadcastReceiver<DownloadEvent> receiver_ = events_.subscribe();
};

TEST_F(InstallJob, ARawJobIsPromotedRecordedAndItsDownloadsRemoved) {
  const std::string job = raw_job();
  auto installed = install(job);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(installed->game_id, game_);
  EXPECT_EQ(installed->relative_path, "installations/" + game_ + "/" + job);
  // Sizes and digests are those of the exact package bytes, because raw artifacts are copied
  // unchanged.
  EXPECT_EQ(installed->files, (std::vector<InstalledFile>{{"game.sfc", 13, sha256_hex("the rom bytes")},
                                                          {"manual.txt", 7, sha256_hex("read me")}}));
  EXPECT_EQ(installed->manifest, bed_.store().job_manifest(job).value());
  // installed_at carries an explicit UTC offset rather than a bare time.
  EXPECT_TRUE(installed->installed_at.ends_with("+00:00")) << installed->installed_at;
  EXPECT_EQ(bed_.recorded(game_), *installed);
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);

  // A promoted folder holds only content and receipt.json. The attempt's staging subfolder does
  // not appear.
  EXPECT_EQ(names_in(promoted(job)), (std::vector<std::string>{"content", "receipt.json"}));
  EXPECT_EQ(read_file(promoted(job) / "content/game.sfc"), "the rom bytes");
  const auto receipt =
      json::parse_strict(read_file(promoted(job) / "receipt.json")).and_then([](const json::Value& v) {
        return Receipt::from_json(v);
      });
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->job_id, job);
  EXPECT_EQ(receipt->installation, *installed);
  // Raw packages create no subfolders, so the receipt lists no directories.
  EXPECT_TRUE(receipt->directories.empty());

  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  EXPECT_FALSE(stdfs::exists(bed_.at("staging") / job));

  // The job went to installing first, and said so.
  std::vector<DownloadStatus> announced;
  // Drains without blocking and keeps only StateChanged events. Exactly one, installing, is
  // expected; the move to ready is not broadcast here.
  while (auto item = receiver_.try_recv())
    if (const auto* changed = std::get_if<DownloadEvent::StateChanged>(&item->value().value))
      announced.push_back(changed->job.status);
  EXPECT_EQ(announced, std::vector<DownloadStatus>{DownloadStatus::installing});
}

// Kernels, file systems and sandboxes that refuse copy_file_range (a data
// folder over two mounts too), from a file's first piece or a later one:
// a raw game is still installed byte for byte.
TEST_F(InstallJob, ARawGameIsInstalledWhereTheKernelWillNotCopy) {
  // The length spans three copy pieces, the last only 7 bytes long. A refusal after 0 or 1 pieces
  // therefore hits the first or a middle piece.
  std::string rom(2 * ArchiveExtractor::kCopyPieceBytes + 7, '\0');
  // Varying bytes make a piece copied to a wrong offset change the digest.
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>(i * 131 + i / 4099);
  const std::vector<PackageSpec> packages = {{"game.sfc", ArtifactFormat::raw, rom},
                                             {"manual.txt", ArtifactFormat::raw, "read me"}};
  for (int error : {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP}) {
    for (int passes : {0, 1}) {
      SCOPED_TRACE(std::string(strerrorname_np(error)) + " after " + std::to_string(passes) + " pieces");
      testing::TempDir dir;
      InstallBed bed(dir / "data");
      const std::string job = bed.verified_job(bed.manifest(game_, packages, "game.sfc"), packages);
      // copy_file_range fails with `error` once `passes` pieces have gone through. refused() > 0
      // confirms the fallback path was really taken.
      testing::RefusedCopies refused(error, passes);
      // nullptr events are accepted when no announcement is needed.
      auto installed = install_job_with_events(bed.store(), bed.data_dir(), job, control_.receiver, nullptr);
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_GT(refused.refused(), 0);
      const stdfs::path content = bed.at(installed->relative_path) / "content";
      // By digest: a difference of megabytes would drown the report.
      EXPECT_EQ(sha256_hex(read_file(content / "game.sfc")), sha256_hex(rom));
      EXPECT_EQ(read_file(content / "manual.txt"), "read me");
      EXPECT_EQ(bed.recorded(game_), *installed);
      EXPECT_EQ(bed.status(job), DownloadStatus::ready);
    }
  }
}

TEST_F(InstallJob, AJobThatIsNotVerifyingIsRefusedBeforeAnythingIsWritten) {
  for (DownloadStatus status : {DownloadStatus::queued, DownloadStatus::paused, DownloadStatus::ready,
                                DownloadStatus::installing, DownloadStatus::error}) {
    SCOPED_TRACE(enum_text(status));
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const std::string job = bed.verified_job(bed.manifest(game_, raw_, "game.sfc"), raw_);
    // The job was verified first, so its status is the only thing that differs from a job the
    // install would accept.
    bed.force_status(job, status);
    // The snapshot shows, byte for byte, that the refused attempt left the downloads untouched.
    const auto before = testing::snapshot_tree(bed.at("downloads"));
    EXPECT_EQ(install_job_with_events(bed.store(), bed.data_dir(), job, control_.receiver, nullptr).error(),
              installation_changed());
    EXPECT_FALSE(stdfs::exists(bed.at("staging")));
    EXPECT_FALSE(stdfs::exists(bed.at(installation_relative_path(game_, job))));
    EXPECT_EQ(testing::snapshot_tree(bed.at("downloads")), before);
    EXPECT_EQ(bed.status(job), status);
  }
}

TEST_F(InstallJob, APartialFileThatDiffersFromItsStoredProgressIsRefused) {
  struct Case {
    const char* name;
    std::function<void(InstallBed&, const std::string& job)> change;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"one byte shorter",
            [](InstallBed&bed, const std::string&job) {
              // 12 is one byte short of the 13-byte content of game.sfc.
              stdfs::resize_file(bed.at("downloads") / job / "a1.part", 12);
            }},
           {"one byte longer",
            [](InstallBed&bed, const std::string&job) {
              std::ofstream(bed.at("downloads") / job / "a1.part", std::ios::app) << "x";
            }},
           {"total unknown",
            [](InstallBed&bed, const std::string&job) {
              // Clears the stored total of the second artifact while its file stays intact.
              bed.sql("UPDATE download_artifacts SET total_bytes=NULL WHERE job_id='" + job +
                      "' AND id='a2'");
            }},
           {"no digest stored",
            [](InstallBed&bed, const std::string&job) {
              bed.sql("UPDATE download_artifacts SET sha256=NULL WHERE job_id='" + job + "' AND id='a1'");
            }},
           {"missing file",
            [](InstallBed&bed, const std::string&job) {
              stdfs::remove(bed.at("downloads") / job / "a2.part");
            }},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const std::string job = bed.verified_job(bed.manifest(game_, raw_, "game.sfc"), raw_);
    c.change(bed, job);
    auto result = install_job_with_events(bed.store(), bed.data_dir(), job, control_.receiver, nullptr);
    ASSERT_FALSE(result);
    // Either error is accepted, without tying a case to one of them.
    EXPECT_TRUE(result.error() == installation_changed() || result.error() == errors::filesystem())
        << result.error();
    EXPECT_FALSE(stdfs::exists(bed.at("staging")));
    // The job stays verifying, so it can be tried again.
    EXPECT_EQ(bed.status(job), DownloadStatus::verifying);
  }
}

// A raw file is hashed as it is copied, not before: bytes that changed after
// the transfer verified them are refused once copied, before the receipt is
// written, and nothing is promoted or recorded. The copy is held against the
// digest the transfer took, so a manifest that states none changes nothing.
TEST_F(InstallJob, ARawFileChangedAfterItsVerificationIsNeverPromoted) {
  for (bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "digest in the manifest" : "no digest in the manifest");
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    InstallManifest manifest = bed.manifest(game_, raw_, "game.sfc");
    // artifacts[1] is manual.txt's package. Its stated digest is dropped while the transfer's
    // stored one remains.
    if (!stated) manifest.artifacts[1].sha256.reset();
    const std::string job = bed.verified_job(manifest, raw_);
    const stdfs::path part = bed.at("downloads") / job / "a2.part";
    // Opened without truncation, so "read me" becomes "READ ME". The length of 7 is unchanged, and
    // only a digest can tell the difference.
    std::ofstream(part, std::ios::in | std::ios::out) << "READ ME";
    std::vector<Checkpoint> reached;
    InstallSeams seams;
    // Records every checkpoint reached. None are expected, because the refusal comes before the
    // receipt is written.
    seams.checkpoint = [&](Checkpoint point) { reached.push_back(point); };
    const auto result =
        install_job_with_events(bed.store(), bed.data_dir(), job, control_.receiver, nullptr, seams);
    ASSERT_FALSE(result.has_value()) << "the changed file was installed";
    EXPECT_EQ(result.error(), installation_changed());
    EXPECT_TRUE(reached.empty());
    EXPECT_FALSE(stdfs::exists(bed.at(installation_relative_path(game_, job))));
    EXPECT_FALSE(stdfs::exists(bed.at("staging") / job));
    EXPECT_FALSE(bed.recorded(game_));
    // The install never rewrites the downloaded file, even after it refuses it.
    EXPECT_EQ(read_file(part), "READ ME");
  }
}

// Bytes that change between the read that hashes them and the copy: whatever
// reaches the installation folder, the receipt check holds it against the
// digest of what was read, so only the verified bytes are ever promoted.
TEST_F(InstallJob, ARawFileChangedWhileCopiedIsNeverPromotedWithOtherBytes) {
  const std::string job = raw_job();
  const stdfs::path part = bed_.at("downloads") / job / "a2.part";
  // The second look at the free space comes after the second file's only
  // piece was read and before it is copied.
  int asks = 0;
  // The second ask falls between reading manual.txt's only piece and copying it, so the bytes
  // change after they were hashed.
  WatchingDisk changing([&] {
    if (++asks == 2) std::ofstream(part, std::ios::in | std::ios::out) << "READ ME";
  });
  // The braces give an empty checkpoint hook; the second member is the free-space probe.
  auto result = install(job, InstallSeams{{}, &changing});
  // Confirms the change really happened during the attempt.
  ASSERT_GE(asks, 2);
  // Both outcomes are allowed, but a success must contain only the verified bytes, and a failure
  // must leave nothing promoted or recorded.
  if (result) {
    EXPECT_EQ(read_file(promoted(job) / "content/manual.txt"), "read me");
  } else {
    EXPECT_EQ(result.error(), installation_changed());
    EXPECT_FALSE(stdfs::exists(promoted(job)));
    EXPECT_FALSE(bed_.recorded(game_));
  }
}

// The readers of an archive seek, so only a hash of the whole package before
// extracting links what is extracted to the verified bytes.
TEST_F(InstallJob, AnArchiveChangedAfterItsVerificationIsRefusedBeforeAnythingIsWritten) {
  const std::vector<PackageSpec> zip = {
      {"game.zip", ArtifactFormat::zip, fixtures::write_zip({{"game.sfc", "the rom bytes"}})}};
  const std::string job = bed_.verified_job(bed_.manifest(game_, zip, "game.sfc"), zip);
  const stdfs::path part = bed_.at("downloads") / job / "a1.part";
  std::string bytes = read_file(part);
  // Flipping the low bit of the middle byte keeps the size the same. Only a hash of the whole
  // package can catch it.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(install(job).error(), installation_changed());
  // Staging was never created, so the refusal came before any extraction.
  EXPECT_FALSE(stdfs::exists(bed_.at("staging")));
  EXPECT_EQ(bed_.status(job), DownloadStatus::verifying);
}

TEST_F(InstallJob, APauseDuringExtractionKeepsTheDownloadsAndTheNextAttemptStartsAfresh) {
  const std::string job = raw_job();
  const auto downloads = testing::snapshot_tree(bed_.at("downloads"));
  bool extracting = false;
  // Each ask notes whether staging/{job} exists, which proves the pause came during extraction,
  // and then sends pause for the next control check.
  WatchingDisk pausing([&] {
    extracting = extracting || stdfs::exists(bed_.at("staging") / job);
    control_.sender.send(DownloadControl::pause);
  });
  EXPECT_EQ(install(job, InstallSeams{{}, &pausing}).error().code, "DOWNLOAD_PAUSED");
  ASSERT_TRUE(extracting);
  // The attempt's copy goes with it; the downloaded files stay.
  EXPECT_FALSE(stdfs::exists(bed_.at("staging") / job));
  EXPECT_EQ(testing::snapshot_tree(bed_.at("downloads")), downloads);
  EXPECT_FALSE(bed_.recorded(game_));

  // The queue takes a paused job through its download and check again.
  control_.sender.send(DownloadControl::run);
  bed_.force_status(job, DownloadStatus::verifying);
  auto installed = install(job);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(stdfs::exists(bed_.at("staging") / job));
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
}

TEST_F(InstallJob, AFullDiskAndACancelEndTheAttemptWithTheirOwnErrors) {
  const std::string job = raw_job();
  // A probe reporting zero free bytes makes the first ask fail with INSUFFICIENT_DISK_SPACE.
  WatchingDisk full({}, 0);
  EXPECT_EQ(install(job, InstallSeams{{}, &full}).error().code, "INSUFFICIENT_DISK_SPACE");
  // The status is put back to verifying so the second attempt is accepted. Cancel is sent before
  // that attempt starts.
  bed_.force_status(job, DownloadStatus::verifying);
  control_.sender.send(DownloadControl::cancel);
  EXPECT_EQ(install(job).error().code, "DOWNLOAD_CANCELED");
  EXPECT_FALSE(bed_.recorded(game_));
}

// A power cut after the promoting rename must not find a short receipt or a
// folder entry that never reached the disk.
TEST_F(InstallJob, TheReceiptTheContentAndTheStagingFolderAreSyncedBeforePromotion) {
  const std::string job = raw_job();
  // The recorder notes which paths were synced. The hook reads it at the staged checkpoint, before
  // promotion.
  const testing::SyncRecorder syncs;
  std::map<std::string, bool> synced;
  InstallSeams seams;
  seams.checkpoint = [&](Checkpoint point) {
    if (point != Checkpoint::staged) return;
    const std::vector<std::string> attempts = names_in(bed_.at("staging") / job);
    // Each attempt stages into its own subfolder of staging/{job}, and exactly one is expected
    // here.
    ASSERT_EQ(attempts.size(), 1u);
    const stdfs::path staging = bed_.at("staging") / job / attempts[0];
    // "." stands for the attempt folder itself, whose entries must be durable too.
    for (const char* name : {"receipt.json", "content", "."}) synced[name] = syncs.synced(staging / name);
  };
  auto installed = install(job, seams);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(synced, (std::map<std::string, bool>{{".", true}, {"content", true}, {"receipt.json", true}}));
}

TEST_F(InstallJob, AnEntryPointMissingFromThePackagesFailsAfterTheReceiptIsWritten) {
  // Both entry points fail: one names no extracted file, the other names the extracted text file.
  for (const char* entrypoint : {"game/missing.sfc", "game/readme.txt"}) {
    SCOPED_TRACE(entrypoint);
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const std::vector<PackageSpec> zip = {
        {"game.zip", ArtifactFormat::zip,
         fixtures::write_zip({{"game/rom.sfc", "rom"}, {"game/readme.txt", "hi"}})}};
    const std::string job = bed.verified_job(bed.manifest(game_, zip, entrypoint), zip);
    InstallSeams seams;
    bool receipt_written = false;
    // The flag becomes true once receipt_written is reached, so the refusal is shown to come after
    // the receipt.
    seams.checkpoint = [&](Checkpoint point) { receipt_written |= point == Checkpoint::receipt_written; };
    const auto result =
        install_job_with_events(bed.store(), bed.data_dir(), job, control_.receiver, nullptr, seams);
    ASSERT_FALSE(result.has_value()) << "the changed file was installed";
    EXPECT_EQ(result.error(), installation_changed());
    EXPECT_TRUE(receipt_written);
    EXPECT_FALSE(stdfs::exists(bed.at("staging") / job)) << "the attempt's copy went with it";
    EXPECT_FALSE(stdfs::exists(bed.at(installation_relative_path(game_, job))));
    EXPECT_FALSE(bed.recorded(game_));
  }
}

TEST_F(InstallJob, NestedFoldersAreListedInTheReceipt) {
  const std::vector<PackageSpec> zip = {
      {"game.zip", ArtifactFormat::zip,
       fixtures::write_zip(
           {{"game/", ""}, {"game/rom.sfc", "rom"}, {"game/saves/", ""}, {"extras/a/b.txt", "b"}})}};
  const std::string job = bed_.verified_job(bed_.manifest(game_, zip, "game/rom.sfc"), zip);
  auto installed = install(job);
  ASSERT_TRUE(installed) << installed.error();
  const auto receipt =
      json::parse_strict(read_file(promoted(job) / "receipt.json")).and_then([](const json::Value& v) {
        return Receipt::from_json(v);
      });
  ASSERT_TRUE(receipt);
  // The receipt lists every folder, including implied parents and empty ones, in sorted order.
  EXPECT_EQ(receipt->directories, (std::vector<std::string>{"extras", "extras/a", "game", "game/saves"}));
  EXPECT_TRUE(stdfs::is_directory(promoted(job) / "content/game/saves"));
}

TEST_F(InstallJob, AFolderAnEarlierAttemptPromotedIsOnlyCheckedAndRecorded) {
  const std::string job = raw_job();
  const InstallManifest manifest = bed_.store().job_manifest(job).value();
  // lay_out writes a complete folder and receipt at the final place, as an earlier attempt's
  // promotion would.
  const Receipt laid = bed_.lay_out(installation_relative_path(game_, job), job, manifest,
                                    {{"game.sfc", "the rom bytes"}, {"manual.txt", "read me"}});
  // Installing is a status a fresh start refuses, yet the promoted folder makes this attempt go
  // straight to checking and recording.
  bed_.force_status(job, DownloadStatus::installing);
  auto installed = install(job);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, laid.installation);
  EXPECT_EQ(bed_.recorded(game_), laid.installation);
  EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
  EXPECT_FALSE(stdfs::exists(bed_.at("staging")));
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
}

TEST_F(InstallJob, APromotedFolderWhoseReceiptNamesAnotherJobIsLeftAlone) {
  const std::string job = raw_job();
  const InstallManifest manifest = bed_.store().job_manifest(job).value();
  // The receipt names a different id than this job, so the folder is not this job's to record or
  // remove.
  const Receipt laid = bed_.lay_out(installation_relative_path(game_, job), testing::game_id(77), manifest,
                                    {{"game.sfc", "the rom bytes"}, {"manual.txt", "read me"}});
  const auto before = testing::snapshot_tree(bed_.data_dir() / "installations");
  EXPECT_EQ(install(job).error(), installation_changed());
  // A snapshot of all installations shows the folder was left exactly as it was.
  EXPECT_EQ(testing::snapshot_tree(bed_.data_dir() / "installations"), before);
  EXPECT_FALSE(bed_.recorded(game_));
}

TEST_F(InstallJob, AGameInUseIsBusy) {
  const std::string job = raw_job();
  // The test holds the game's lock itself. The install reports busy rather than waiting, and the
  // status is not touched.
  auto held = game_lock(bed_.data_dir(), game_);
  ASSERT_TRUE(held);
  EXPECT_EQ(install(job).error(), installation_busy());
  EXPECT_EQ(bed_.status(job), DownloadStatus::verifying);
}

TEST_F(InstallJob, ThreeDsImagesAreMarkedAndRecordedWithTheirNewDigest) {
  const std::string game = InstallBed::game(3);
  const testing::Bytes card = testing::build_ncsd({{1, 5}}, {testing::build_ncch(testing::NcchLayout{})});
  const std::string image = testing::to_text(card);
  const std::vector<PackageSpec> zip = {
      {"game.zip", ArtifactFormat::zip, fixtures::write_zip({{"Game.CCI", image}, {"game.cia", image}})}};
  const std::string job = bed_.verified_job(bed_.manifest(game, zip, "Game.CCI"), zip);
  auto installed = install_job_with_events(bed_.store(), bed_.data_dir(), job, control_.receiver, nullptr);
  ASSERT_TRUE(installed) << installed.error();
  const stdfs::path content = bed_.at(installation_relative_path(game, job)) / "content";
  const std::string marked = read_file(content / "Game.CCI");
  ASSERT_NE(marked, image);
  ASSERT_EQ(installed->files.size(), 2u);
  // Marking keeps the size but changes the bytes, so the recorded digest is the new one.
  EXPECT_EQ(installed->files[0], (InstalledFile{"Game.CCI", image.size(), sha256_hex(marked)}));
  EXPECT_EQ(installed->files[1], (InstalledFile{"game.cia", image.size(), sha256_hex(image)}));
  EXPECT_EQ(read_file(content / "game.cia"), image);
}

TEST_F(InstallJob, TheNextInstallationReplacesThePreviousFolderOnceRecorded) {
  const std::string first = raw_job('b');
  ASSERT_TRUE(install(first));
  const std::string second = raw_job('c');
  auto installed = install(second);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(bed_.recorded(game_)->relative_path, installation_relative_path(game_, second));
  // The first job's folder goes only after the second installation is recorded.
  EXPECT_FALSE(stdfs::exists(promoted(first)));
  EXPECT_TRUE(stdfs::exists(promoted(second)));
}

TEST_F(InstallJob, APreviousFolderTheUserChangedStaysWhileTheNewOneIsRecorded) {
  const std::string first = raw_job('b');
  ASSERT_TRUE(install(first));
  // An added file makes the first folder differ from its receipt, so its removal is refused.
  std::ofstream(promoted(first) / "content/my-save.srm") << "mine";
  const std::string second = raw_job('c');
  // The error is returned even though the second installation was already recorded and set ready.
  EXPECT_EQ(install(second).error(), installation_changed());
  EXPECT_EQ(bed_.recorded(game_)->relative_path, installation_relative_path(game_, second));
  EXPECT_EQ(bed_.status(second), DownloadStatus::ready);
  EXPECT_TRUE(stdfs::exists(promoted(first) / "content/my-save.srm"));
  EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / second))
      << "the recorded job's partial files went anyway";
}

// Clearing finished downloads must not make the game impossible to replace.
TEST_F(InstallJob, APreviousInstallationWhoseJobWasClearedIsStillReplaced) {
  const std::string first = raw_job('b');
  ASSERT_TRUE(install(first));
  // Clears the first job's download row, leaving its installation and folder in place.
  ASSERT_TRUE(bed_.store().remove_finished_downloads({first}));
  const std::string second = raw_job('c');
  auto installed = install(second);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(stdfs::exists(promoted(first)));
}

TEST_F(InstallJob, ACommitForAJobInAnotherStatusRecordsNothing) {
  for (DownloadStatus status : {DownloadStatus::queued, DownloadStatus::downloading, DownloadStatus::ready,
                                DownloadStatus::canceled}) {
    SCOPED_TRACE(enum_text(status));
    testing::TempDir dir;
    InstallBed bed(dir / "data");
    const InstallManifest manifest = bed.manifest(game_, raw_, "game.sfc");
    // Only queued, not verified, so any status can be forced and the job's partial files play no
    // part.
    const std::string job = bed.queue(manifest);
    const Receipt laid = bed.lay_out(installation_relative_path(game_, job), job, manifest,
                                     {{"game.sfc", "the rom bytes"}, {"manual.txt", "read me"}});
    bed.force_status(job, status);
    // Every status here is refused with INSTALL_COMMIT_PENDING. The laid-out folder stays for a
    // later commit.
    EXPECT_EQ(commit_promoted(bed.store(), bed.data_dir(), laid).error(), install_commit_pending_record());
    EXPECT_FALSE(bed.recorded(game_));
    EXPECT_EQ(bed.status(job), status);
    EXPECT_TRUE(stdfs::exists(bed.at(installation_relative_path(game_, job)) / "receipt.json"));
  }
}

TEST_F(InstallJob, ACommitWhoseManifestDiffersFromTheJobsRecordsNothing) {
  const std::string job = raw_job();
  const InstallManifest manifest = bed_.store().job_manifest(job).value();
  Receipt laid = bed_.lay_out(installation_relative_path(game_, job), job, manifest,
                              {{"game.sfc", "the rom bytes"}, {"manual.txt", "read me"}});
  // Lowering the byte budget by one makes the receipt's manifest differ from the job's stored one.
  laid.installation.manifest.max_expanded_bytes--;
  EXPECT_EQ(commit_promoted(bed_.store(), bed_.data_dir(), laid).error(), install_commit_pending_record());
  EXPECT_FALSE(bed_.recorded(game_));
  EXPECT_EQ(bed_.status(job), DownloadStatus::verifying);
}

}  // namespace
}  // namespace launcher
