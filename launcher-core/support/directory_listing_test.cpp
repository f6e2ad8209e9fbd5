/*
 * Tests DirectoryListing and list_directory against a temporary folder. They check what is listed,
 * which errno a failed open reports, and that listing below a caller's descriptor neither closes
 * it nor leaves it read to its end for the next listing.
 */
#include "support/directory_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"

namespace launcher::fs {
namespace {

namespace stdfs = std::filesystem;

void create_file(const stdfs::path& path) {
  std::ofstream(path) << "x";
}

TEST(DirectoryListing, NamesEveryEntryButTheDots) {
  testing::TempDir dir("launcher-listing");
  create_file(dir / "file");
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink("nowhere", dir / "link");
  // A dangling link is still listed, because names are only read and never followed. The names are
  // sorted before comparing because the file system decides their order.
  auto names = list_directory(AT_FDCWD, dir.path());
  ASSERT_TRUE(names) << names.error().describe();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "folder", "link"}));
}

TEST(DirectoryListing, ReportsWhyTheFolderCannotBeListed) {
  testing::TempDir dir("launcher-listing");
  create_file(dir / "file");
  stdfs::create_directory(dir / "folder");
  stdfs::create_directory_symlink("folder", dir / "link");
  struct Case {
    std::string_view name;
    int flags;
    int error;
  };
  // A regular file, and a link refused by O_NOFOLLOW, fail with ENOTDIR. A link that is followed
  // to a folder lists normally, shown as 0.
  for (const auto& [name, flags, error] : std::initializer_list<Case>{
           {"missing", 0, ENOENT}, {"file", 0, ENOTDIR}, {"link", O_NOFOLLOW, ENOTDIR}, {"link", 0, 0}}) {
    SCOPED_TRACE(std::string(name) + " " + std::to_string(flags));
    const auto listed = list_directory(AT_FDCWD, dir / name, flags);
    // A success maps to 0, so one comparison covers both the failing and the succeeding cases.
    EXPECT_EQ(listed ? 0 : listed.error().error_number(), error);
  }
}

TEST(DirectoryListing, ListingBelowADescriptorLeavesItOpenAndAcceptsOPath) {
  testing::TempDir dir("launcher-listing");
  create_file(dir / "one");
  // A descriptor opened with O_PATH cannot be read from, so listing below it only works because
  // open reopens it.
  for (int open_flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    SCOPED_TRACE(open_flags);
    auto folder = open_at(AT_FDCWD, dir.path(), open_flags);
    ASSERT_TRUE(folder);
    // Twice: each listing starts at the beginning, whatever the last one read.
    for (int round = 0; round < 2; ++round) {
      auto listing = DirectoryListing::open(folder->get());
      ASSERT_TRUE(listing);
      auto first = listing->next();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(**first, "one");
      struct stat info {};
      // fd() serves *at calls on the names the listing returns.
      EXPECT_EQ(::fstatat(listing->fd(), "one", &info, AT_SYMLINK_NOFOLLOW), 0);
      auto end = listing->next();
      ASSERT_TRUE(end);
      EXPECT_FALSE(*end);
    }
    struct stat info {};
    // The caller's descriptor is still open after both listings.
    EXPECT_EQ(::fstat(folder->get(), &info), 0);
  }
}

}  // namespace
}  // namespace launcher::fs
