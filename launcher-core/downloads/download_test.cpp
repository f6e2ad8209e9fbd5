#include "downloads/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "records/managed_paths.hpp"
#include "store/store.hpp"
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

TEST_F(RemovePartial, AnUnknownJobIsTheStoresError) {
  EXPECT_EQ(remove_partial(*store_, dir_.path(), testing::game_id(9)).error().code, "DOWNLOAD_NOT_FOUND");
}

}  // namespace
}  // namespace launcher
