#include "quendra/install.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quendra/target.hpp"
#include "quendra/updater.hpp"
#include "support/spawn.hpp"
#include "testing/archive_builders.hpp"
#include "testing/held_program.hpp"
#include "testing/helper_test_key.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_package.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::fixtures::app_tree;
using launcher::fixtures::PackageEntry;
using launcher::fixtures::write_tar_gz;
using launcher::fixtures::write_tree_file;
using launcher::testing::helper_test_signer;
using launcher::testing::MinisignSigner;
using launcher::testing::names_starting_with;
using launcher::testing::snapshot_tree;
using launcher::testing::TempDir;
using Kind = PackageEntry::Kind;

// The helper built with the test key in; a copy goes into each install
// folder that is updated through it, as the bundle carries it.
const char* const kTestKeyHelper = LAUNCHER_TEST_KEY_HELPER;

// One signer for the whole test binary, built on first use by a function-local static;
// TrustsTheKeyTheTestsSignWith checks that its public key is LAUNCHER_HELPER_TEST_KEY, the key in
// kTestBuild and in the test-key helper, so what is signed here verifies there.
const MinisignSigner& helper_key() {
  static const MinisignSigner signer = helper_test_signer();
  return signer;
}

// What the test helper has built in, for running its job in this process.
constexpr HelperBuild kTestBuild{.public_key = LAUNCHER_HELPER_TEST_KEY,
                                 .version = LAUNCHER_APPLICATION_VERSION,
                                 .allow_downgrades = false,
                                 .executable = "launcher"};

// The signature's trusted comment carries the version; tests that need a comment naming another
// version, or none, write such strings by hand to show that the version is read from here.
std::string comment_for(const std::string& version) {
  return "timestamp:1700000000\tversion:" + version;
}

