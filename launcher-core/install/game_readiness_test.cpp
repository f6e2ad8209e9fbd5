// The readiness of a game over a real installation, verified by the
// installer's own check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulators/readiness.hpp"
#include "install/installed_game.hpp"
#include "install/layout.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/result_code.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::InstallBed;
using testing::joined_codes;

// Each test gets a fresh temporary directory holding an install bed under "data" and an emulator
// bed for a Windows x64 host. Games are laid out through install(), and readiness is then asked
// through prepare().
class GameReadiness : public ::testing::Test {
 protected:
  // The catalog has four games. The third is a "3ds" game and the fourth, disc_game_, is a "psx"
  // game. A failed snapshot stops the test before any install runs.
  void SetUp() override {
    // The bed's catalog, and a PlayStation game whose profile takes disc lists.
    ASSERT_TRUE(installs_.store().apply_snapshot(
        testing::make_snapshot({testing::make_game(InstallBed::game(1), "Primeiro"),
                                testing::make_game(InstallBed::game(2), "Segundo"),
                                testing::make_game(InstallBed::game(3), "Terceiro", "3ds"),
                                testing::make_game(disc_game_, "Quarto", "psx")},
                               testing::all_consoles(), 'c'),
        "2024-05-02T00:00:00+00:00"));
  }

  // The game installed with `entry` among its files.
  Installation install(const std::string& game_id, const std::string& entry,
                       const std::vector<testing::ContentFile>& files) {
    InstallManifest manifest = installs_.manifest(game_id, {{"game.zip", ArtifactFormat::zip, "zip"}}, entry);
    // The manifest is given the same console slug that SetUp gave this game in the catalog.
    if (game_id == disc_game_) manifest.console_slug = "psx";
    const std::string job = installs_.queue(manifest);
    // The files go under the path built from the game and its queued job.
    const Installation installation =
        installs_.lay_out(installation_relative_path(game_id, job), job, manifest, files).installation;
    // The installation is recorded only after its folder exists, so the store never points at a
    // missing folder.
    installs_.record(installation);
    return installation;
  }
  Result<PreparationStatus> prepare(const std::string& game_id) {
    // Readiness is judged through verify_installation, so every check below sees whatever that
    // check reports.
    return prepare_game(emulators_.manager(), game_id, verify_installation);
  }

  // dir_ is declared first so it is built before the two beds that take their paths from it.
  testing::TempDir dir_;
  InstallBed installs_{dir_ / "data"};
  testing::EmulatorBed emulators_{dir_.path(), HostTarget::windows_x64};
  const std::string game_ = InstallBed::game(1);
  const std::string disc_game_ = InstallBed::game(4);
};

TEST_F(GameReadiness, InstalledGameWithItsProfile) {
  install(game_, "Game.SFC", {{"Game.SFC", "rom"}});
  // joined_codes keeps the order of the issues: the emulator is reported before the core.
  EXPECT_EQ(joined_codes(prepare(game_).value().issues), "EMULATOR_MISSING,CORE_MISSING");
  emulators_.register_profile("snes");
  const PreparationStatus ready = prepare(game_).value();
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.profile_id, "snes");
}

TEST_F(GameReadiness, DiscListsAreFollowed) {
  emulators_.register_profile("psx");
  // The track name in the cue holds a space and is read relative to the cue's own folder. The
  // track is empty, yet the game still counts as ready.
  install(disc_game_, "Disc/Game.CUE",
          {{"Disc/Game.CUE", "FILE \"Track 1.bin\" BINARY\n"}, {"Disc/Track 1.bin", ""}});
  const PreparationStatus ready = prepare(disc_game_).value();
  EXPECT_TRUE(ready.ready) << write_preparation_status(ready).value();
  EXPECT_EQ(ready.profile_id, "psx");
}

TEST_F(GameReadiness, AMissingTrackIsOneIssue) {
  emulators_.register_profile("psx");
  // The playlist leads to a cue whose track is missing. That broken reference yields exactly one
  // issue.
  install(disc_game_, "game.m3u", {{"game.m3u", "disc1.cue\n"}, {"disc1.cue", "FILE \"gone.bin\" BINARY\n"}});
  EXPECT_EQ(prepare(disc_game_).value().issues, std::vector<LauncherError>{invalid_disc_reference()});
}

// An entry its profile does not take never gets this far: the installer's
// own check refuses the installation first, and that is the issue.
TEST_F(GameReadiness, EntryOfAnotherFormatFailsTheInstallationCheck) {
  emulators_.register_profile("snes");
  install(game_, "game.m3u", {{"game.m3u", "game.iso\n"}, {"game.iso", ""}});
  const auto verified = verify_installation(installs_.store(), installs_.data_dir(), game_);
  ASSERT_FALSE(verified);
  // The issue that prepare reports is the very error the installer's check returned.
  EXPECT_EQ(prepare(game_).value().issues, std::vector<LauncherError>{verified.error()});
}

TEST_F(GameReadiness, ChangedInstallationEndsTheListWithoutFurtherChecks) {
  emulators_.register_profile("psx");
  // Its playlist names a disc that is not there, which a walk would report.
  const Installation installed =
      install(disc_game_, "game.m3u", {{"game.m3u", "gone.cue\n"}, {"other.bin", "x"}});
  // The missing disc is reported while the files still match the record.
  ASSERT_EQ(prepare(disc_game_).value().issues, std::vector<LauncherError>{invalid_disc_reference()});
  // A new length for other.bin makes the folder differ from what was recorded.
  fixtures::write_file(installs_.at(installed.relative_path) / "content" / "other.bin", "longer");
  const auto verified = verify_installation(installs_.store(), installs_.data_dir(), disc_game_);
  ASSERT_FALSE(verified);
  const PreparationStatus status = prepare(disc_game_).value();
  // Only the verification error remains; the disc walk reported earlier no longer runs.
  EXPECT_EQ(status.issues, std::vector<LauncherError>{verified.error()});
  EXPECT_FALSE(status.ready);
}

TEST_F(GameReadiness, GameNotInstalledGetsItsConsolesStatusFirst) {
  // Game 2 is in the catalog but was never installed, so its console's issues come before
  // GAME_NOT_INSTALLED.
  const PreparationStatus status = prepare(InstallBed::game(2)).value();
  EXPECT_EQ(joined_codes(status.issues), "EMULATOR_MISSING,CORE_MISSING,GAME_NOT_INSTALLED");
  EXPECT_EQ(status.issues.back(), game_not_installed());
  EXPECT_EQ(status.profile_id, "snes");
  // An id that is not in the catalog returns an error, not a status with issues.
  EXPECT_EQ(prepare("00000000-0000-4000-8000-000000000999").error().code, "GAME_NOT_FOUND");
}

}  // namespace
}  // namespace launcher
