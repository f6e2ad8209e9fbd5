/*
 * Checks crosses_mount on a folder inside a temporary tree in three setups: left alone, with a
 * ChildMount given no source path, and with the folder elsewhere bound onto it. Each case runs
 * through run_with_mounts and is skipped where no mount namespace of its own can be had.
 */
#include "support/mount_place.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::fs {
namespace {

namespace stdfs = std::filesystem;

// Whether the folder `name` of `parent` crosses a mount: 0 no, 1 yes, 2 the
// look failed.
int crossing(const stdfs::path& parent, const std::string& name) {
  auto outer_fd = open_at(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY);
  if (!outer_fd) return 2;
  // O_NOFOLLOW keeps a symlink named inner from being followed to some other folder.
  auto inner_fd = open_at(outer_fd->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!inner_fd) return 2;
  const auto outer = mount_place(outer_fd->get());
  const auto inner = mount_place(inner_fd->get());
  if (!outer || !inner) return 2;
  return crosses_mount(*outer, *inner) ? 1 : 0;
}

TEST(MountPlace, TellsAFolderBoundFromTheSameDiskLikeAnotherFileSystem) {
  struct Case {
    const char* name;
    bool mounted;
    bool bound;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a plain folder", false, false},
           {"a file system of its own", true, false},
           {"a folder of the same disk bound there", true, true},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("mount-place");
    stdfs::create_directories(dir / "tree/inner");
    stdfs::create_directories(dir / "elsewhere");
    std::vector<testing::ChildMount> mounts;
    if (c.mounted) mounts.push_back({dir / "tree/inner", c.bound ? dir / "elsewhere" : stdfs::path()});
    // The look runs inside run_with_mounts so the mounts it makes are seen; the lambda's 0, 1 or 2
    // comes back as code, or kNoMountNamespace when no namespace could be made.
    const int code = testing::run_with_mounts(mounts, [&] { return crossing(dir / "tree", "inner"); });
    if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs a mount namespace of its own (root)";
    EXPECT_EQ(code, c.mounted ? 1 : 0);
  }
}

}  // namespace
}  // namespace launcher::fs
