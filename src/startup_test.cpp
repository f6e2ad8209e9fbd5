#include "src/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "install/install_job.hpp"
#include "store/download_store.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/immutable_file.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

struct StartupTest : ::testing::Test {
  testing::TempDir dir;
  testing::RecordingAppHandle handle;
  AppContext context = build_app_context().value();

  BuildSettings settings(std::string catalog = "http://127.0.0.1:9/") {
    BuildSettings built = build_settings();
    built.catalog_base_url = std::move(catalog);
    return built;
  }
  SetupOptions options() {
    SetupOptions chosen;
    chosen.credentials = std::make_shared<testing::MemoryCredentialStore>();
    return chosen;
  }
};

TEST_F(StartupTest, SetsUpTheStateOnAnEmptyDataRoot) {
  auto app = set_up_application(handle, dir.path() / "dados", context, settings(), options());
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dados" / "library.sqlite"));
  AppState& state = (*app)->state();
  EXPECT_EQ(state.closing.load(), kAppOpen);
  EXPECT_EQ(state.package_control.get(), DownloadControl::run);
  EXPECT_EQ(state.update_manager->state().current_version, "1.0.12");
  EXPECT_FALSE(state.update_manager->state().configured) << "no channel is built in";
  auto answer = (*app)->router().call("update_state");
  EXPECT_EQ(answer.kind, CommandReply::Kind::value) << answer.body;
}

TEST_F(StartupTest, ALibraryOfANewerVersionStopsStartUp) {
  const auto root = dir.path() / "dados";
  ASSERT_TRUE(CatalogStore::open(root / "library.sqlite"));
  {
    auto db = sqlite::Connection::open((root / "library.sqlite").string(), SQLITE_OPEN_READWRITE).value();
    ASSERT_TRUE(db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
  }
  auto app = set_up_application(handle, root, context, settings(), options());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().code, "DATABASE_VERSION");
}

TEST_F(StartupTest, ABadCatalogAddressStopsStartUpBeforeTheLibraryIsOpened) {
  auto app = set_up_application(handle, dir.path() / "dados", context, settings("ftp://catalogo"), options());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().code, "INVALID_API_URL");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dados"));
}

// A run killed mid-download leaves its job downloading; the next start
// pauses it before any command is served.
TEST_F(StartupTest, AJobLeftDownloadingIsPausedBeforeTheFirstCommand) {
  const auto root = dir.path() / "dados";
  std::string job_id;
  {
    CatalogStore store = CatalogStore::open(root / "library.sqlite").value();
    const std::string game = testing::game_id(1);
    ASSERT_TRUE(store.apply_snapshot(testing::make_snapshot({testing::make_game(game, "Jogo", "snes")}),
                                     "2024-01-01T00:00:00Z"));
    job_id = store.enqueue(testing::make_manifest(game)).value().id;
    ASSERT_TRUE(store.set_download_status(job_id, DownloadStatus::downloading, std::nullopt));
  }
  auto app = set_up_application(handle, root, context, settings(), options());
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->state().catalog_store.download_job(job_id).value().status, DownloadStatus::paused);
}

// The user added a file to an installed game's folder before it was installed
// again: the new installation is recorded and the old folder stays. Every
// later start goes through, leaves that folder as it was and names it.
TEST_F(StartupTest, AChangedInstallationFolderIsLeftAsItWasAndNamedWithoutStoppingStartUp) {
  const auto root = dir.path() / "dados";
  const std::string game = testing::InstallBed::game(1);
  std::string first;
  std::string second;
  {
    const testing::InstallBed bed(root);
    const auto control = rt::watch(DownloadControl::run);
    const auto install = [&](char revision) {
      const std::vector<testing::PackageSpec> rom = {{"game.sfc", ArtifactFormat::raw, "rom"}};
      const std::string job = bed.verified_job(bed.manifest(game, rom, "game.sfc", revision), rom);
      return std::pair(job,
                       install_job_with_events(bed.store(), bed.data_dir(), job, control.receiver, nullptr));
    };
    auto [job, installed] = install('b');
    ASSERT_TRUE(installed) << installed.error();
    first = job;
    std::ofstream(root / installation_relative_path(game, first) / "content/save.srm") << "mine";
    auto [next, replaced] = install('c');
    ASSERT_FALSE(replaced);
    ASSERT_EQ(replaced.error(), installation_changed());
    second = next;
  }
  const std::string left = installation_relative_path(game, first);
  const auto before = testing::snapshot_tree(root / left);

  ::testing::internal::CaptureStderr();
  auto app = set_up_application(handle, root, context, settings(), options());
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(testing::snapshot_tree(root / left), before);
  EXPECT_NE(told.find(left + "\n"), std::string::npos) << told;
  const CatalogStore& store = (*app)->state().catalog_store;
  EXPECT_EQ(store.download_job(first).value().status, DownloadStatus::ready);
  EXPECT_EQ(store.download_job(second).value().status, DownloadStatus::ready);
  EXPECT_EQ(store.installation(game).value()->relative_path, installation_relative_path(game, second));
}

