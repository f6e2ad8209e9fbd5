#include "quendra/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quendra/target.hpp"
#include "quendra/updater.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_package.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::fixtures::app_tree;
using launcher::fixtures::PackageEntry;
using launcher::fixtures::write_tar_gz;
using launcher::testing::names_starting_with;
using launcher::testing::snapshot_tree;
using launcher::testing::TempDir;
using Kind = PackageEntry::Kind;

const char* const kHelper = LAUNCHER_REPLACE_HELPER;

void write(const stdfs::path& path, const std::string& bytes, stdfs::perms mode = stdfs::perms(0644)) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  stdfs::permissions(path, mode);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A faults table: each listed step fails with its errno, the rest go ahead.
FaultHook faults(std::map<InstallStep, int> table) {
  return [table = std::move(table)](InstallStep step) {
    const auto found = table.find(step);
    return found == table.end() ? 0 : found->second;
  };
}

InstallSeams seams_of(FaultHook fault, PrivilegedMover mover = {}) {
  InstallSeams seams;
  seams.fault = std::move(fault);
  seams.privileged_mover = std::move(mover);
  return seams;
}

// The helper program run directly, as pkexec would run it.
PrivilegedMover helper_mover() {
  return [](const stdfs::path& source, const stdfs::path& install) {
    return run_mover_program({kHelper, source.string(), install.string()});
  };
}

struct Installation {
  TempDir dir{"quendra-install"};
  stdfs::path install = dir / "Launcher";
  stdfs::path private_root = dir / "private";
  std::vector<std::string> before;

  Installation() {
    write(install / ".launcher-install", "");
    write(install / "launcher", "#!/bin/sh\necho 1.0.12\n", stdfs::perms(0755));
    write(install / "share/notes.txt", "notes of 1.0.12\n");
    stdfs::create_symlink("notes.txt", install / "share/current");
    stdfs::create_directories(private_root);
    before = snapshot_tree(install);
  }

  Update update(InstallSeams seams = {}) const {
    Update update{.extract_path = install,
                  .executable = "launcher",
                  .download_url = launcher::url::parse("https://updates.invalid/p").value()};
    if (seams.private_temp_root.empty()) seams.private_temp_root = private_root;
    update.context.install = std::move(seams);
    return update;
  }

  Result<void> run(const std::string& package, InstallSeams seams = {}) const {
    return update(std::move(seams)).install_inner(bytes_of(package));
  }

  // Temporary folders left beside the install folder or in the private root.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found = names_starting_with(dir.path(), "velmo_");
    for (const std::string& name : names_starting_with(private_root, "velmo_")) found.push_back(name);
    return found;
  }
};

const std::vector<std::string> kNewTree = {
    ". 0755 folder",
    ".launcher-install 0644 file ",
    "launcher 0755 file #!/bin/sh\necho 1.1.0\n",
    "lib 0755 folder",
    "lib/readonly 0555 folder",
    "share 0750 folder",
    "share/current 0777 link -> notes.txt",
    "share/notes.txt 0640 file notes of 1.1.0\n",
    "share/same-notes.txt 0640 file notes of 1.1.0\n",
};

std::string new_package() {
  return write_tar_gz(app_tree("Launcher-1.1.0", "launcher", "1.1.0"));
}