// install_inner takes the download as bytes, so the package text is copied character by character
// into a byte vector.
std::vector<std::uint8_t> byte_vector(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A faults table: each listed step fails with its errno, the rest go ahead.
FaultHook faults(std::map<InstallStep, int> table) {
  // The table is moved into the closure, so the hook keeps its own copy after the caller's map is
  // gone; a step not in the table yields 0, which lets that step go ahead.
  return [table = std::move(table)](InstallStep step) {
    const auto found = table.find(step);
    return found == table.end() ? 0 : found->second;
  };
}

// Only the fault hook and the privileged mover are set; an empty mover is the default, and the
// private temporary root, left empty here, is filled in by Installation::update.
InstallSeams seams_of(FaultHook fault, PrivilegedMover mover = {}) {
  InstallSeams seams;
  seams.fault = std::move(fault);
  seams.privileged_mover = std::move(mover);
  return seams;
}

// The helper's job run in this process, as the helper lying in the install
// folder would run it.
tl::expected<void, std::string> helper_in_process(const PrivilegedRequest& request, FaultHook fault = {}) {
  // The request's own install folder is passed as the folder the helper lies in, and a failure is
  // turned into its display text, the form a PrivilegedMover returns.
  auto installed = install_verified(request, kTestBuild, request.install, fault);
  if (!installed) return tl::make_unexpected(installed.error().display());
  return {};
}

// A hard link is tried first and a copy made only when linking fails; the error_code overload
// keeps a failed link from throwing. The helper has to lie in the install folder, since
// ReplacesOnlyTheMarkedFolderItLiesIn shows it refuses to replace any other folder.
void place_test_key_helper(const stdfs::path& folder) {
  std::error_code linked;
  stdfs::create_hard_link(kTestKeyHelper, folder / kReplaceHelperName, linked);
  if (linked) stdfs::copy_file(kTestKeyHelper, folder / kReplaceHelperName);
}

// A package whose top folder is "Launcher-1.1.0"; installed, it yields kNewTree, which has no
// trace of that top folder.
std::string new_package() {
  return write_tar_gz(app_tree("Launcher-1.1.0", "launcher", "1.1.0"));
}

// One install folder with everything a test needs around it; every path lies under dir, so
// temporary folders made beside the install folder are found there by prefix.
struct Installation {
  TempDir dir{"quendra-install"};
  stdfs::path install = dir / "Launcher";
  // Handed to every update as its private temporary root; the package handed to the helper is
  // written into a folder made here, as APermissionErrorGoesThroughThePrivilegedHelper checks
  // through the package's grandparent.
  stdfs::path private_root = dir / "private";
  // Stands in for pkexec: runs its arguments as they are.
  stdfs::path elevator = dir / "elevate";
  // Taken last in the constructor, after the helper is placed, so a tree carrying the helper is
  // compared with a snapshot that carries it too.
  std::vector<std::string> before;

  // With the helper, the install folder carries the test-key helper.
  explicit Installation(bool with_helper = false) {
    // Without this marker the install folder is never replaced, as
    // AnInstalledFolderWithoutItsMarkerIsNeverReplaced shows.
    write_tree_file(install / ".launcher-install", "");
    write_tree_file(install / "launcher", "#!/bin/sh\necho 1.0.12\n", stdfs::perms(0755));
    write_tree_file(install / "share/notes.txt", "notes of 1.0.12\n");
    // A relative link, so the old tree has a link entry like the one kNewTree lists at the same
    // path.
    stdfs::create_symlink("notes.txt", install / "share/current");
    stdfs::create_directories(private_root);
    // The script execs its arguments unchanged, so the helper started through it runs with the
    // test's own rights instead of asking for an administrator's.
    write_tree_file(elevator, "#!/bin/sh\nexec \"$@\"\n", stdfs::perms(0755));
    if (with_helper) place_test_key_helper(install);
    before = snapshot_tree(install);
  }

  // The download URL uses the reserved .invalid domain, and install_inner is handed the bytes
  // directly.
  Update update(InstallSeams seams = {}) const {
    Update update{.extract_path = install,
                  .executable = "launcher",
                  .download_url = launcher::url::parse("https://updates.invalid/p").value()};
    // Seams that name no private root get the fixture's, so files handed over always land where
    // leftovers() looks.
    if (seams.private_temp_root.empty()) seams.private_temp_root = private_root;
    update.context.install = std::move(seams);
    return update;
  }

  // Installs `package` as a download of `version` whose signature, made with
  // the helper's key, carries `comment` (by default one naming `version`).
  Result<void> run(const std::string& package, InstallSeams seams = {}, const std::string& version = "1.1.0",
                   std::optional<std::string> comment = std::nullopt) const {
    Update offered = update(std::move(seams));
    // The version is set apart from the signature's comment so that a test can make the two
    // disagree through `comment`.
    offered.version = version;
    offered.signature = helper_key().sign(package, comment.value_or(comment_for(version)));
    return offered.install_inner(byte_vector(package));
  }

  // The privileged way, the installed helper started through the stand-in
  // for pkexec once `refused` was denied; `tamper` changes what the helper
  // is handed first, as any process of the user could while the
  // administrator is asked.
  InstallSeams privileged(std::function<void(PrivilegedRequest&)> tamper = {},
                          std::map<InstallStep, int> refused = {{InstallStep::create_beside, EACCES}}) const {
    // By default create_beside is refused with EACCES, so the in-process replacement fails for
    // lack of rights and the mover is asked. The mover copies the request before `tamper` runs, so
    // tampering changes only what the helper receives, the way another process of the user could
    // change it.
    return seams_of(faults(std::move(refused)),
                    [helper = helper_mover_through(elevator), tamper](const PrivilegedRequest& request) {
                      PrivilegedRequest handed = request;
                      if (tamper) tamper(handed);
                      return helper(handed);
                    });
  }

  // A new package signed for `version` and its signature, as files beside
  // the install folder, handed over for `version`.
  PrivilegedRequest hand_over(const std::string& version = "1.1.0") const {
    // Unlike run(), the files are written beside the install folder, not into the private root,
    // and handed straight to the helper's job.
    const std::string package = new_package();
    write_tree_file(dir / "package", package);
    write_tree_file(dir / "signature", helper_key().sign(package, comment_for(version)));
    // The fields go in the order package, signature, version, install folder.
    return {dir / "package", dir / "signature", version, install};
  }

  // The helper's job on hand_over(version), run in this process as the
  // helper lying in the install folder would run it.
  Result<void> run_helper_job(const std::string& version = "1.1.0", const HelperBuild& build = kTestBuild,
                              const FaultHook& fault = {}) const {
    // The helper's job without the helper process: the install folder is also taken as the folder
    // the helper lies in.
    return install_verified(hand_over(version), build, install, fault);
  }

  // Temporary folders left beside the install folder or in the private root.
  std::vector<std::string> leftovers() const {
    // Names found beside the install folder come first, then those in the private root; tests
    // compare whole vectors, so that order matters.
    std::vector<std::string> found = names_starting_with(dir.path(), "velmo_");
    for (const std::string& name : names_starting_with(private_root, "velmo_")) found.push_back(name);
    return found;
  }
};

// The privileged way failed as a whole and left everything as it was.
void expect_refused(const Installation& installation, const Result<void>& installed) {
  // An ASSERT failing here returns only from this function, so the test goes on but the remaining
  // checks of this call are skipped.
  ASSERT_FALSE(installed.has_value());
  // Every failure of the privileged way shows this one message, whatever went wrong inside the
  // helper or its elevator.
  EXPECT_EQ(installed.error().display(), kPrivilegedMoveFailed);
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
}

// Each line is a path, its mode, its kind and then the content or link target; "." is the install
// folder itself. The package's modes are kept (share 0750, lib/readonly 0555), and a helper placed
// in the old tree is not part of the new one.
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

TEST(InstallInner, PutsThePackagesTreeInPlaceWithoutItsTopFolder) {
  Installation installation;
  // Two seconds back, to allow for file-system timestamps coarser than the clock, so that the
  // install folder's time, set during the run, still compares as not earlier.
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
  // The same inode under both names shows that the hard link in the package stayed a link instead
  // of becoming a copy.
  EXPECT_EQ(notes.st_ino, same.st_ino);
  EXPECT_EQ(notes.st_mtim.tv_sec, 1'700'000'000);
  // Unlike the files inside it, the install folder does not take its time from the archive; it
  // carries the time of this installation.
  EXPECT_GE(stdfs::last_write_time(installation.install), start);
}

// The setuid and setgid bits are stripped (04755 becomes 0755, 02711 becomes 0711, 02775 becomes
// 0775) while the sticky bit stays, so the shared folder keeps 01777.
TEST(InstallInner, DropsSetIdBitsAndKeepsTheRest) {
  Installation installation;
  std::vector<PackageEntry> entries = app_tree("App", "launcher", "1.1.0");
  entries.push_back({"App/bin/", Kind::folder, "", 02775});
  entries.push_back({"App/bin/tool", Kind::file, "tool", 04755});
  entries.push_back({"App/bin/group-tool", Kind::file, "tool", 02711});
  entries.push_back({"App/shared/", Kind::folder, "", 01777});
  ASSERT_TRUE(installation.run(write_tar_gz(entries)).has_value());
  // symlink_status so that a link is not followed, and the mask keeps the special bits as well as
  // the permission bits.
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
  write_tree_file(outside, "outside");
  std::vector<PackageEntry> entries = app_tree("App", "launcher", "1.1.0");
  // A link out of the tree, then a file under the same name: the file must replace the link, not
  // write through it to `outside`.
  entries.push_back({"App/twice", Kind::symlink, "", 0777, outside.string()});
  entries.push_back({"App/twice", Kind::file, "second", 0644});
  entries.push_back({"App/again", Kind::file, "first", 0644});
  // A second file under the same name replaces the first, content and mode alike.
  entries.push_back({"App/again", Kind::file, "second", 0600});
  ASSERT_TRUE(installation.run(write_tar_gz(entries)).has_value());
  EXPECT_EQ(launcher::fixtures::read_file(outside), "outside");
  // symlink_status looks at the entry itself, so a link left in place would fail here even though
  // it points at a file.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(installation.install / "twice")));
  EXPECT_EQ(launcher::fixtures::read_file(installation.install / "twice"), "second");
  EXPECT_EQ(launcher::fixtures::read_file(installation.install / "again"), "second");
}

TEST(InstallInner, RefusedPackagesLeaveTheInstalledFolderAsItWas) {
  struct Case {
    // A constructor, so that cases can leave out the trailing fields of the brace lists below.
    Case(const char* name, std::vector<PackageEntry> extra, bool complete_tree = true,
         std::optional<std::string> raw = std::nullopt)
        : name(name), extra(std::move(extra)), complete_tree(complete_tree), raw(std::move(raw)) {}
    const char* name;
    std::vector<PackageEntry> extra;  // after a complete tree
    bool complete_tree;
    std::optional<std::string> raw;  // instead of a package, when set
  };
  // Never created by the test; a link to it followed by a write through the link would create it,
  // which the check at the end of each case catches.
  const std::string outside_dir = "/tmp/quendra-install-outside-never-made";
  std::vector<PackageEntry> without_marker = app_tree("App", "launcher", "1.1.0");
  // The entry at index 1 is the one this case drops as the marker; at index 2, below, the one it
  // drops as the executable.
  without_marker.erase(without_marker.begin() + 1);
  std::vector<PackageEntry> without_executable = app_tree("App", "launcher", "1.1.0");
  without_executable.erase(without_executable.begin() + 2);
  std::vector<PackageEntry> plain_executable = app_tree("App", "launcher", "1.1.0");
  plain_executable[2].mode = 0644;
  std::vector<PackageEntry> linked_executable = app_tree("App", "launcher", "1.1.0");
  linked_executable[2] = {"App/launcher", Kind::symlink, "", 0777, "/bin/sh"};
  // The first 200 bytes of a valid package: a gzip stream cut off part-way.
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
      // With a complete tree the extra entries follow a valid package, so only they can be the
      // reason for refusal; otherwise `extra` is the whole package.
      std::vector<PackageEntry> entries = c.complete_tree ? app_tree("App", "launcher", "1.1.0") : c.extra;
      if (c.complete_tree) entries.insert(entries.end(), c.extra.begin(), c.extra.end());
      package = write_tar_gz(entries);
    }
    auto installed = installation.run(package);
    ASSERT_FALSE(installed.has_value());
    // Every refusal, an archive that cannot be decoded included, is reported as a FileAccess
    // error.
    EXPECT_EQ(installed.error().kind(), ErrorKind::FileAccess);
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
    // symlink_status, so that even a dangling link made at that path counts as existing.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(outside_dir)));
    // With App mapped onto the install folder, "App/../evil" would land beside it, at this path.
    EXPECT_FALSE(stdfs::exists(installation.dir / "evil"));
  }
}

