/*
 * Exercises the download commands by name through a CommandRouter over a real library file in a
 * temporary folder. A fake catalog server on loopback serves manifests for nine seeded games. Jobs
 * reach each status by replaying the store's own transitions, so every starting state is one the
 * store allows. Most tests keep the state's download manager unstarted and check which failures
 * happen before it is reached, what the server was asked for, and that the queue is unchanged. The
 * last test starts a manager over the same store and checks that the requests take effect.
 */
#include "src/download_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "store/download_store.hpp"
#include "testing/fake_catalog_server.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::error_of;
using testing::id_argument;

// All eight statuses. The refresh test makes one job per entry, using games 1 to 8.
constexpr DownloadStatus kAllStatuses[] = {DownloadStatus::queued,     DownloadStatus::downloading,
                                           DownloadStatus::paused,     DownloadStatus::verifying,
                                           DownloadStatus::installing, DownloadStatus::ready,
                                           DownloadStatus::canceled,   DownloadStatus::error};

// The store's own steps from queued to each status.
std::vector<DownloadStatus> path_to(DownloadStatus target) {
  using S = DownloadStatus;
  // Paused, canceled and error are reached straight from queued. Verifying and later statuses go
  // through downloading first, so ready takes four steps.
  switch (target) {
    case S::queued:
      return {};
    case S::downloading:
      return {S::downloading};
    case S::paused:
      return {S::paused};
    case S::verifying:
      return {S::downloading, S::verifying};
    case S::installing:
      return {S::downloading, S::verifying, S::installing};
    case S::ready:
      return {S::downloading, S::verifying, S::installing, S::ready};
    case S::canceled:
      return {S::canceled};
    case S::error:
      return {S::error};
  }
  // Not reached for the listed enumerators; it gives the function a return on every path.
  return {};
}

// The download commands against a real library file and the catalog server
// on the loopback address, driven by name through the router.
class DownloadCommandsTest : public ::testing::Test {
 protected:
  // Every game gets both a catalog entry and a manifest on the server, so enqueue and refresh can
  // fetch for any of games 1 to 9.
  void SetUp() override {
    fake_.set_open(true);
    std::vector<CatalogGame> games;
    for (std::uint64_t n = 1; n <= 9; ++n)
      games.push_back(testing::make_game(testing::game_id(n), "Jogo", "snes"));
    ASSERT_TRUE(app_.catalog_store.apply_snapshot(testing::make_snapshot(games), "2024-01-01T00:00:00Z"));
    for (std::uint64_t n = 1; n <= 9; ++n)
      fake_.set_manifest(testing::game_id(n), testing::make_manifest(testing::game_id(n)));
  }

  // A job of game `n` brought to `status` by the store's own transitions.
  DownloadJob job_in(std::uint64_t n, DownloadStatus status) {
    // Enqueued directly in the store, not through the manager, so no command or server request is
    // involved.
    DownloadJob job = app_.catalog_store.enqueue(testing::make_manifest(testing::game_id(n))).value();
    for (DownloadStatus step : path_to(status)) {
      std::optional<LauncherError> error;
      // Only the error step carries an error value; the other steps pass none.
      if (step == DownloadStatus::error) error = LauncherError{"DOWNLOAD_CONNECTION", "Sem conexão."};
      EXPECT_TRUE(app_.catalog_store.set_download_status(job.id, step, error));
    }
    // Reread so the returned job has the status the store finally recorded.
    return app_.catalog_store.download_job(job.id).value();
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path());
    return paths;
  }

  static std::string manifest_path(const std::string& game_id) {
    return "/api/games/" + game_id + "/manifest";
  }

  // Declaration order matters: server_ takes fake_'s handler, and app_ needs dir_, vault_ and
  // server_'s address, so each member is built after the ones it uses.
  testing::FakeCatalogServer fake_;
  testing::HttpServer server_{fake_.handler()};
  std::shared_ptr<testing::MemoryCredentialStore> vault_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir_;
  // Access points at the fake server and keeps its secrets in vault_; every other part is the
  // usual state with an unstarted manager.
  AppState app_ =
      testing::app_state(dir_.path(), {.access = AccessManager::create(server_.url("/"), vault_).value()});
  testing::RecordingAppHandle handle_;
  CommandRouter router_{app_, handle_};
};