TEST(InstallInner, PutsThePackagesTreeInPlaceWithoutItsTopFolder) {
  Installation installation;
  const auto start = stdfs::file_time_type::clock::now() - std::chrono::seconds(2);
  auto installed = installation.run(new_package());
  ASSERT_TRUE(installed.has_value()) << installed.error().display();

  EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  // Hard links stay links; file times come from the archive; the install
  // folder's is the installation's.
  struct stat notes {
  }, same{};
  ASSERT_EQ(::lstat((installation.install / "share/notes.txt").c_str(), &notes), 0);
  ASSERT_EQ(::lstat((installation.install / "share/same-notes.txt").c_str(), &same), 0);
  EXPECT_EQ(notes.st_ino, same.st_ino);
  EXPECT_EQ(notes.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_GE(stdfs::last_write_time(installation.install), start);
}

TEST(InstallInner, DropsSetIdBitsAndKeepsTheRest) {
  Installation installation;
  std::vector<PackageEntry> entries = app_tree("App", "launcher", "1.1.0");
  entries.push_back({"App/bin/", Kind::folder, "", 02775});
  entries.push_back({"App/bin/tool", Kind::file, "tool", 04755});
  entries.push_back({"App/bin/group-tool", Kind::file, "tool", 02711});
  entries.push_back({"App/shared/", Kind::folder, "", 01777});
  ASSERT_TRUE(installation.run(write_tar_gz(entries)).has_value());
  const auto mode = [&](const char* name) {
    return stdfs::symlink_status(installation.install / name).permissions() & stdfs::perms::mask;
  };
  EXPECT_EQ(mode("bin"), stdfs::perms(0775));
  EXPECT_EQ(mode("bin/tool"), stdfs::perms(0755));
  EXPECT_EQ(mode("bin/group-tool"), stdfs::perms(0711));
  EXPECT_EQ(mode("shared"), stdfs::perms(01777));
}

TEST(InstallInner, ALaterEntryReplacesAnEarlierFileOrLinkWithoutWritingThroughIt) {
  Installation installation;
  const stdfs::path outside = installation.dir / "outside.txt";
  write(outside, "outside");
  std::vector<PackageEntry> entries = app_tree("App", "launcher", "1.1.0");
  entries.push_back({"App/twice", Kind::symlink, "", 0777, outside.string()});
  entries.push_back({"App/twice", Kind::file, "second", 0644});
  entries.push_back({"App/again", Kind::file, "first", 0644});
  entries.push_back({"App/again", Kind::file, "second", 0600});
  ASSERT_TRUE(installation.run(write_tar_gz(entries)).has_value());
  EXPECT_EQ(launcher::fixtures::read_file(outside), "outside");
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(installation.install / "twice")));
  EXPECT_EQ(launcher::fixtures::read_file(installation.install / "twice"), "second");
  EXPECT_EQ(launcher::fixtures::read_file(installation.install / "again"), "second");
}

TEST(InstallInner, RefusedPackagesLeaveTheInstalledFolderAsItWas) {
  struct Case {
    Case(const char* name, std::vector<PackageEntry> extra, bool complete_tree = true,
         std::optional<std::string> raw = std::nullopt)
        : name(name), extra(std::move(extra)), complete_tree(complete_tree), raw(std::move(raw)) {}
    const char* name;
    std::vector<PackageEntry> extra;  // after a complete tree
    bool complete_tree;
    std::optional<std::string> raw;  // instead of a package, when set
  };
  const std::string outside_dir = "/tmp/quendra-install-outside-never-made";
  std::vector<PackageEntry> without_marker = app_tree("App", "launcher", "1.1.0");
  without_marker.erase(without_marker.begin() + 1);
  std::vector<PackageEntry> without_executable = app_tree("App", "launcher", "1.1.0");
  without_executable.erase(without_executable.begin() + 2);
  std::vector<PackageEntry> plain_executable = app_tree("App", "launcher", "1.1.0");
  plain_executable[2].mode = 0644;
  std::vector<PackageEntry> linked_executable = app_tree("App", "launcher", "1.1.0");
  linked_executable[2] = {"App/launcher", Kind::symlink, "", 0777, "/bin/sh"};
  const std::string truncated = new_package().substr(0, 200);

  const std::vector<Case> cases = {
      {"a path that climbs out", {{"App/../evil", Kind::file, "x"}}},
      {"an absolute path", {{"/abs/evil", Kind::file, "x"}}},
      {"a hard link that climbs out", {{"App/hard", Kind::hardlink, "", 0644, "App/../../evil"}}},
      {"a link, then a write through it",
       {{"App/through", Kind::symlink, "", 0777, outside_dir}, {"App/through/evil", Kind::file, "x"}}},
      {"a link to a folder of the tree, then a write through it",
       {{"App/alias", Kind::symlink, "", 0777, "share"}, {"App/alias/evil", Kind::file, "x"}}},
      {"a device node", {{"App/null", Kind::char_device, "", 0666}}},
      {"a FIFO", {{"App/pipe", Kind::fifo, "", 0644}}},
      {"a file where a folder is", {{"App/share", Kind::file, "x"}}},
      {"a top entry that is a file", {{"App", Kind::file, "x"}}},
      {"no install marker in the new tree", without_marker, false},
      {"no executable in the new tree", without_executable, false},
      {"an executable without an execute bit", plain_executable, false},
      {"an executable that is a link", linked_executable, false},
      {"not gzip", {}, true, launcher::fixtures::write_tar({{"App/", '5'}, {"App/launcher", '0', "x"}})},
      {"gzip of something else", {}, true, write_tar_gz({}).substr(0, 10) + std::string(100, 'x')},
      {"a cut package", {}, true, truncated},
      {"nothing at all", {}, true, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    std::string package;
    if (c.raw) {
      package = *c.raw;
    } else {
      std::vector<PackageEntry> entries = c.complete_tree ? app_tree("App", "launcher", "1.1.0") : c.extra;
      if (c.complete_tree) entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      package = write_tar_gz(entries);
    }
    auto installed = installation.run(package);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind(), ErrorKind::FileAccess);
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(outside_dir)));
    EXPECT_FALSE(stdfs::exists(installation.dir / "evil"));
  }
}

