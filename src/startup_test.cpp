#include "src/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "install/game_lock.hpp"
#include "install/install_job.hpp"
#include "store/download_store.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/immutable_file.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/mount_namespace.hpp"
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
  std::filesystem::path data_root() const { return dir.path() / "dados"; }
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

constexpr std::string_view kFolderLeft =
    "Pasta de instalação alterada ou incompleta, mantida como estava para revisão: ";
constexpr std::string_view kFileLeft = "Arquivo mantido como estava para revisão: ";

// How many times `line` (a whole line) is in `told`.
std::size_t lines_in(const std::string& told, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = told.find(line); at != std::string::npos; at = told.find(line, at + line.size()))
    if (at == 0 || told[at - 1] == '\n') ++count;
  return count;
}

// A job of game(2) whose promoted folder waits to be recorded: start-up went
// on past whatever came before it when it is recorded.
std::string job_to_record(const testing::InstallBed& bed) {
  const std::string game = testing::InstallBed::game(2);
  const InstallManifest manifest = bed.manifest(game, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
  const std::string job = bed.queue(manifest);
  bed.lay_out(installation_relative_path(game, job), job, manifest, {{"game.sfc", "rom"}});
  bed.force_status(job, DownloadStatus::installing);
  return job;
}

// One stray entry left by an earlier run, a crash or the user stops no
// start: it stays as it was, one line names it, and everything else is
// settled. The next start names it again until someone looks at it.
TEST_F(StartupTest, AStrayEntryIsLeftAsItWasAndNamedWhileStartUpGoesOn) {
  const std::string stray = testing::game_id(60);
  struct Case {
    const char* name;
    // The folder, below the data folder, that holds the entry.
    std::string holder;
    // Leaves the entry; returns the line that must name it.
    std::function<std::string(const testing::InstallBed&)> make;
  };
  const auto file = [](const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a trashed folder of a cleared job without a receipt", "trash",
            [&](const testing::InstallBed& bed) {
              std::filesystem::create_directories(bed.at("trash/" + stray + "/content"));
              return std::string(kFolderLeft) + "trash/" + stray;
            }},
           {"an empty trashed folder of a cleared job", "trash",
            [&](const testing::InstallBed& bed) {
              std::filesystem::create_directories(bed.at("trash/" + stray));
              return std::string(kFolderLeft) + "trash/" + stray;
            }},
           {"a trashed folder of a cleared job whose receipt is not JSON", "trash",
            [&](const testing::InstallBed& bed) {
              file(bed.at("trash/" + stray + "/receipt.json"), "{\"jobId\":");
              return std::string(kFolderLeft) + "trash/" + stray;
            }},
           {"a leftover partial file with a second hard link", "downloads/" + stray,
            [&](const testing::InstallBed& bed) {
              file(bed.at("downloads/" + stray + "/a1.part"), "half");
              std::filesystem::create_hard_link(bed.at("downloads/" + stray + "/a1.part"),
                                                bed.at("elsewhere"));
              return std::string(kFileLeft) + "downloads/" + stray + "/a1.part";
            }},
           {"a trashed folder whose game's row names its place but differs", "trash",
            [&](const testing::InstallBed& bed) {
              const std::string game = testing::InstallBed::game(1);
              const InstallManifest manifest =
                  bed.manifest(game, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
              const std::string job = bed.queue(manifest);
              Installation row =
                  bed.lay_out("trash/" + job, job, manifest, {{"game.sfc", "rom"}}).installation;
              bed.forget_job(job);
              row.installed_at = "2030-01-01T00:00:00+00:00";
              bed.record(row);
              return std::string(kFolderLeft) + "trash/" + job;
            }},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const auto root = data.path() / "dados";
    std::string line;
    std::string later;
    std::optional<Installation> recorded;
    {
      const testing::InstallBed bed(root);
      line = c.make(bed);
      later = job_to_record(bed);
      recorded = bed.recorded(testing::InstallBed::game(1));
    }
    const auto holder = testing::snapshot_tree(root / c.holder);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ::testing::internal::CaptureStderr();
      auto app = set_up_application(handle, root, context, settings(), options());
      const std::string told = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(app) << app.error();
      EXPECT_EQ(lines_in(told, line + "\n"), 1u) << told;
      EXPECT_EQ(testing::snapshot_tree(root / c.holder), holder);
      const CatalogStore& store = (*app)->state().catalog_store;
      EXPECT_EQ(store.download_job(later).value().status, DownloadStatus::ready);
      EXPECT_EQ(store.installation(testing::InstallBed::game(1)).value(), recorded);
    }
  }
}

