// An installation killed with SIGKILL at any system call leaves the install
// folder holding a complete tree, the old one or the new one. The installing
// process is a child that this test traces: it stops at every system call
// the installation makes, and each run kills it at the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quendra/install.hpp"
#include "support/spawn.hpp"
#include "testing/archive_builders.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_package.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::testing::snapshot_tree;
using launcher::testing::TempDir;

// Runs to its end when no kill comes.
constexpr long kNever = launcher::testing::kNeverKill;

bool exchange_available(const stdfs::path& folder) {
  stdfs::create_directory(folder / "a");
  stdfs::create_directory(folder / "b");
  const bool available = ::syscall(SYS_renameat2, AT_FDCWD, (folder / "a").c_str(), AT_FDCWD,
                                   (folder / "b").c_str(), RENAME_EXCHANGE) == 0;
  stdfs::remove(folder / "a");
  stdfs::remove(folder / "b");
  return available;
}

using ChildRun = launcher::testing::TracedRun;

// Starts the child, lets it run through `kill_at` system-call stops (entry
// and exit each count) after it stopped itself, then kills it.
ChildRun run_child(const stdfs::path& package, const stdfs::path& install, long kill_at) {
  launcher::SpawnRequest request;
  request.program = LAUNCHER_INSTALL_CHILD;
  request.args = {package.string(), install.string(), "launcher"};
  // The leak check at exit cannot run in a traced process.
  request.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  request.stderr_stream = launcher::ChildStream::null;
  auto child = launcher::spawn_child(request);
  EXPECT_TRUE(child.has_value());
  if (!child) return ChildRun{};
  return launcher::testing::follow_traced_child(child->pid, kill_at);
}

struct Trees {
  TempDir dir{"quendra-kill"};
  stdfs::path package = dir / "package.tar.gz";
  std::vector<std::string> old_tree;
  std::vector<std::string> new_tree;

  Trees() {
    launcher::fixtures::write_file(package, launcher::fixtures::write_tar_gz(launcher::fixtures::app_tree(
                                                "Launcher-1.1.0", "launcher", "1.1.0")));
  }

  // A fresh installed tree in a folder of its own.
  stdfs::path fresh(int run) {
    const stdfs::path root = dir / ("run" + std::to_string(run));
    const stdfs::path install = root / "Launcher";
    stdfs::create_directories(install / "share");
    launcher::fixtures::write_file(install / ".launcher-install", "");
    launcher::fixtures::write_file(install / "launcher", "#!/bin/sh\necho 1.0.12\n");
    stdfs::permissions(install / "launcher", stdfs::perms(0755));
    launcher::fixtures::write_file(install / "share/notes.txt", "notes of 1.0.12\n");
    if (old_tree.empty()) old_tree = snapshot_tree(install);
    return install;
  }
};

TEST(InstallKilled, TheInstallFolderAlwaysHoldsACompleteTree) {
  Trees trees;
  if (!exchange_available(trees.dir.path())) GTEST_SKIP() << "this file system has no RENAME_EXCHANGE";

  const stdfs::path first = trees.fresh(0);
  const ChildRun whole = run_child(trees.package, first, kNever);
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_GT(whole.stops, 0);
  trees.new_tree = snapshot_tree(first);
  ASSERT_NE(trees.new_tree, trees.old_tree);

  // Every stop near a rename, and a spread of the others.
  std::set<long> points;
  for (long i = 0; i < whole.stops; ++i) {
    const long call = whole.calls[static_cast<std::size_t>(i)];
    if (call == SYS_renameat2 || call == SYS_renameat || call == SYS_rename)
      for (long j = std::max(0L, i - 6); j <= std::min(whole.stops - 1, i + 6); ++j) points.insert(j);
  }
  const long stride = std::max(1L, whole.stops / 60);
  for (long i = 0; i < whole.stops; i += stride) points.insert(i);
#if defined(__x86_64__)
  EXPECT_GT(points.size(), static_cast<std::size_t>(60)) << "no rename was seen";
#endif

  int run_number = 1;
  int killed = 0;
  for (const long point : points) {
    SCOPED_TRACE("killed at system-call stop " + std::to_string(point) + " of " +
                 std::to_string(whole.stops));
    const stdfs::path install = trees.fresh(run_number++);
    const ChildRun run = run_child(trees.package, install, point);
    if (run.killed) ++killed;
    const auto found = snapshot_tree(install);
    EXPECT_TRUE(found == trees.old_tree || found == trees.new_tree) << ::testing::PrintToString(found);
    // The next start sweeps what the killed installation left beside it.
    remove_leftovers(install);
    EXPECT_EQ(launcher::testing::names_starting_with(install.parent_path(), "velmo_"),
              std::vector<std::string>{});
    EXPECT_EQ(snapshot_tree(install), found);
    stdfs::remove_all(install.parent_path());
  }
  EXPECT_GT(killed, 60);
}

}  // namespace
}  // namespace quendra