TEST_F(DownloadCommandsTest, RefreshAsksTheServerOnlyForPausedAndFailedJobsByTheirStoredGame) {
  std::map<DownloadStatus, DownloadJob> jobs;
  std::uint64_t n = 1;
  // Each status gets its own game, so a manifest request path shows which job caused it.
  for (DownloadStatus status : kAllStatuses) jobs.emplace(status, job_in(n++, status));
  for (const auto& [status, job] : jobs) ASSERT_EQ(job.status, status);
  // The queue as it was, compared after all the calls to show the refusals changed nothing.
  const auto before = app_.catalog_store.download_entries().value();

  for (const auto& [status, job] : jobs) {
    SCOPED_TRACE(enum_text(status));
    const LauncherError error = error_of(router_.call("download_refresh", id_argument(job.id)));
    if (status == DownloadStatus::paused || status == DownloadStatus::error) {
      // Past the status check and the fetch, the request reaches the
      // download manager, which this state never started.
      EXPECT_EQ(error, manager_stopped());
    } else {
      EXPECT_EQ(error, download_refresh_needs_pause());
      EXPECT_EQ(error.message, "Pause o download antes de atualizar sua origem.");
    }
  }
  const std::vector<std::string> expected = {manifest_path(jobs.at(DownloadStatus::paused).game_id),
                                             manifest_path(jobs.at(DownloadStatus::error).game_id)};
  EXPECT_EQ(requested_paths(), expected) << "one fetch each, by the game the job names";
  EXPECT_EQ(app_.catalog_store.download_entries().value(), before);
  // No command left the operations gate held.
  EXPECT_EQ(app_.operations.readers(), 0u);
}

TEST_F(DownloadCommandsTest, RefreshOfAnUnknownJobIsNotFoundAndFetchesNothing) {
  // The job read fails before any fetch, so the server sees no request.
  EXPECT_EQ(error_of(router_.call("download_refresh", id_argument("no-such-job"))), download_not_found());
  EXPECT_TRUE(requested_paths().empty());
}

TEST_F(DownloadCommandsTest, EnqueueFetchesTheManifestFirstAndPassesItsErrorsOn) {
  struct Case {
    std::string id;
    std::string code;
    bool asks_server;
  };
  const std::string unknown = testing::game_id(77);
  // A malformed id is refused before any request. An unknown UUID reaches the server, which has no
  // manifest for it. A known game gets its manifest and then meets the stopped manager.
  for (const Case& c : std::vector<Case>{{"not-a-uuid", "INVALID_DOWNLOAD_RESPONSE", false},
                                         {unknown, "MANIFEST_UNAVAILABLE", true},
                                         {testing::game_id(1), "DOWNLOAD_MANAGER_STOPPED", true}}) {
    SCOPED_TRACE(c.id);
    const std::size_t asked_before = server_.request_count();
    EXPECT_EQ(error_of(router_.call("download_enqueue", id_argument(c.id))).code, c.code);
    // Counts are compared before and after each case, so earlier cases don't affect later ones.
    EXPECT_EQ(server_.request_count() - asked_before, c.asks_server ? 1u : 0u);
  }
  EXPECT_TRUE(app_.catalog_store.download_entries().value().empty()) << "nothing reached the queue";
}

