#include "downloads/partial_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/download_http.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

TEST(OpenPartial, OpensOnlyAPlainFileOfItsOwnInTheWalkedFolder) {
  testing::TempDir dir;
  const std::string id = testing::game_id(5);
  auto folder = managed_download_dir(dir.path(), id);
  ASSERT_TRUE(folder) << folder.error();
  const auto path = folder->path;
  std::ofstream(dir.path() / "elsewhere") << "x";
  std::filesystem::create_symlink(dir.path() / "elsewhere", path / "link.part");
  std::filesystem::create_hard_link(dir.path() / "elsewhere", path / "second.part");
  std::filesystem::create_directory(path / "folder.part");
  ASSERT_EQ(::mkfifo((path / "fifo.part").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::optional<LauncherError> error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"new.part", std::nullopt},
           {"new.part", std::nullopt},
           {"link.part", partial_not_regular()},
           {"folder.part", partial_not_regular()},
           {"fifo.part", partial_not_regular()},
           {"second.part", partial_has_links()},
       }) {
    SCOPED_TRACE(c.name);
    auto opened = open_partial(*folder, c.name);
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.error);
  }

  // Once walked, the folder is the one worked in, whatever its name leads to.
  std::filesystem::create_directory(dir.path() / "theirs");
  std::filesystem::rename(path, dir.path() / "moved");
  std::filesystem::create_directory_symlink(dir.path() / "theirs", path);
  auto opened = open_partial(*folder, "late.part");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "moved" / "late.part"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "theirs"));
}

TEST(ManagedDownloadDir, TakesOnlyCanonicalJobIds) {
  testing::TempDir dir;
  const std::string id = testing::game_id(5);
  EXPECT_EQ(managed_download_dir(dir.path(), id).value().path, dir.path() / "downloads" / id);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "downloads" / id));
  for (std::string_view bad : {"../x", "", "00000000-0000-4000-8000-00000000000A", "not-a-uuid"})
    EXPECT_EQ(managed_download_dir(dir.path(), bad).error(), protocol_error()) << bad;
}

}  // namespace
}  // namespace launcher
