/*
 * Checks CatalogStore::installation against rows written straight into the installations table. A
 * game with no row reads as an empty optional with no error, and a full row reads back field by
 * field. Stored texts that do not turn back into a manifest or a file list fail as a database
 * error. Before each test the fixture opens a new store in a temporary folder and applies a
 * one-game snapshot.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "store/store.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::game_id;

class InstallationRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CatalogStore::open(dir_.path() / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    // The snapshot puts game_id(1) in the catalog, which is the game every inserted row refers to.
    ASSERT_TRUE(store_->apply_snapshot(testing::make_snapshot({testing::make_game(game_id(1), "Jogo")}),
                                       "2024-05-01T00:00:00+00:00"));
  }

  // The row as the installer writes it.
  void insert(const std::string& manifest_json, const std::string& files_json) {
    auto db = store_->connect();
    ASSERT_TRUE(db);
    // OR REPLACE lets a test insert again for the same game, replacing the earlier row, as the
    // case loop below does.
    auto statement = db->prepare("INSERT OR REPLACE INTO installations VALUES (?1,?2,?3,?4,?5,?6)");
    ASSERT_TRUE(statement);
    // Values follow the table's column order: game, revision, manifest, path, files and installed
    // time.
    ASSERT_TRUE(statement->bind_all(game_id(1), std::string(64, 'b'), manifest_json, "installations/x/y",
                                    files_json, "2024-05-02T00:00:00+00:00"));
    ASSERT_TRUE(statement->run());
  }

  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
};

TEST_F(InstallationRows, AGameWithoutARowIsNotInstalledAndNoError) {
  auto none = store_->installation(game_id(1));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(InstallationRows, ARowIsReadBackWithItsManifestAndFiles) {
  const InstallManifest manifest = testing::make_manifest(game_id(1));
  const std::string digest(64, 'c');
  // The files text is a one-entry list whose path, size and digest must come back as the
  // InstalledFile compared below.
  insert(manifest.to_json_text().value(),
         R"([{"path":"file-1.bin","sizeBytes":1000,"sha256":")" + digest + "\"}]");
  auto read = store_->installation(game_id(1));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  const Installation& installation = **read;
  EXPECT_EQ(installation.game_id, game_id(1));
  EXPECT_EQ(installation.revision, std::string(64, 'b'));
  EXPECT_EQ(installation.manifest, manifest);
  EXPECT_EQ(installation.relative_path, "installations/x/y");
  EXPECT_EQ(installation.files, (std::vector<InstalledFile>{{"file-1.bin", 1000, digest}}));
  EXPECT_EQ(installation.installed_at, "2024-05-02T00:00:00+00:00");
}

TEST_F(InstallationRows, AStoredTextThatDoesNotReadBackIsADatabaseError) {
  const std::string manifest = testing::make_manifest(game_id(1)).to_json_text().value();
  struct Case {
    std::string manifest_json, files_json;
  };
  // The cases are text that is not JSON, JSON that is not a manifest, a file list stored as an
  // object, and a file entry with only a path.
  for (const auto& [manifest_json, files_json] : std::initializer_list<Case>{
           {"{", "[]"}, {R"({"gameId":1})", "[]"}, {manifest, "{}"}, {manifest, R"([{"path":"a"}])"}}) {
    SCOPED_TRACE(manifest_json + " " + files_json);
    insert(manifest_json, files_json);
    // The store wrote the row itself, so even a bad text comes back as a database error rather
    // than invalid data.
    EXPECT_EQ(store_->installation(game_id(1)).error(), errors::database());
  }
}

}  // namespace
}  // namespace launcher