TEST(InstallInner, AnInstalledFolderWithoutItsMarkerIsNeverReplaced) {
  for (const bool is_link : {false, true}) {
    SCOPED_TRACE(is_link ? "a link to a marked folder" : "no marker");
    Installation installation;
    if (is_link) {
      // The install folder becomes a link to a folder that still carries the marker; that link
      // must not be followed.
      stdfs::rename(installation.install, installation.dir / "real");
      stdfs::create_directory_symlink("real", installation.install);
    } else {
      stdfs::remove(installation.install / ".launcher-install");
    }
    // The whole parent folder is compared, so not even a temporary folder may be left beside the
    // install folder.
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

// The exchange is unavailable, the move in fails and so does the move back: the old tree then
// stays in the backup folder under kAsideName, and the error must name that folder for the user to
// find it.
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
  // The unpack folder is removed all the same; only the backup folder holding the old tree is
  // kept.
  EXPECT_EQ(names_starting_with(installation.dir.path(), std::string(kUnpackPrefix)),
            std::vector<std::string>{});
}

// EACCES or EPERM at any of these steps hands the job to the helper, exactly once, and the new
// tree still ends up in place.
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
    Installation installation(true);
    std::vector<PrivilegedRequest> calls;
    auto installed = installation.run(
        new_package(),
        installation.privileged([&](PrivilegedRequest& handed) { calls.push_back(handed); }, c.faults));
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].package.is_absolute());
    EXPECT_TRUE(calls[0].signature.is_absolute());
    // The package sits in a folder made inside the private root, so its grandparent is that root.
    EXPECT_EQ(calls[0].package.parent_path().parent_path(), installation.private_root)
        << "handed over from a private folder";
    EXPECT_EQ(calls[0].version, "1.1.0");
    EXPECT_EQ(calls[0].install, installation.install);
    EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

