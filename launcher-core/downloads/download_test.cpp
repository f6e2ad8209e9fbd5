#include "downloads/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "records/managed_paths.hpp"
#include "store/store.hpp"
#include "support/fs.hpp"
#include "testing/path_swapper.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

class RemovePartial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CatalogStore::open(dir_.path() / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    const std::string game = testing::game_id(1);
    ASSERT_TRUE(store_->apply_snapshot(testing::make_snapshot({testing::make_game(game, "Jogo")}),
                                       "2024-05-01T00:00:00+00:00"));
    auto job = store_->enqueue(testing::make_manifest(game, "snes", 2));
    ASSERT_TRUE(job) << job.error();
    job_ = job->id;
    folder_ = dir_.path() / "downloads" / job_;
  }

  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
  std::string job_;
  std::filesystem::path folder_;
};

TEST_F(RemovePartial, RemovesThePartialFilesAndTheEmptyFolder) {
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ / "a1.part") << "12345";
  ASSERT_TRUE(remove_partial(*store_, dir_.path(), job_));
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Nothing there at all is no error either.
  ASSERT_TRUE(remove_partial(*store_, dir_.path(), job_));
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(RemovePartial, LeavesAFolderThatHoldsSomethingElse) {
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ / "a2.part") << "1";
  std::ofstream(folder_ / "notes.txt") << "keep";
  ASSERT_TRUE(remove_partial(*store_, dir_.path(), job_));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "a2.part"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "notes.txt"));
}

TEST_F(RemovePartial, NeverDeletesThroughALink) {
  std::filesystem::create_directories(folder_);
  const std::filesystem::path target = dir_.path() / "precious";
  std::ofstream(target) << "mine";
  std::filesystem::create_symlink(target, folder_ / "a1.part");
  EXPECT_EQ(remove_partial(*store_, dir_.path(), job_).error(), unsafe_managed_path());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "a1.part"));
}

// Another process keeps swapping the job's folder with a link to a folder of
// its own that holds a file of the same name. Whatever remove_partial manages
// to do meanwhile, it only ever deletes in the folder it walked.
TEST_F(RemovePartial, NeverDeletesInAFolderSwappedInAfterTheWalk) {
  std::filesystem::create_directories(folder_);
  // Never empty, so the folder itself stays for the swapper.
  std::ofstream(folder_ / "notes.txt") << "keep";
  auto real = fs::open_at(AT_FDCWD, folder_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(real);
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::ofstream(elsewhere / "a1.part") << "precious";
  const std::filesystem::path decoy = dir_.path() / "downloads" / "decoy";
  std::filesystem::create_directory_symlink(elsewhere, decoy);

  int removed = 0;
  {
    testing::PathSwapper swapper(folder_, decoy);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until && std::filesystem::exists(elsewhere / "a1.part")) {
      auto part = fs::open_at(real->get(), "a1.part", O_WRONLY | O_CREAT, 0600);
      ASSERT_TRUE(part);
      auto result = remove_partial(*store_, dir_.path(), job_);
      if (result) {
        ++removed;
      } else {
        EXPECT_TRUE(result.error().code == "UNSAFE_MANAGED_PATH" || result.error().code == "FILESYSTEM_ERROR")
            << result.error();
      }
    }
    EXPECT_FALSE(swapper.failed());
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "a1.part"))
      << "a file outside the job's folder was deleted";
  EXPECT_GT(removed, 0);
}

TEST_F(RemovePartial, AnUnknownJobIsTheStoresError) {
  EXPECT_EQ(remove_partial(*store_, dir_.path(), testing::game_id(9)).error().code, "DOWNLOAD_NOT_FOUND");
}

}  // namespace
}  // namespace launcher