TEST(InstallInner, AnInstalledFolderWithoutItsMarkerIsNeverReplaced) {
  for (const bool is_link : {false, true}) {
    SCOPED_TRACE(is_link ? "a link to a marked folder" : "no marker");
    Installation installation;
    if (is_link) {
      stdfs::rename(installation.install, installation.dir / "real");
      stdfs::create_directory_symlink("real", installation.install);
    } else {
      stdfs::remove(installation.install / ".launcher-install");
    }
    const auto before = snapshot_tree(installation.dir.path());
    auto installed = installation.run(new_package());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind(), ErrorKind::FileAccess);
    EXPECT_EQ(snapshot_tree(installation.dir.path()), before);
  }
}

TEST(InstallInner, EveryWayOfMovingEndsWithTheNewTreeOrTheOldOne) {
  struct Case {
    const char* name;
    std::map<InstallStep, int> faults;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the exchange", {}, true},
           {"two moves where there is no exchange", {{InstallStep::exchange, EINVAL}}, true},
           {"a failed exchange", {{InstallStep::exchange, EIO}}, false},
           {"a failed move aside", {{InstallStep::exchange, EINVAL}, {InstallStep::move_aside, EIO}}, false},
           {"a failed move in", {{InstallStep::exchange, EINVAL}, {InstallStep::move_in, EIO}}, false},
           {"no room for the temporary folders", {{InstallStep::create_beside, ENOSPC}}, false},
       }) {
    SCOPED_TRACE(c.name);
    Installation installation;
    auto installed = installation.run(new_package(), seams_of(faults(c.faults)));
    EXPECT_EQ(installed.has_value(), c.ok);
    EXPECT_EQ(snapshot_tree(installation.install), c.ok ? kNewTree : installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

TEST(InstallInner, APreviousTreeThatCannotBeMovedBackIsKept) {
  Installation installation;
  auto installed = installation.run(new_package(), seams_of(faults({{InstallStep::exchange, EINVAL},
                                                                    {InstallStep::move_in, EIO},
                                                                    {InstallStep::move_back, EIO}})));
  ASSERT_FALSE(installed.has_value());
  const auto kept = names_starting_with(installation.dir.path(), std::string(kBackupPrefix));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(installed.error().display().find(kept[0]), std::string::npos) << installed.error().display();
  EXPECT_EQ(snapshot_tree(installation.dir / kept[0] / kAsideName), installation.before);
  EXPECT_EQ(names_starting_with(installation.dir.path(), std::string(kUnpackPrefix)),
            std::vector<std::string>{});
}

TEST(InstallInner, APermissionErrorGoesThroughThePrivilegedHelper) {
  struct Case {
    const char* name;
    std::map<InstallStep, int> faults;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the parent folder may not be written", {{InstallStep::create_beside, EACCES}}},
           {"the exchange is refused", {{InstallStep::exchange, EACCES}}},
           {"the move aside is refused", {{InstallStep::exchange, EINVAL}, {InstallStep::move_aside, EPERM}}},
       }) {
    SCOPED_TRACE(c.name);
    Installation installation;
    std::vector<std::pair<stdfs::path, stdfs::path>> calls;
    const PrivilegedMover helper = helper_mover();
    InstallSeams seams =
        seams_of(faults(c.faults), [&](const stdfs::path& source, const stdfs::path& install) {
          calls.emplace_back(source, install);
          return helper(source, install);
        });
    auto installed = installation.run(new_package(), std::move(seams));
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first.is_absolute());
    EXPECT_EQ(calls[0].second, installation.install);
    EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

TEST(InstallInner, ARefusedOrFailedPrivilegedMoveLeavesTheInstalledFolder) {
  struct Case {
    const char* name;
    PrivilegedMover mover;
  };
  const std::vector<Case> cases = {
      {"the user refuses",
       [](const stdfs::path&, const stdfs::path&) {
         return tl::expected<void, std::string>(tl::unexpect, "pkexec exited with status 126");
       }},
      {"no pkexec",
       [](const stdfs::path& source, const stdfs::path& install) {
         return run_mover_program({"/nonexistent/pkexec", kHelper, source.string(), install.string()});
       }},
      {"the helper fails half-way",
       [](const stdfs::path& source, const stdfs::path& install) -> tl::expected<void, std::string> {
         auto replaced = replace_from_tree(
             source, install, faults({{InstallStep::exchange, EINVAL}, {InstallStep::move_in, EIO}}));
         if (!replaced) return tl::make_unexpected(replaced.error().display());
         return {};
       }},
      {"the helper's exchange fails",
       [](const stdfs::path& source, const stdfs::path& install) -> tl::expected<void, std::string> {
         auto replaced = replace_from_tree(source, install, faults({{InstallStep::exchange, EIO}}));
         if (!replaced) return tl::make_unexpected(replaced.error().display());
         return {};
       }},
      {"the production mover without its helper", pkexec_mover},
  };
  for (const Case& c : cases) {
    for (const InstallStep refused : {InstallStep::create_beside, InstallStep::exchange}) {
      SCOPED_TRACE(std::string(c.name) +
                   (refused == InstallStep::create_beside ? ", unpacked privately" : ""));
      Installation installation;
      auto installed = installation.run(new_package(), seams_of(faults({{refused, EACCES}}), c.mover));
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error().kind(), ErrorKind::FileAccess);
      EXPECT_EQ(installed.error().display(), kPrivilegedMoveFailed);
      EXPECT_EQ(snapshot_tree(installation.install), installation.before);
      EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
    }
  }
}

TEST(RemoveLeftovers, RemovesOnlyTheReplacementsOwnFoldersBesideAMarkedInstall) {
  Installation installation;
  const stdfs::path beside = installation.dir.path();
  for (const char* name : {"velmo_current_appAb12Cd", "velmo_updated_app0Z9y8X"}) {
    write(beside / name / "current_app/launcher", "old\n");
    stdfs::permissions(beside / name / "current_app", stdfs::perms(0555));
  }
  // Near misses: other names, a file and a link under the prefix.
  for (const char* name :
       {"velmo_updated_app1234567", "velmo_updated_app12345", "velmo_other", "velmo_current_app1-2345"})
    stdfs::create_directories(beside / name);
  write(beside / "velmo_updated_appFILE01", "a file");
  stdfs::create_directory_symlink(installation.private_root, beside / "velmo_current_appLINK01");
  write(installation.private_root / "kept", "kept");
  const std::vector<std::string> near_misses = {
      "velmo_current_app1-2345", "velmo_current_appLINK01",  "velmo_other",
      "velmo_updated_app12345",  "velmo_updated_app1234567", "velmo_updated_appFILE01"};

  stdfs::remove(installation.install / ".launcher-install");
  EXPECT_EQ(remove_leftovers(installation.install), std::vector<std::string>{})
      << "without the marker a backup may be the only complete tree";
  write(installation.install / ".launcher-install", "");

  auto removed = remove_leftovers(installation.install);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"velmo_current_appAb12Cd", "velmo_updated_app0Z9y8X"}));
  EXPECT_EQ(names_starting_with(beside, "velmo_"), near_misses);
  EXPECT_TRUE(stdfs::exists(installation.private_root / "kept")) << "a link is never followed";
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  EXPECT_EQ(remove_leftovers(beside / "missing"), std::vector<std::string>{});
}