// Anything of the user's can change the files handed over while the
// administrator is asked; the helper installs only what it verified itself.
TEST(InstallInner, TheHelperInstallsOnlyWhatItVerifiedItself) {
  // A marked tree whose only other entry is a link to /etc/passwd, with no executable; none of its
  // entries may ever be installed.
  const std::string hostile = write_tar_gz({{"App/", Kind::folder, "", 0755},
                                            {"App/.launcher-install", Kind::file, "", 0644},
                                            {"App/passwd", Kind::symlink, "", 0777, "/etc/passwd"}});
  // The old file is removed first, so the new bytes go into a new file instead of through whatever
  // the old path was.
  const auto overwrite = [](const stdfs::path& path, const std::string& bytes) {
    stdfs::remove(path);
    write_tree_file(path, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(PrivilegedRequest&)> tamper;
  };
  const std::vector<Case> cases = {
      {"the package changed after the check",
       [&](PrivilegedRequest& handed) { overwrite(handed.package, hostile); }},
      {"one byte of the package changed",
       [&](PrivilegedRequest& handed) {
         std::string bytes = launcher::fixtures::read_file(handed.package);
         // Flips the lowest bit of the last byte, the smallest change a signature must catch.
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         overwrite(handed.package, bytes);
       }},
      {"the signature swapped for one of another package",
       [&](PrivilegedRequest& handed) {
         // A valid signature by the helper's own key for the same version, but over other bytes.
         overwrite(handed.signature, helper_key().sign(hostile, comment_for("1.1.0")));
       }},
      {"another package with its signature by another key",
       [&](PrivilegedRequest& handed) {
         overwrite(handed.package, hostile);
         // Package and signature agree, but the signature is made by a signer other than the one
         // helper_key() returns.
         overwrite(handed.signature, MinisignSigner().sign(hostile, comment_for("1.1.0")));
       }},
      {"a version other than the signed one", [](PrivilegedRequest& handed) { handed.version = "1.2.0"; }},
      {"a link in place of the package",
       [](PrivilegedRequest& handed) {
         stdfs::rename(handed.package, handed.package.string() + ".real");
         stdfs::create_symlink(handed.package.string() + ".real", handed.package);
       }},
      {"a folder in place of the package",
       [](PrivilegedRequest& handed) {
         stdfs::remove(handed.package);
         stdfs::create_directory(handed.package);
         write_tree_file(handed.package / ".launcher-install", "");
       }},
      {"a FIFO in place of the package",
       [](PrivilegedRequest& handed) {
         stdfs::remove(handed.package);
         ASSERT_EQ(::mkfifo(handed.package.c_str(), 0600), 0);
       }},
      {"a FIFO in place of the signature",
       [](PrivilegedRequest& handed) {
         stdfs::remove(handed.signature);
         ASSERT_EQ(::mkfifo(handed.signature.c_str(), 0600), 0);
       }},
      {"a signature file larger than a release manifest may be",
       [](PrivilegedRequest& handed) { stdfs::resize_file(handed.signature, kDefaultMaxManifestSize + 1); }},
      {"the install folder through a link",
       [](PrivilegedRequest& handed) {
         const stdfs::path alias = handed.install.parent_path() / "alias";
         // A link beside the install folder that points at it; the helper must refuse to reach the
         // install folder through it.
         stdfs::create_directory_symlink(handed.install.filename(), alias);
         handed.install = alias;
       }},
      {"a relative package path", [](PrivilegedRequest& handed) { handed.package = "package"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation(true);
    // A fresh installation per case, each with the helper placed in its install folder.
    expect_refused(installation, installation.run(new_package(), installation.privileged(c.tamper)));
  }
}

// The hand-over folder swapped for a link to a copy while the administrator
// is asked: the helper refuses the link, and the link, which is not the
// folder that was made, is left where it is.
TEST(InstallInner, AHandOverFolderSwappedForALinkIsRefusedAndTheLinkLeft) {
  Installation installation(true);
  std::string swapped;
  auto installed = installation.run(new_package(), installation.privileged([&](PrivilegedRequest& handed) {
    const stdfs::path folder = handed.package.parent_path();
    // The copy goes into the test folder, outside the private root, and its name does not start
    // with "velmo_", so leftovers() never lists it.
    const stdfs::path copy = folder.parent_path().parent_path() / "handed-copy";
    stdfs::copy(folder, copy);
    stdfs::remove_all(folder);
    stdfs::create_directory_symlink(copy, folder);
    swapped = folder.filename().string();
  }));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), kTempFolderReplaced);
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  // The link now stands under the hand-over folder's name; because it is not the folder that was
  // made, it is the one thing left behind.
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{swapped});
  EXPECT_TRUE(stdfs::is_symlink(installation.private_root / swapped));
}

TEST(InstallInner, TheHelperRefusesAnyVersionButANewerOneSignedAsAskedFor) {
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> comment;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"an older version", "1.0.11", std::nullopt},
           {"the installed version again", LAUNCHER_APPLICATION_VERSION, std::nullopt},
           {"a signature for another version", "1.1.0", comment_for("1.2.0")},
           {"a signature that names no version", "1.1.0", "timestamp:1700000000"},
       }) {
    SCOPED_TRACE(c.name);
    Installation installation(true);
    expect_refused(installation,
                   installation.run(new_package(), installation.privileged(), c.version, c.comment));
  }
}