// Another launcher manages the sessions of this data root: start-up stops
// before the state exists, and succeeds once that one has gone.
TEST_F(StartupTest, SessionsManagedElsewhereStopStartUp) {
  const auto root = dir.path() / "dados";
  {
    SessionManager other = testing::idle_session_manager(root);
    auto app = set_up_application(handle, root, context, settings(), options());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().code, "SESSION_MANAGER_RUNNING");
  }
  auto app = set_up_application(handle, root, context, settings(), options());
  EXPECT_TRUE(app) << app.error();
}

// Earlier runs left emulator staging behind: preparations of RetroArch's
// resources and package attempts of the older layout, each named by a UUID,
// whatever they now are. They go before the first command, a link without
// what it points at; a package's own attempts folder (its import empties it)
// and anything not named so stay. One that cannot be removed stays, is named
// on standard error, and start-up goes on.
TEST_F(StartupTest, EmulatorStagingLeftoversGoBeforeTheFirstCommand) {
  namespace stdfs = std::filesystem;
  const auto root = dir.path() / "dados";
  const auto staging = root / "emulators/staging";
  const auto make_file = [](const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const std::string resources = uuid::generate_v4().text();
  const std::string attempt = uuid::generate_v4().text();
  const std::string file = uuid::generate_v4().text();
  const std::string link = uuid::generate_v4().text();
  const std::string held = uuid::generate_v4().text();
  make_file(staging / resources / "content/assets/xmb/icon.png", "png");
  make_file(staging / attempt / "content/App.app/Contents/MacOS/App", "app");
  make_file(staging / attempt / "receipt.json", "[]");
  make_file(staging / file, "half");
  make_file(dir.path() / "elsewhere/keep.txt", "mine");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", staging / link);
  make_file(staging / "ppsspp-windows-1.20.4" / uuid::generate_v4().text() / "content/PPSSPP.exe", "exe");
  make_file(staging / "notas/lista.txt", "nada");
  make_file(staging / held / "content/assets/locked.png", "png");
  const testing::ImmutableFile locked(staging / held / "content/assets/locked.png");
  if (!locked.set()) GTEST_SKIP() << "the file system or this process cannot make a file immutable";

  ::testing::internal::CaptureStderr();
  auto app = set_up_application(handle, root, context, settings(), options());
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  std::set<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(staging)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"ppsspp-windows-1.20.4", "notas", held}));
  EXPECT_EQ(fixtures::read_file(dir.path() / "elsewhere/keep.txt"), "mine");
  EXPECT_EQ(fixtures::read_file(staging / "notas/lista.txt"), "nada");
  EXPECT_FALSE(stdfs::is_empty(staging / "ppsspp-windows-1.20.4"));
  EXPECT_EQ(told,
            "Não foi possível remover este item temporário de emulador; ele foi mantido como estava: "
            "emulators/staging/" +
                held + "\n");
}

TEST_F(StartupTest, AppCloseDrainsAndExits) {
  auto app = set_up_application(handle, dir.path() / "dados", context, settings(), options());
  ASSERT_TRUE(app) << app.error();
  auto answer = (*app)->router().call("app_close");
  EXPECT_EQ(answer.body, "null");
  (*app)->shutdown().join();
  EXPECT_EQ(handle.exits(), std::vector<int>{0});
  EXPECT_TRUE((*app)->shutdown().exit_requested());
}

}  // namespace
}  // namespace launcher
