// Where the user may rename entries in the install folder's parent (a folder
// open to all, without the sticky bit) but not move the administrator's
// install folder elsewhere, the helper's temporary folders beside it can be
// renamed away while it runs, and other folders put under their names. The
// helper runs here as root, held still by this test at the moment a row
// names, while a second process, as the unprivileged user nobody, does the
// renames; then the helper goes on. It must remove nothing it cannot show is
// its own: the folder put under its temporary name, and the installed tree,
// stay as they were.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quendra/install.hpp"
#include "quendra/target.hpp"
#include "testing/archive_builders.hpp"
#include "testing/held_program.hpp"
#include "testing/helper_test_key.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_package.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::fixtures::write_tree_file;
using launcher::testing::names_starting_with;
using launcher::testing::snapshot_tree;
using launcher::testing::TempDir;

// The tree's snapshot with the helper's program named, not spelt out: its
// megabytes would drown any difference.
std::vector<std::string> tree_of(const stdfs::path& root) {
  std::vector<std::string> lines = snapshot_tree(root);
  const std::string helper = std::string(kReplaceHelperName) + " ";
  for (std::string& line : lines)
    if (line.starts_with(helper)) line = line.substr(0, line.find(" file ") + 5);
  return lines;
}

using Renames = std::vector<std::pair<std::string, std::string>>;

// Renames entries of the folder `parent_fd` in a process of its own running
// as the user nobody; true when every rename went through.
bool rename_as_nobody(int parent_fd, const Renames& renames) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return false;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (const auto& [from, to] : renames)
      if (::renameat(parent_fd, from.c_str(), parent_fd, to.c_str()) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  launcher::testing::reap(pid, status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What is put under a temporary folder's name beside the install folder.
enum class Other {
  // A folder of the administrator's, of mode 0700, holding a file.
  administrators,
  // An empty folder of the administrator's, of mode 0755.
  open_to_read,
  // An empty folder of the user's, of mode 0700.
  users,
};

// The installed tree, carrying the test-key helper, in a parent folder open to
// everyone; beside it another folder, which the user may rename.
struct OpenParent {
  TempDir handed_dir{"quendra-race-handed"};
  TempDir dir{"quendra-race"};
  stdfs::path install = dir / "Launcher";
  stdfs::path decoy = dir / "decoy";
  stdfs::path package = handed_dir / "package";
  stdfs::path signature = handed_dir / "signature";
  std::vector<std::string> installed_before;
  std::vector<std::string> decoy_before;

  explicit OpenParent(Other other) {
    stdfs::permissions(dir.path(), stdfs::perms(0777));
    write_tree_file(install / ".launcher-install", "");
    write_tree_file(install / "launcher", "#!/bin/sh\necho 1.0.12\n", stdfs::perms(0755));
    write_tree_file(install / "share/notes.txt", "notes of 1.0.12\n");
    std::error_code linked;
    stdfs::create_hard_link(LAUNCHER_TEST_KEY_HELPER, install / kReplaceHelperName, linked);
    if (linked) stdfs::copy_file(LAUNCHER_TEST_KEY_HELPER, install / kReplaceHelperName);
    stdfs::create_directory(decoy);
    if (other == Other::administrators) write_tree_file(decoy / "precious", "the administrator's\n");
    stdfs::permissions(decoy, stdfs::perms(other == Other::open_to_read ? 0755 : 0700));
    if (other == Other::users) {
      EXPECT_EQ(::chown(decoy.c_str(), nobody_uid(), static_cast<gid_t>(-1)), 0);
    }
    installed_before = tree_of(install);
    decoy_before = tree_of(decoy);

    const std::string bytes =
        launcher::fixtures::write_tar_gz(launcher::fixtures::app_tree("Launcher-1.1.0", "launcher", "1.1.0"));
    write_tree_file(package, bytes);
    write_tree_file(signature, launcher::testing::helper_test_signer().sign(
                                   bytes, "timestamp:1700000000\tversion:1.1.0"));
  }

  static uid_t nobody_uid() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody == nullptr ? 0 : nobody->pw_uid;
  }

  std::vector<std::string> args() const {
    return {package.string(), signature.string(), "1.1.0", install.string()};
  }

  // The one temporary folder of that prefix beside the install folder.
  std::string temporary(std::string_view prefix) const {
    const auto names = names_starting_with(dir.path(), std::string(prefix));
    return names.size() == 1 ? names[0] : std::string();
  }

  // The helper has begun to unpack: its tree holds an entry.
  bool unpacking() const {
    const std::string unpack = temporary(kUnpackPrefix);
    if (unpack.empty()) return false;
    std::error_code error;
    const stdfs::path tree = dir / unpack / kStagedName;
    return stdfs::is_directory(tree, error) && !stdfs::is_empty(tree, error);
  }
};

enum class Moment {
  // Right after the folder was made, before the helper did anything with it.
  made,
  // While the helper unpacks into its unpack folder.
  unpacking,
};

TEST(HelperBesideAnOpenParent, LeavesWhateverIsPutUnderItsTemporaryNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as the administrator, the renames as another user";
  struct Case {
    const char* name;
    Moment moment;
    // Which temporary folder is renamed away.
    std::string_view prefix;
    // What takes its name: the install folder, or the other folder beside it.
    bool install_takes_it;
    Other other = Other::administrators;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a folder at the backup folder's name once it is made", Moment::made, kBackupPrefix, false},
           {"a folder at the unpack folder's name once it is made", Moment::made, kUnpackPrefix, false},
           {"an empty folder others may read at the unpack folder's name once it is made", Moment::made,
            kUnpackPrefix, false, Other::open_to_read},
           {"an empty folder of the user's at the unpack folder's name once it is made", Moment::made,
            kUnpackPrefix, false, Other::users},
           {"a folder at the backup folder's name during the unpack", Moment::unpacking, kBackupPrefix,
            false},
           {"a folder at the unpack folder's name during the unpack", Moment::unpacking, kUnpackPrefix,
            false},
           {"the install folder at the backup folder's name once it is made", Moment::made, kBackupPrefix,
            true},
           {"the install folder at the unpack folder's name once it is made", Moment::made, kUnpackPrefix,
            true},
           {"the install folder at the backup folder's name during the unpack", Moment::unpacking,
            kBackupPrefix, true},
           {"the install folder at the unpack folder's name during the unpack", Moment::unpacking,
            kUnpackPrefix, true},
       }) {
    SCOPED_TRACE(c.name);
    OpenParent beside(c.other);
    const int parent_fd = ::open(beside.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent_fd, 0);
    std::string taken;
    bool renamed = false;
    const auto reached = [&](pid_t) {
      if (c.moment == Moment::made) return !beside.temporary(c.prefix).empty();
      return beside.unpacking();
    };
    const auto rename = [&] {
      taken = beside.temporary(c.prefix);
      const std::string moved_in = c.install_takes_it ? "Launcher" : "decoy";
      renamed = rename_as_nobody(parent_fd, {{taken, "moved"}, {moved_in, taken}});
    };
    const launcher::testing::HeldRun run =
        launcher::testing::run_held(beside.install / kReplaceHelperName, beside.args(), reached, rename);
    ::close(parent_fd);
    ASSERT_TRUE(run.held);
    ASSERT_TRUE(renamed);

    EXPECT_EQ(run.exit_code, 1) << run.error_output;
    EXPECT_NE(run.error_output.find(kTempFolderReplaced), std::string::npos) << run.error_output;
    const stdfs::path install_now = c.install_takes_it ? beside.dir / taken : beside.install;
    const stdfs::path other_now = c.install_takes_it ? beside.decoy : beside.dir / taken;
    EXPECT_EQ(tree_of(install_now), beside.installed_before);
    EXPECT_EQ(tree_of(other_now), beside.decoy_before);
    struct stat other {};
    EXPECT_TRUE(::lstat(other_now.c_str(), &other) == 0 &&
                other.st_uid == (c.other == Other::users ? beside.nobody_uid() : 0u));
    // The helper's own folder, renamed away, holds nothing of its any more.
    EXPECT_EQ(snapshot_tree(beside.dir / "moved"), std::vector<std::string>{". 0700 folder"});
    // Nothing else of the helper's is left beside the install folder.
    std::vector<std::string> left = names_starting_with(beside.dir.path(), "velmo_");
    EXPECT_EQ(left, std::vector<std::string>{taken});
  }
}