TEST(InstallVerified, TakesANewerVersionOrWhereAllowedAnyOther) {
  struct Case {
    std::string version;
    bool allow_downgrades;
    bool ok;
  };
  // In these rows 1.0.12 is refused even with downgrades allowed, so they treat it as the build's
  // own version. A build suffix counts as newer and a pre-release as older. Allowing downgrades
  // lets an older version in, but never the same version or text that is no version.
  for (const Case& c : std::initializer_list<Case>{
           {"1.1.0", false, true},
           {"1.0.12+build.2", false, true},
           {"1.0.12", false, false},
           {"1.0.12-rc.1", false, false},
           {"1.0.11", false, false},
           {"1.0.11", true, true},
           {"1.0.12", true, false},
           {"not a version", true, false},
       }) {
    SCOPED_TRACE(c.version + (c.allow_downgrades ? ", downgrades allowed" : ""));
    Installation installation;
    HelperBuild build = kTestBuild;
    build.allow_downgrades = c.allow_downgrades;
    auto installed = installation.run_helper_job(c.version, build);
    EXPECT_EQ(installed.has_value(), c.ok);
    EXPECT_EQ(snapshot_tree(installation.install), c.ok ? kNewTree : installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

TEST(InstallVerified, GivesTheNewTreeToTheInstallFoldersOwner) {
  // Handing files to another owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "only an administrator may give files away";
  Installation installation;
  // Arbitrary ids that need no entry in the user database.
  const uid_t owner = 4242;
  const gid_t group = 4343;
  ASSERT_EQ(::chown(installation.install.c_str(), owner, group), 0);
  auto installed = installation.run_helper_job();
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
  // The install folder itself is checked along with everything under it.
  std::vector<stdfs::path> entries = {installation.install};
  for (const auto& entry : stdfs::recursive_directory_iterator(installation.install))
    entries.push_back(entry.path());
  for (const stdfs::path& entry : entries) {
    SCOPED_TRACE(entry.string());
    struct stat info {};
    // lstat, so that a link's own owner is checked, not that of its target.
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
  }
}

// Where the user may rename things beside the install folder, the helper's
// checked tree can be renamed away and another put under its name just
// before the move; what moves in is still the tree that was checked, and the
// folder put under the name, not ours, is left as it is and reported.
TEST(InstallVerified, MovesInTheCheckedTreeAndLeavesAnotherThatTookItsFoldersName) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "one exchange" : "two moves");
    Installation installation;
    int substituted = 0;
    // At the exchange, and at the move in, the unpack folder is renamed away and a marked tree
    // "other" is put under its name. Returning EINVAL at the exchange when `exchange` is false
    // forces the way of two moves.
    const FaultHook substitute = [&](InstallStep step) {
      if (step == InstallStep::exchange || step == InstallStep::move_in) {
        for (const std::string& name :
             names_starting_with(installation.dir.path(), std::string(kUnpackPrefix))) {
          const stdfs::path staging = installation.dir / name;
          // The counter names the renamed folders, so the first folder renamed away is renamed-0.
          stdfs::rename(staging, installation.dir / ("renamed-" + std::to_string(substituted++)));
          write_tree_file(staging / kStagedName / ".launcher-install", "");
          write_tree_file(staging / kStagedName / "launcher", "#!/bin/sh\necho other\n", stdfs::perms(0755));
        }
      }
      return step == InstallStep::exchange && !exchange ? EINVAL : 0;
    };
    auto installed = installation.run_helper_job("1.1.0", kTestBuild, substitute);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().display(), kTempFolderReplaced);
    EXPECT_GT(substituted, 0);
    // Though the name now belongs to the substitute, the tree checked by the helper is what ends
    // up installed.
    EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
    const auto left = names_starting_with(installation.dir.path(), std::string(kUnpackPrefix));
    EXPECT_EQ(installation.leftovers(), left);
    ASSERT_EQ(left.size(), 1u);
    // The substitute is left as it was put there, marked tree and all.
    EXPECT_EQ(launcher::fixtures::read_file(installation.dir / left[0] / kStagedName / "launcher"),
              "#!/bin/sh\necho other\n");
    // The folder that was ours, renamed away, was emptied all the same.
    EXPECT_EQ(snapshot_tree(installation.dir / "renamed-0"), std::vector<std::string>{". 0700 folder"});
  }
}

// Once the backup folder is made, another open to everyone takes its name:
// the replacement stops before anything moves, and that folder is left.
TEST(InstallVerified, StopsAtAFolderOthersMayWriteToUnderATemporaryNameAndLeavesIt) {
  Installation installation;
  int created = 0;
  // Called on every step; at the second create_beside it replaces each folder with the backup
  // prefix by an empty folder that everyone may write to.
  const FaultHook swap_backup = [&](InstallStep step) {
    if (step == InstallStep::create_beside && ++created == 2) {
      for (const std::string& name :
           names_starting_with(installation.dir.path(), std::string(kBackupPrefix))) {
        stdfs::remove(installation.dir / name);
        stdfs::create_directory(installation.dir / name);
        stdfs::permissions(installation.dir / name, stdfs::perms(0777));
      }
    }
    return 0;
  };
  auto installed = installation.run_helper_job("1.1.0", kTestBuild, swap_backup);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().display(), kTempFolderReplaced);
  // The replacement stops at the second folder made and never asks for a third.
  EXPECT_EQ(created, 2);
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  const auto left = names_starting_with(installation.dir.path(), std::string(kBackupPrefix));
  EXPECT_EQ(installation.leftovers(), left);
  ASSERT_EQ(left.size(), 1u);
  // The folder put there is left empty and with its mode 0777.
  EXPECT_EQ(snapshot_tree(installation.dir / left[0]), std::vector<std::string>{". 0777 folder"});
}

