/*
 * Exercises the download_list command through the router, against a fresh store in a temporary
 * directory. It covers an empty queue, then a full queue whose order, key order and game fields
 * are checked, and last a job whose game row is removed behind the store's back. The fixture
 * builds games with a chosen cover. It runs raw SQL to set rows that the store's own calls cannot
 * set.
 */
#include "src/download_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

class DownloadListTest : public ::testing::Test {
 protected:
  // Every game shares the gba console and the fixed 1000 argument; only the id, the name and the
  // cover vary.
  CatalogGame game(std::uint64_t n, std::string name, std::optional<std::string> cover) {
    CatalogGame made = testing::make_game(testing::game_id(n), std::move(name), "gba", 1000);
    made.cover_url = std::move(cover);
    return made;
  }

  // ASSERT_TRUE in a void helper returns only from this helper, so a failed statement still lets
  // the calling test run on.
  void run_sql(const std::string& sql) {
    auto connection = app_.catalog_store.connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql));
  }

  testing::TempDir dir_;
  AppState app_ = testing::app_state(dir_.path());
  testing::RecordingAppHandle handle_;
  CommandRouter router_{app_, handle_};
};

TEST_F(DownloadListTest, AnEmptyQueueListsNothingWithTheStoredConcurrency) {
  // No job has been enqueued and no setting changed, so 2 is the concurrency the fresh store
  // holds.
  EXPECT_EQ(router_.call("download_list").body, R"({"jobs":[],"concurrency":2,"sessions":[]})");
}

TEST_F(DownloadListTest, ListsEveryJobInQueueOrderWithItsGame) {
  const CatalogStore& store = app_.catalog_store;
  ASSERT_TRUE(store.apply_snapshot(
      testing::make_snapshot({game(1, "Aventura", "https://img.example/1.png"),
                              game(2, "Corrida", std::nullopt), game(3, "Enigma", std::nullopt),
                              game(4, "Sumido", std::nullopt)}),
      "2024-01-01T00:00:00Z"));
  // Two files of 700 each give the totalBytes of 1400 checked below; the next manifest gives no
  // size, so its total comes back null.
  const DownloadJob known = store.enqueue(testing::make_manifest(testing::game_id(1), "gba", 2, 700)).value();
  const DownloadJob unknown_total =
      store.enqueue(testing::make_manifest(testing::game_id(2), "gba", 1, std::nullopt)).value();
  const DownloadJob failed = store.enqueue(testing::make_manifest(testing::game_id(3), "gba")).value();
  const DownloadJob gone = store.enqueue(testing::make_manifest(testing::game_id(4), "gba")).value();
  ASSERT_TRUE(store.set_download_status(failed.id, DownloadStatus::error, errors::filesystem()));
  ASSERT_TRUE(store.set_download_status(gone.id, DownloadStatus::canceled, std::nullopt));
  ASSERT_TRUE(store.set_download_concurrency(4));
  // Equal places fall back to the creation time, then the id.
  run_sql("UPDATE download_jobs SET queue_order=1, created_at='2024-02-01T00:00:00Z'");
  // Giving the failed job alone an earlier creation time puts it first; the other three stay tied
  // on place and time and fall to id order.
  run_sql("UPDATE download_jobs SET created_at='2024-01-01T00:00:00Z' WHERE id='" + failed.id + "'");
  // The last synchronisation no longer holds the fourth game.
  ASSERT_TRUE(store.apply_snapshot(
      testing::make_snapshot({game(1, "Aventura", "https://img.example/1.png"),
                              game(2, "Corrida", std::nullopt), game(3, "Enigma", std::nullopt)},
                             testing::all_consoles(), 'd'),
      "2024-03-01T00:00:00Z"));

  const json::Value snapshot = testing::value_of(router_.call("download_list"));
  ASSERT_EQ(snapshot["jobs"].size(), 4u);
  EXPECT_EQ(snapshot["concurrency"], 4);
  EXPECT_EQ(snapshot["sessions"], json::Value::array());

  // The expected order of the tied jobs is their ids sorted as plain strings.
  std::vector<std::string> tied = {known.id, unknown_total.id, gone.id};
  std::sort(tied.begin(), tied.end());
  const json::Value& jobs = snapshot["jobs"];
  EXPECT_EQ(jobs[0]["id"], failed.id) << "created first";
  for (std::size_t i = 0; i < tied.size(); ++i) EXPECT_EQ(jobs[i + 1]["id"], tied[i]) << "then by id";

  // Looks a job up by id so the field checks do not depend on order; an unknown id records a
  // failure and returns the first job so the checks can go on.
  auto job_of = [&](const std::string& id) -> const json::Value& {
    for (const json::Value& job : jobs)
      if (job["id"] == id) return job;
    ADD_FAILURE() << id;
    return jobs[0];
  };
  const json::Value& first = job_of(known.id);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "gameId", "status", "downloadedBytes", "totalBytes",
                                            "bytesPerSecond", "error", "name", "consoleSlug", "coverUrl",
                                            "addedAt", "updatedAt"}));
  EXPECT_EQ(first["name"], "Aventura");
  EXPECT_EQ(first["consoleSlug"], "gba");
  EXPECT_EQ(first["coverUrl"], "https://img.example/1.png");
  EXPECT_EQ(first["totalBytes"], 1400);
  EXPECT_EQ(first["addedAt"], "2024-02-01T00:00:00Z");
  EXPECT_EQ(job_of(unknown_total.id)["totalBytes"], nullptr);
  EXPECT_EQ(job_of(unknown_total.id)["coverUrl"], nullptr);
  EXPECT_EQ(job_of(failed.id)["status"], "error");
  EXPECT_EQ(json::write(job_of(failed.id)["error"]).value(),
            json::write(error_to_json(errors::filesystem())).value());
  EXPECT_EQ(job_of(gone.id)["name"], "Sumido") << "a game the catalog dropped keeps its last name";
  EXPECT_EQ(job_of(gone.id)["status"], "canceled");
}

TEST_F(DownloadListTest, AJobWhoseGameRowIsMissingFailsTheWholeList) {
  ASSERT_TRUE(app_.catalog_store.apply_snapshot(testing::make_snapshot({game(1, "Aventura", std::nullopt)}),
                                                "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(app_.catalog_store.enqueue(testing::make_manifest(testing::game_id(1), "gba")));
  // Foreign keys are switched off on this connection so the game row can be deleted under a queued
  // job, which the list then cannot name.
  run_sql("PRAGMA foreign_keys=OFF; DELETE FROM catalog_games;");
  EXPECT_EQ(testing::error_of(router_.call("download_list")).code, "GAME_NOT_FOUND");
}

}  // namespace
}  // namespace launcher