// Another installation of the administrator's, marked as the install folder
// is, renamed to the install folder's name while the helper runs, the install
// folder itself renamed away: the helper never removes that installation's
// tree, whether it takes the name during the unpack or right at the move.
TEST(HelperBesideAnOpenParent, NeverRemovesAnotherInstallationTakingTheInstallFoldersName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as the administrator, the renames as another user";
  for (const bool at_the_move : {false, true}) {
    SCOPED_TRACE(at_the_move ? "at the move" : "during the unpack");
    OpenParent beside(Other::administrators);
    const stdfs::path second = beside.dir / "Second";
    write_tree_file(second / ".launcher-install", "");
    write_tree_file(second / "launcher", "#!/bin/sh\necho second\n", stdfs::perms(0755));
    const std::vector<std::string> second_before = tree_of(second);
    const int parent_fd = ::open(beside.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent_fd, 0);
    bool renamed = false;
    const auto reached = [&](pid_t pid) {
      return at_the_move ? launcher::testing::at_entry_of(pid, SYS_renameat2) : beside.unpacking();
    };
    const auto rename = [&] {
      renamed = rename_as_nobody(parent_fd, {{"Launcher", "moved"}, {"Second", "Launcher"}});
    };
    const launcher::testing::HeldRun run =
        launcher::testing::run_held(beside.install / kReplaceHelperName, beside.args(), reached, rename);
    ::close(parent_fd);
    ASSERT_TRUE(run.held);
    ASSERT_TRUE(renamed);

    EXPECT_EQ(run.exit_code, 1) << run.error_output;
    EXPECT_NE(run.error_output.find("the install folder was replaced"), std::string::npos)
        << run.error_output;
    EXPECT_EQ(tree_of(beside.dir / "moved"), beside.installed_before);
    const std::vector<std::string> left = names_starting_with(beside.dir.path(), "velmo_");
    if (!at_the_move) {
      EXPECT_EQ(tree_of(beside.install), second_before);
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    // The checked tree went in, in exchange for the other installation's,
    // which stays in the backup folder.
    EXPECT_EQ(launcher::fixtures::read_file(beside.install / "launcher"), "#!/bin/sh\necho 1.1.0\n");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(kBackupPrefix));
    EXPECT_EQ(tree_of(beside.dir / left[0] / kAsideName), second_before);
  }
}

}  // namespace
}  // namespace quendra