// Without an exchange the installed tree moves aside, then the new one in;
// a folder put at the freed name in between is not ours to remove: the move
// in fails, the installed tree stays in the backup folder, and that folder
// where it was put. The moving process is held still right after its first
// move while the folder is put there.
TEST(SwapIntoPlace, LeavesWhatAppearsAtTheFreedNameBetweenTheTwoMoves) {
  TempDir dir{"quendra-swap"};
  const stdfs::path installed = dir / "Launcher";
  write_tree_file(installed / ".launcher-install", "");
  write_tree_file(installed / "launcher", "#!/bin/sh\necho 1.0.12\n", stdfs::perms(0755));
  write_tree_file(dir / "staging" / kStagedName / "launcher", "#!/bin/sh\necho 1.1.0\n", stdfs::perms(0755));
  stdfs::create_directory(dir / "backup");
  const std::vector<std::string> installed_before = snapshot_tree(installed);
  // Runs in the held process; folder handles are opened first, then swap_into_place is forced onto
  // the way of two moves. True only when it fails at the move in without the new tree in place.
  const auto work = [&] {
    auto parent = folder::open_path(dir.path());
    auto staging = folder::open_path(dir / "staging");
    auto backup = folder::open_path(dir / "backup");
    if (!parent || !staging || !backup) return false;
    auto swapped = folder::swap_into_place(staging->get(), std::string(kStagedName), parent->get(),
                                           "Launcher", backup->get(), std::string(kAsideName),
                                           faults({{InstallStep::exchange, EINVAL}}));
    return !swapped && swapped.error().step == InstallStep::move_in && !swapped.error().installed_in_place;
  };
  // True between the two moves: the installed name is free and the old tree lies in the backup
  // folder.
  const auto moved_aside = [&](pid_t) {
    return !stdfs::exists(installed) && stdfs::exists(dir / "backup" / kAsideName);
  };
  const launcher::testing::HeldRun run = launcher::testing::run_held(
      work, moved_aside, [&] { write_tree_file(installed / "theirs", "theirs\n"); });
  ASSERT_TRUE(run.held);
  EXPECT_EQ(run.exit_code, 0) << "the move in failed and the move back too";
  EXPECT_EQ(launcher::fixtures::read_file(installed / "theirs"), "theirs\n");
  // The old tree stays whole in the backup folder, and the staged tree stays where it was staged.
  EXPECT_EQ(snapshot_tree(dir / "backup" / kAsideName), installed_before);
  EXPECT_EQ(launcher::fixtures::read_file(dir / "staging" / kStagedName / "launcher"),
            "#!/bin/sh\necho 1.1.0\n");
}

TEST(InstallInner, ARefusedOrFailedPrivilegedMoveLeavesTheInstalledFolder) {
  struct Case {
    const char* name;
    PrivilegedMover mover;
  };
  const std::vector<Case> cases = {
      {"the user refuses",
       [](const PrivilegedRequest&) {
         // The same failure text as an elevator that exited with status 126.
         return tl::expected<void, std::string>(tl::unexpect, "pkexec exited with status 126");
       }},
      {"no pkexec",
       [](const PrivilegedRequest& request) {
         // An elevator path that does not exist, so the helper is never started.
         return run_mover_program({"/nonexistent/pkexec", kTestKeyHelper, request.package.string(),
                                   request.signature.string(), request.version, request.install.string()});
       }},
      {"the helper fails half-way",
       [](const PrivilegedRequest& request) {
         return helper_in_process(request,
                                  faults({{InstallStep::exchange, EINVAL}, {InstallStep::move_in, EIO}}));
       }},
      {"the helper's exchange fails",
       [](const PrivilegedRequest& request) {
         return helper_in_process(request, faults({{InstallStep::exchange, EIO}}));
       }},
      {"the production mover without its helper", pkexec_mover},
  };
  for (const Case& c : cases) {
    // Refusing create_beside fails before anything is made beside the install folder; refusing the
    // exchange fails only after the unpack. Either way the privileged way must fail as a whole.
    for (const InstallStep refused : {InstallStep::create_beside, InstallStep::exchange}) {
      SCOPED_TRACE(std::string(c.name) +
                   (refused == InstallStep::create_beside ? ", checked privately" : ""));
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

// The package lacks its executable, and the folder beside is refused; the package is checked
// before the mover is used, so `asked` stays 0.
TEST(InstallInner, APackageTheHelperWouldRefuseNeverAsksForRights) {
  Installation installation(true);
  std::vector<PackageEntry> without_executable = app_tree("App", "launcher", "1.1.0");
  without_executable.erase(without_executable.begin() + 2);
  int asked = 0;
  auto installed =
      installation.run(write_tar_gz(without_executable),
                       seams_of(faults({{InstallStep::create_beside, EACCES}}),
                                [&](const PrivilegedRequest&) -> tl::expected<void, std::string> {
                                  ++asked;
                                  return {};
                                }));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
}

TEST(RemoveLeftovers, RemovesOnlyTheReplacementsOwnFoldersBesideAMarkedInstall) {
  Installation installation;
  const stdfs::path beside = installation.dir.path();
  // The two names with a six-character suffix of letters and digits are the ones expected to be
  // removed.
  for (const char* name : {"velmo_current_appAb12Cd", "velmo_updated_app0Z9y8X"}) {
    write_tree_file(beside / name / "current_app/launcher", "old\n");
    // A read-only folder inside each, which removing the tree has to get past.
    stdfs::permissions(beside / name / "current_app", stdfs::perms(0555));
  }
  // Near misses: other names, a file and a link under the prefix.
  for (const char* name :
       {"velmo_updated_app1234567", "velmo_updated_app12345", "velmo_other", "velmo_current_app1-2345"})
    stdfs::create_directories(beside / name);
  write_tree_file(beside / "velmo_updated_appFILE01", "a file");
  // A link under a matching name that points at the private root; removing it must not empty its
  // target.
  stdfs::create_directory_symlink(installation.private_root, beside / "velmo_current_appLINK01");
  write_tree_file(installation.private_root / "kept", "kept");
  // Sorted, the order in which the comparison below expects names_starting_with to list them.
  const std::vector<std::string> near_misses = {
      "velmo_current_app1-2345", "velmo_current_appLINK01",  "velmo_other",
      "velmo_updated_app12345",  "velmo_updated_app1234567", "velmo_updated_appFILE01"};

  stdfs::remove(installation.install / ".launcher-install");
  // With the marker gone nothing is removed, whatever the names beside it.
  EXPECT_EQ(remove_leftovers(installation.install), std::vector<std::string>{})
      << "without the marker a backup may be the only complete tree";
  write_tree_file(installation.install / ".launcher-install", "");

  auto removed = remove_leftovers(installation.install);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"velmo_current_appAb12Cd", "velmo_updated_app0Z9y8X"}));
  EXPECT_EQ(names_starting_with(beside, "velmo_"), near_misses);
  EXPECT_TRUE(stdfs::exists(installation.private_root / "kept")) << "a link is never followed";
  EXPECT_EQ(snapshot_tree(installation.install), installation.before);
  // A missing install folder yields an empty list.
  EXPECT_EQ(remove_leftovers(beside / "missing"), std::vector<std::string>{});
}