TEST_F(DownloadCommandsTest, TheOtherRequestsOfAStoppedManagerFailAndChangeNothing) {
  const DownloadJob ready = job_in(1, DownloadStatus::ready);
  const DownloadJob paused = job_in(2, DownloadStatus::paused);
  const auto before = app_.catalog_store.download_entries().value();
  // Remove names the same id twice, and that list goes through as received; each call still fails
  // on the stopped manager.
  const std::map<std::string, std::string> calls = {
      {"download_pause", R"({"id":")" + paused.id + R"("})"},
      {"download_cancel", R"({"id":")" + paused.id + R"("})"},
      {"download_resume", R"({"id":")" + paused.id + R"("})"},
      {"download_prioritize", R"({"id":")" + paused.id + R"("})"},
      {"download_move", R"({"id":")" + paused.id + R"(","index":0})"},
      {"download_remove", R"({"ids":[")" + ready.id + R"(",")" + ready.id + R"("]})"},
      {"download_clear", R"({"statuses":["ready","canceled"]})"},
      {"download_concurrency_set", R"({"value":4})"},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(router_.call(command, json::parse_strict(args).value())), manager_stopped());
  }
  EXPECT_EQ(app_.catalog_store.download_entries().value(), before);
  // Concurrency stays 2, so the refused set to 4 changed nothing.
  EXPECT_EQ(app_.catalog_store.download_concurrency().value(), 2);
  EXPECT_TRUE(requested_paths().empty());
}

// The requests reach a running manager with their arguments intact. No job
// here is queued, and none of these requests queues one, so nothing starts a
// transfer.
TEST_F(DownloadCommandsTest, RequestsReachARunningManagerWithTheirArguments) {
  const DownloadJob ready = job_in(1, DownloadStatus::ready);
  const DownloadJob canceled = job_in(2, DownloadStatus::canceled);
  const DownloadJob first = job_in(3, DownloadStatus::paused);
  const DownloadJob second = job_in(4, DownloadStatus::paused);
  const DownloadJob third = job_in(5, DownloadStatus::paused);
  // Replaces the unstarted manager with one over the same store and data folder, then starts it.
  app_.download_manager = DownloadManager::create(app_.catalog_store, dir_.path()).value();
  ASSERT_TRUE(app_.download_manager->start());
  auto call = [&](const char* command, const std::string& args) {
    return router_.call(command, json::parse_strict(args).value());
  };
  auto order = [&] {
    std::vector<std::string> ids;
    const std::vector<DownloadEntry> entries = app_.catalog_store.download_entries().value();
    // Only paused jobs are kept, so the list shows how first, second and third are ordered.
    for (const auto& entry : entries)
      if (entry.job.status == DownloadStatus::paused) ids.push_back(entry.job.id);
    return ids;
  };

  EXPECT_EQ(testing::value_of(call("download_concurrency_set", R"({"value":4})")), nullptr);
  EXPECT_EQ(app_.catalog_store.download_concurrency().value(), 4);
  EXPECT_EQ(testing::value_of(call("download_move", R"({"id":")" + third.id + R"(","index":0})")), nullptr);
  // Moving third to index 0 puts it ahead of the other two paused jobs, which keep their relative
  // order.
  EXPECT_EQ(order(), (std::vector<std::string>{third.id, first.id, second.id}));
  EXPECT_EQ(testing::value_of(call("download_cancel", R"({"id":")" + first.id + R"("})")), nullptr);
  EXPECT_EQ(app_.catalog_store.download_job(first.id).value().status, DownloadStatus::canceled);
  // Two jobs are cleared: the job made canceled, and first, canceled just above.
  EXPECT_EQ(testing::value_of(call("download_clear", R"({"statuses":["canceled"]})")), 2);
  // Remove answers with the number of jobs it removed, here one.
  EXPECT_EQ(testing::value_of(call("download_remove", R"({"ids":[")" + ready.id + R"("]})")), 1);
  for (const std::string& gone : {ready.id, canceled.id, first.id})
    EXPECT_EQ(app_.catalog_store.download_job(gone).error().code, "DOWNLOAD_NOT_FOUND") << gone;
  // A running manager reports an unknown id as DOWNLOAD_NOT_FOUND rather than as stopped.
  EXPECT_EQ(error_of(call("download_pause", R"({"id":"no-such-job"})")).code, "DOWNLOAD_NOT_FOUND");
  // No command left the operations gate held, even with the manager running.
  EXPECT_EQ(app_.operations.readers(), 0u);
}

}  // namespace
}  // namespace launcher