// A game still in use at start-up (the supervisor of a session the last run
// left is stopping its emulator) does not stop the start: the game's job
// waits, and the next start settles it.
TEST_F(StartupTest, AGameInUseAtStartUpWaitsAndTheNextStartSettlesIt) {
  const auto root = data_root();
  const std::string game = testing::InstallBed::game(1);
  std::string job;
  std::string later;
  {
    const testing::InstallBed bed(root);
    const InstallManifest manifest =
        bed.manifest(game, {{"game.sfc", ArtifactFormat::raw, "rom"}}, "game.sfc");
    job = bed.queue(manifest);
    bed.lay_out(installation_relative_path(game, job), job, manifest, {{"game.sfc", "rom"}});
    bed.force_status(job, DownloadStatus::installing);
    later = job_to_record(bed);
  }
  const std::string line = std::string(kFolderLeft) + installation_relative_path(game, job) + "\n";
  {
    auto in_use = game_lock(root, game);
    ASSERT_TRUE(in_use) << in_use.error();
    ::testing::internal::CaptureStderr();
    auto app = set_up_application(handle, root, context, settings(), options());
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(lines_in(told, line), 1u) << told;
    const CatalogStore& store = (*app)->state().catalog_store;
    EXPECT_FALSE(store.installation(game).value());
    EXPECT_EQ(store.download_job(later).value().status, DownloadStatus::ready);
  }
  ::testing::internal::CaptureStderr();
  auto app = set_up_application(handle, root, context, settings(), options());
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(lines_in(told, line), 0u) << told;
  const CatalogStore& store = (*app)->state().catalog_store;
  EXPECT_EQ(store.download_job(job).value().status, DownloadStatus::ready);
  EXPECT_EQ(store.installation(game).value()->relative_path, installation_relative_path(game, job));
}

// Folders whose removal fails stay, named, and start-up goes on; once the
// volume is gone the next start removes them. The volume is a disk image left
// attached inside (here a file system mounted in the child's own mount
// namespace) or a folder of the same disk bound there, whose files are
// another folder's and must all still be there afterwards.
TEST_F(StartupTest, AFolderThatCannotBeRemovedIsLeftAndTheNextStartRemovesIt) {
  namespace stdfs = std::filesystem;
  const auto root = data_root();
  constexpr std::string_view kEmulatorLeft =
      "Não foi possível remover este item temporário de emulador; ele foi mantido como estava: ";
  struct Held {
    std::string folder;  // what start-up removes, below the data folder
    std::string volume;  // where the volume is attached, below that folder
    bool bound;          // a folder bound from elsewhere; a file system of its own otherwise
    std::string_view text;
  };
  const std::vector<Held> held = {
      {"trash/.removing-" + testing::game_id(62), "volume", false, kFolderLeft},
      {"staging/" + testing::game_id(61), testing::game_id(63) + "/content/volume", false, kFolderLeft},
      {"trash/.removing-" + testing::game_id(64), "content/bound", true, kFolderLeft},
      {"staging/" + testing::game_id(65), testing::game_id(66) + "/content/bound", true, kFolderLeft},
      {"staging/" + testing::game_id(67), "", true, kFolderLeft},
      {"emulators/staging/" + uuid::generate_v4().text(), "content/bound", true, kEmulatorLeft}};
  std::string later;
  {
    const testing::InstallBed bed(root);
    later = job_to_record(bed);
  }
  std::vector<testing::ChildMount> mounts;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const Held& h = held[i];
    stdfs::create_directories(root / h.folder / h.volume);
    std::ofstream(root / h.folder / "file") << "x";
    const stdfs::path source = h.bound ? dir.path() / ("elsewhere-" + std::to_string(i)) : stdfs::path();
    if (h.bound) {
      stdfs::create_directories(source / "sub");
      std::ofstream(source / "keep.txt") << "mine";
      std::ofstream(source / "sub/deep.txt") << "mine too";
    }
    mounts.push_back({root / h.folder / h.volume, source});
  }
  std::vector<std::vector<std::string>> sources;
  for (const testing::ChildMount& mount : mounts) sources.push_back(testing::snapshot_tree(mount.source));
  const auto told_path = dir.path() / "told.txt";
  const int code = testing::run_with_mounts(mounts, [&] {
    if (!std::freopen(told_path.c_str(), "w", stderr)) return 4;
    auto app = set_up_application(handle, root, context, settings(), options());
    if (!app) std::fprintf(stderr, "%s\n", app.error().display().c_str());
    std::fflush(stderr);
    return app ? 0 : 1;
  });
  if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  ASSERT_NE(code, testing::kMountRefused);
  const std::string told = fixtures::read_file(told_path);
  ASSERT_EQ(code, 0) << told;
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(held[i].folder);
    EXPECT_EQ(lines_in(told, std::string(held[i].text) + held[i].folder + "\n"), 1u) << told;
    EXPECT_TRUE(stdfs::exists(mounts[i].target));
    if (held[i].bound) {
      EXPECT_EQ(testing::snapshot_tree(mounts[i].source), sources[i]);
    }
  }
  {
    const CatalogStore store = CatalogStore::open(root / "library.sqlite").value();
    EXPECT_EQ(store.download_job(later).value().status, DownloadStatus::ready);
  }

  auto app = set_up_application(handle, root, context, settings(), options());
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(stdfs::is_empty(root / "trash"));
  EXPECT_TRUE(stdfs::is_empty(root / "staging"));
  for (const Held& h : held) EXPECT_FALSE(stdfs::exists(root / h.folder)) << h.folder;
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