// A folder of the same disk bound inside a tree that a replacement removes
// (the previous tree once the new one is in, or a leftover beside the install
// folder) holds another folder's files: every removal stops at it, the
// helper's as the administrator too, and those files all stay.
TEST(RemoveTree, StopsAtAFolderBoundFromElsewhereAndLeavesItsFiles) {
  struct Case {
    const char* name;
    // Where the folder is bound, below the folder beside the install folder.
    const char* bound;
    // Returns whether the run succeeded or, for a leftover, whether nothing was reported as
    // removed.
    std::function<bool(const Installation&)> remove;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"the previous tree, replaced", "Launcher/share/bound",
            [](const Installation& installation) { return installation.run(new_package()).has_value(); }},
           {"the previous tree, replaced by the helper", "Launcher/share/bound",
            [](const Installation& installation) { return installation.run_helper_job().has_value(); }},
           {"a leftover of an earlier replacement", "velmo_current_appAb12Cd/current_app/bound",
            [](const Installation& installation) { return remove_leftovers(installation.install).empty(); }},
       }) {
    SCOPED_TRACE(c.name);
    Installation installation;
    const stdfs::path elsewhere = installation.dir / "elsewhere";
    write_tree_file(elsewhere / "keep.txt", "mine");
    write_tree_file(elsewhere / "sub/deep.txt", "mine too");
    stdfs::create_directories(installation.dir / c.bound);
    const auto kept = snapshot_tree(elsewhere);
    // Binds `elsewhere` at the bound path in a mount namespace of its own, runs the function there
    // and returns its code, or kNoMountNamespace when no namespace can be made.
    const int code = launcher::testing::run_with_mounts({{installation.dir / c.bound, elsewhere}},
                                                        [&] { return c.remove(installation) ? 0 : 1; });
    if (code == launcher::testing::kNoMountNamespace)
      GTEST_SKIP() << "needs a mount namespace of its own (root)";
    EXPECT_EQ(code, 0);
    // Every file of the bound folder is still there after the removal.
    EXPECT_EQ(snapshot_tree(elsewhere), kept);
  }
}

// The helper started as pkexec starts it, its standard error kept.
struct HelperRun {
  // Stays -1 when no child was started or it did not exit normally.
  int status = -1;
  std::string error;
};

