#include "records/managed_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

class ManagedPaths : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  void write_file(const stdfs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  testing::TempDir dir_{"managed-paths"};
  mode_t old_umask_ = 0;
};

TEST_F(ManagedPaths, EnsureDirectory) {
  stdfs::create_directory(dir_ / "real");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file(dir_ / "file", "x");
  struct Case {
    stdfs::path path;
    std::string expected;
  };
  for (const auto& [path, expected] : std::vector<Case>{
           {dir_ / "real", "ok"},
           {dir_ / "new", "ok"},
           {dir_ / "link", "UNSAFE_MANAGED_PATH"},
           {dir_ / "file", "UNSAFE_MANAGED_PATH"},
           {dir_ / "missing" / "child", "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(path.string());
    auto made = ensure_directory(path);
    EXPECT_EQ(made ? "ok" : made.error().code, expected);
  }
  EXPECT_TRUE(stdfs::is_directory(dir_ / "new"));
}

TEST_F(ManagedPaths, ManagedDirectoryCreatesEveryFolder) {
  const auto root = dir_ / "root";
  auto made = managed_directory(root, "a/b/c");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, root / "a" / "b" / "c");
  EXPECT_TRUE(stdfs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(managed_directory(root, "a/b/c").has_value());
}

TEST_F(ManagedPaths, ManagedDirectoryRefusesLinksBelowTheRoot) {
  const auto root = dir_ / "root";
  stdfs::create_directories(root / "a");
  stdfs::create_directory(dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", root / "a" / "b");
  EXPECT_EQ(managed_directory(root, "a/b/c").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));

  stdfs::create_symlink(dir_ / "nowhere", root / "dangling");
  EXPECT_EQ(managed_directory(root, "dangling/x").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));

  write_file(root / "plain", "x");
  EXPECT_EQ(managed_directory(root, "plain/x").error().code, "UNSAFE_MANAGED_PATH");

  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root-link");
  EXPECT_EQ(managed_directory(dir_ / "root-link", "x").error().code, "UNSAFE_MANAGED_PATH");
}

// The folder checked before is replaced by a link before the walk reaches its
// child: the walk goes through descriptors, so the swap is still refused.
TEST_F(ManagedPaths, SwappedIntermediateFolderIsRefused) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(managed_directory(root, "a/b").has_value());
  stdfs::create_directory(dir_ / "elsewhere");
  stdfs::rename(root / "a", dir_ / "moved");
  stdfs::create_directory_symlink(dir_ / "elsewhere", root / "a");
  EXPECT_EQ(managed_directory(root, "a/b/c").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_EQ(create_regular(root, "a/file").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
}

TEST_F(ManagedPaths, InvalidRelativeTextCreatesNothing) {
  const auto root = dir_ / "root";
  EXPECT_EQ(managed_directory(root, "a/../b").error().code, "INVALID_INSTALLATION_PATH");
  EXPECT_EQ(create_regular(root, "/abs").error().code, "INVALID_INSTALLATION_PATH");
  EXPECT_FALSE(stdfs::exists(root));
}

TEST_F(ManagedPaths, CreateRegular) {
  const auto root = dir_ / "root";
  auto file = create_regular(root, "sub/dir/new.bin");
  ASSERT_TRUE(file.has_value()) << file.error();
  struct stat info {};
  ASSERT_EQ(::fstat(file->get(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_ACCMODE, O_WRONLY);

  EXPECT_EQ(create_regular(root, "sub/dir/new.bin").error().code, "FILESYSTEM_ERROR");
  stdfs::create_symlink(dir_ / "target", root / "dangling");
  EXPECT_EQ(create_regular(root, "dangling").error().code, "FILESYSTEM_ERROR");
  EXPECT_FALSE(stdfs::exists(dir_ / "target"));
  EXPECT_TRUE(create_regular(root, "top.bin").has_value());
}

TEST_F(ManagedPaths, OpenChecked) {
  write_file(dir_ / "ten", "0123456789");
  write_file(dir_ / "linked", "x");
  stdfs::create_hard_link(dir_ / "linked", dir_ / "second-name");
  stdfs::create_symlink(dir_ / "ten", dir_ / "symlink");
  stdfs::create_directory(dir_ / "folder");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const auto& [name, expected] : std::vector<Case>{
           {"ten", "ok"},
           {"linked", "UNSAFE_MANAGED_PATH"},
           {"symlink", "UNSAFE_MANAGED_PATH"},
           {"folder", "UNSAFE_MANAGED_PATH"},
           {"fifo", "UNSAFE_MANAGED_PATH"},
           {"missing", "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(name);
    auto opened = open_checked(dir_ / name, false);
    EXPECT_EQ(opened ? "ok" : opened.error().code, expected);
  }
  auto writable = open_checked(dir_ / "ten", true);
  ASSERT_TRUE(writable.has_value());
  EXPECT_EQ(::fcntl(writable->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  writable->reset();
  EXPECT_EQ(stdfs::file_size(dir_ / "ten"), 10u);
}

TEST(RelativeText, FollowsThePathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> text;
  };
  for (const auto& [path, text] : std::vector<Case>{
           {"a//b/", "a/b"},
           {"a/./b", "a/b"},
           {"a/.", "a"},
           {"/a", std::nullopt},
           {"./a", std::nullopt},
           {"a/../b", std::nullopt},
           {"", ""},
           {"saves/psx/\xff", std::nullopt},
           {"emuladores/ação", "emuladores/ação"},
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(relative_text(path), text);
  }
}

TEST(Canonicalize, ResolvesOrReportsTheSystemError) {
  EXPECT_EQ(canonicalize("/tmp/../tmp/.").value(), stdfs::path("/tmp"));
  auto missing = canonicalize("/definitely/not/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace launcher