TEST(ReplaceHelper, RefusesBadArgumentsAndUnmarkedFolders) {
  Installation installation;
  const stdfs::path tree = installation.dir / "tree";
  write(tree / ".launcher-install", "");
  write(tree / "launcher", "new", stdfs::perms(0755));
  const stdfs::path unmarked = installation.dir / "unmarked";
  write(unmarked / "file", "keep");
  const auto unmarked_before = snapshot_tree(unmarked);

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no arguments", {}},
           {"one argument", {tree.string()}},
           {"relative paths", {"tree", "Launcher"}},
           {"an install folder without the marker", {tree.string(), unmarked.string()}},
           {"a tree without the marker", {unmarked.string(), installation.install.string()}},
           {"a missing tree", {(installation.dir / "missing").string(), installation.install.string()}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_FALSE(run_mover_program(argv).has_value());
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(snapshot_tree(unmarked), unmarked_before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

TEST(ReplaceHelper, RefusesATreeWithADeviceNodeOrFifo) {
  Installation installation;
  const stdfs::path tree = installation.dir / "tree";
  write(tree / ".launcher-install", "");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0);
  EXPECT_FALSE(run_mover_program({kHelper, tree.string(), installation.install.string()}).has_value());
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
}

TEST(RunMoverProgram, ReportsHowTheProgramEnded) {
  EXPECT_TRUE(run_mover_program({"/bin/true"}).has_value());
  EXPECT_FALSE(run_mover_program({"/bin/false"}).has_value());
  EXPECT_FALSE(run_mover_program({"true"}).has_value()) << "no search of PATH";
  EXPECT_FALSE(run_mover_program({}).has_value());
}

}  // namespace
}  // namespace quendra