HelperRun run_helper(const stdfs::path& helper, const std::vector<std::string>& args) {
  launcher::SpawnRequest request;
  request.program = helper;
  request.args = args;
  request.stderr_stream = launcher::ChildStream::pipe;
  auto child = launcher::spawn_child(request);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  HelperRun run;
  // Standard error is read to its end, up to 1 << 20 bytes (1,048,576), before the wait, so a
  // helper filling the pipe cannot block while the test waits for it.
  run.error = launcher::fs::read_all(child->stderr_pipe.get(), 1 << 20).value_or("");
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  // A helper killed by a signal also gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ReplaceHelper, RefusesArgumentsThatAreNotAbsolutePathsWithAClearMessage) {
  Installation installation(true);
  const stdfs::path helper = installation.install / kReplaceHelperName;
  const std::string package = (installation.dir / "package").string();
  const std::string signature = (installation.dir / "signature").string();
  const std::string install = installation.install.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // A wrong number of arguments draws the usage text; a wrong path draws this message instead.
  const std::string not_absolute = "must be absolute paths";
  for (const Case& c : std::initializer_list<Case>{
           {"no arguments", {}, "usage:"},
           {"no install folder", {package, signature, "1.1.0"}, "usage:"},
           {"one too many", {package, signature, "1.1.0", install, install}, "usage:"},
           {"a relative package", {"package", signature, "1.1.0", install}, not_absolute},
           {"a relative signature", {package, "./signature", "1.1.0", install}, not_absolute},
           {"a relative install folder", {package, signature, "1.1.0", "Launcher"}, not_absolute},
           {"an empty install folder", {package, signature, "1.1.0", ""}, not_absolute},
       }) {
    SCOPED_TRACE(c.name);
    const HelperRun run = run_helper(helper, c.args);
    // 64, the status sysexits.h calls EX_USAGE, for every argument error.
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

TEST(ReplaceHelper, ReplacesOnlyTheMarkedFolderItLiesIn) {
  Installation installation(true);
  // Written once; every case hands over these same files.
  const PrivilegedRequest handed = installation.hand_over();
  // Another marked install folder, carrying the same helper, and a folder
  // with the helper but no marker.
  const stdfs::path other = installation.dir / "Other";
  write_tree_file(other / ".launcher-install", "");
  write_tree_file(other / "launcher", "other\n", stdfs::perms(0755));
  place_test_key_helper(other);
  const stdfs::path loose = installation.dir / "Loose";
  write_tree_file(loose / "launcher", "loose\n", stdfs::perms(0755));
  place_test_key_helper(loose);
  const auto other_before = snapshot_tree(other);
  const auto loose_before = snapshot_tree(loose);
  const auto args = [&](const stdfs::path& install) {
    return std::vector<std::string>{handed.package.string(), handed.signature.string(), handed.version,
                                    install.string()};
  };

  struct Case {
    const char* name;
    stdfs::path helper_folder;
    stdfs::path install;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"another folder than its own", installation.install, other},
           {"its own folder, run from another one", other, installation.install},
           {"its own folder without the marker", loose, loose},
       }) {
    SCOPED_TRACE(c.name);
    const HelperRun run = run_helper(c.helper_folder / kReplaceHelperName, args(c.install));
    EXPECT_EQ(run.status, 1) << run.error;
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(snapshot_tree(other), other_before);
    EXPECT_EQ(snapshot_tree(loose), loose_before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }

  // Run from its own marked folder for that folder, the helper succeeds, and the other folder
  // stays as it was.
  const HelperRun run = run_helper(installation.install / kReplaceHelperName, args(installation.install));
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
  EXPECT_EQ(snapshot_tree(other), other_before);
}

// Whatever is handed in place of a package or a signature, the helper looks
// at it before it opens it for reading: a device node or FIFO is never
// opened, and a file over its limit never read.
TEST(ReplaceHelper, RefusesAHandedFileThatIsNotRegularOrTooLargeBeforeOpeningIt) {
  // The message expected when a handed file is over `limit` bytes.
  const auto over = [](std::uint64_t limit) {
    return "the package or the signature is larger than " + std::to_string(limit) + " bytes";
  };
  const std::string not_regular = "the package and the signature must be regular files";
  struct Case {
    const char* name;
    bool package;  // else the signature
    std::function<void(const stdfs::path&)> put;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a device node as the package", true,
       [](const stdfs::path& path) { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       not_regular},
      {"a device node as the signature", false,
       [](const stdfs::path& path) { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       not_regular},
      {"a FIFO as the signature", false,
       [](const stdfs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, not_regular},
      {"a package larger than a download may be", true,
       [](const stdfs::path& path) {
         write_tree_file(path, "");
         stdfs::resize_file(path, kDefaultMaxPackageSize + 1);
       },
       over(kDefaultMaxPackageSize)},
      {"a signature larger than a release manifest may be", false,
       [](const stdfs::path& path) {
         write_tree_file(path, "");
         stdfs::resize_file(path, kDefaultMaxManifestSize + 1);
       },
       over(kDefaultMaxManifestSize)},
  };
  // The cases are built first; the skip comes only before they are run.
  if (::geteuid() != 0) GTEST_SKIP() << "only an administrator may make device nodes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation(true);
    const PrivilegedRequest handed = installation.hand_over();
    const stdfs::path& path = c.package ? handed.package : handed.signature;
    stdfs::remove(path);
    c.put(path);
    // Non-blocking, so that a read with no queued event fails instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watched after the entry is put in place and before the helper starts, so any open or read by
    // the helper queues an event.
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0);
    const HelperRun run = run_helper(
        installation.install / kReplaceHelperName,
        {handed.package.string(), handed.signature.string(), handed.version, handed.install.string()});
    EXPECT_EQ(run.status, 1) << run.error;
    EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
    char events[4096];
    // A failing read means no event was queued: the helper never opened or read the entry.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "opened or read";
    ::close(watch);
    EXPECT_EQ(snapshot_tree(installation.install), installation.before);
    EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
  }
}

// Whether `pid` holds `file` open with every byte of it read.
bool has_read_whole(pid_t pid, const stdfs::path& file) {
  struct stat target {};
  // An empty or missing file is never counted, as a position of 0 would prove nothing.
  if (::stat(file.c_str(), &target) != 0 || target.st_size == 0) return false;
  const stdfs::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  // Each of the process's open descriptors is followed to its file by stat and matched on device
  // and inode.
  for (stdfs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_dev != target.st_dev ||
        info.st_ino != target.st_ino)
      continue;
    std::ifstream fdinfo(process / "fdinfo" / it->path().filename());
    std::string key;
    long long position = -1;
    // The first line of fdinfo is "pos:" followed by the descriptor's offset.
    fdinfo >> key >> position;
    // An offset equal to the file's size means every byte was read through that descriptor.
    if (key == "pos:" && position == target.st_size) return true;
  }
  return false;
}

// The helper unpacks the very bytes whose signature it checked: the package
// file changed once the helper has read it is never what gets installed.
TEST(ReplaceHelper, InstallsTheBytesItCheckedThoughThePackageChangesOnceRead) {
  Installation installation(true);
  const PrivilegedRequest handed = installation.hand_over();
  const std::string other = write_tar_gz(app_tree("Other", "launcher", "6.6.6"));
  // The helper is held once it has read the whole package, and the file is then truncated and
  // refilled with another package under the same inode.
  const launcher::testing::HeldRun run = launcher::testing::run_held(
      installation.install / kReplaceHelperName,
      {handed.package.string(), handed.signature.string(), handed.version, handed.install.string()},
      [&](pid_t pid) { return has_read_whole(pid, handed.package); },
      // In place: the same file, other bytes.
      [&] { std::ofstream(handed.package, std::ios::binary | std::ios::trunc) << other; });
  ASSERT_TRUE(run.held);
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  // The file now holds the other package, yet the installed tree is the one whose signature was
  // checked.
  EXPECT_EQ(launcher::fixtures::read_file(handed.package), other);
  EXPECT_EQ(snapshot_tree(installation.install), kNewTree);
  EXPECT_EQ(installation.leftovers(), std::vector<std::string>{});
}

TEST(ReplaceHelper, TrustsTheKeyTheTestsSignWith) {
  // The key the tests sign with must be the one compiled into the helper, or every signed case
  // would fail for another reason.
  EXPECT_EQ(helper_key().public_key_base64(), LAUNCHER_HELPER_TEST_KEY);
}

TEST(RunMoverProgram, ReportsHowTheProgramEnded) {
  EXPECT_TRUE(run_mover_program({"/bin/true"}).has_value());
  EXPECT_FALSE(run_mover_program({"/bin/false"}).has_value());
  // A bare name is not searched for in PATH and fails; an empty argument list fails too.
  EXPECT_FALSE(run_mover_program({"true"}).has_value()) << "no search of PATH";
  EXPECT_FALSE(run_mover_program({}).has_value());
}

}  // namespace
}  // namespace quendra
