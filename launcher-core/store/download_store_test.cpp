/*
 * Exercises the download queue of CatalogStore against a real library file in a temporary folder:
 * enqueueing manifests, the status transition table, manifest replacement, queue order, removal,
 * per-artifact resume data, the concurrency setting and the joined listing. Each test gets a fresh
 * store from the DownloadQueue fixture, seeded with a catalog snapshot of twelve games: 1 to 10
 * active, 11 inactive and 12 on "gba". The helpers force_status and queue_orders write and read
 * download_jobs directly, so tests can reach states the status rules would refuse and can see raw
 * numbering. Many checks compare stored state after a refused call with the state before it, so a
 * refusal must leave nothing changed.
 */
#include "store/download_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <thread>

#include "store/store.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::game_id;
using testing::make_manifest;
using S = DownloadStatus;

// Declaration order matters: TransitionMatrix indexes its table rows and columns by position here,
// and RecoveryPausesJobsLeftRunning pairs each entry with its expected array by index, so
// reordering this breaks both.
constexpr std::array<S, 8> kStatuses = {S::queued,     S::downloading, S::paused,   S::verifying,
                                        S::installing, S::ready,       S::canceled, S::error};

// Resume data with only the byte counts.
ArtifactProgress bytes(std::string id, std::uint64_t downloaded,
                       std::optional<std::uint64_t> total = std::nullopt) {
  // Every other field is left as a default-constructed ArtifactProgress has it, which the end of
  // ProgressRecordChecks relies on when it checks that saving a record clears what the record
  // leaves out.
  ArtifactProgress progress;
  progress.id = std::move(id);
  progress.downloaded = downloaded;
  progress.total = total;
  return progress;
}

// The message holds escaped quotes, so comparing the job's error after it has been stored and read
// back checks that the text survives storage unchanged.
const LauncherError kFailure = LauncherError::make("DOWNLOAD_HTTP_ERROR", "O servidor recusou \"o\" pedido.");

class DownloadQueue : public ::testing::Test {
 protected:
  // Each test opens its own file inside dir_, so no jobs or settings carry over between tests.
  void SetUp() override {
    auto opened = CatalogStore::open(dir_.path() / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    // The store sits in an optional so the fixture can exist before open() runs and receive the
    // store only after the result is checked.
    store_.emplace(std::move(*opened));
    std::vector<CatalogGame> games;
    for (std::uint64_t n = 1; n <= 10; ++n)
      games.push_back(testing::make_game(game_id(n), "Jogo " + std::to_string(n)));
    // Game 11 is stored but inactive and game 12 is on another console; EnqueueRefusals uses them
    // for GAME_UNAVAILABLE and MANIFEST_GAME_MISMATCH.
    auto inactive = testing::make_game(game_id(11), "Fora do catálogo");
    inactive.active = false;
    games.push_back(inactive);
    games.push_back(testing::make_game(game_id(12), "Portátil", "gba"));
    auto applied = store_->apply_snapshot(testing::make_snapshot(games), "2024-05-01T00:00:00+00:00");
    ASSERT_TRUE(applied) << applied.error();
  }

  // A failed enqueue is recorded without stopping the test; the empty DownloadJob returned then
  // makes later comparisons fail on their own values.
  DownloadJob enqueue(const InstallManifest& manifest) {
    auto job = store_->enqueue(manifest);
    EXPECT_TRUE(job) << job.error();
    return job.value_or(DownloadJob{});
  }

  // Puts a job straight into a status, the way a crash or another process
  // could have left it, without going through the status rules.
  void force_status(const std::string& job_id, S status) {
    // The UPDATE still meets the table CHECK on error_json: status error needs a non-null error,
    // any other status needs NULL, so error_json is set only for error and cleared otherwise.
    auto db = store_->connect();
    ASSERT_TRUE(db);
    auto statement = db->prepare("UPDATE download_jobs SET status=?2, error_json=?3 WHERE id=?1");
    ASSERT_TRUE(statement);
    std::optional<std::string> error_json;
    // This "OLD" error is what TransitionMatrix expects to remain stored when a change away from
    // error is refused.
    if (status == S::error) error_json = R"({"code":"OLD","message":"antigo"})";
    ASSERT_TRUE(statement->bind_all(job_id, enum_text(status), error_json));
    ASSERT_TRUE(statement->run());
  }

  // The order download_jobs() returns is what the tests treat as queue order.
  std::vector<std::string> job_ids() {
    std::vector<std::string> ids;
    const auto jobs = store_->download_jobs();
    EXPECT_TRUE(jobs) << jobs.error();
    for (const auto& job : jobs.value_or(std::vector<DownloadJob>{})) ids.push_back(job.id);
    return ids;
  }

  std::vector<std::int64_t> queue_orders(const std::vector<std::string>& ids) {
    std::vector<std::int64_t> orders;
    auto db = store_->connect();
    for (const auto& id : ids) {
      // Reads the raw column, which the public reads do not return; -1 marks a value that could
      // not be read.
      auto statement = db->prepare("SELECT queue_order FROM download_jobs WHERE id=?1");
      EXPECT_TRUE(statement && statement->bind(1, id) && statement->step().value_or(false));
      orders.push_back(statement->int64(0).value_or(-1));
    }
    return orders;
  }

  // Members are destroyed in reverse order, so store_ goes before dir_ and the folder is removed
  // after the store.
  testing::TempDir dir_;
  std::optional<CatalogStore> store_;
};

// ---- Enqueue ----

TEST_F(DownloadQueue, NewJobIsQueuedWithItsArtifacts) {
  // Judging by the totals checked below, the last two arguments are the artifact count and each
  // artifact's size: three artifacts of 700 give 2100.
  auto manifest = make_manifest(game_id(1), "snes", 2, 700);
  // Clearing one size checks that an unknown size is kept as a null total on that artifact's
  // progress row.
  manifest.artifacts[1].size_bytes.reset();
  const DownloadJob job = enqueue(manifest);
  // Job ids are random version-4 UUIDs.
  const auto parsed = uuid::parse(job.id);
  ASSERT_TRUE(parsed) << job.id;
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(job, (DownloadJob{job.id, game_id(1), S::queued, 0, std::nullopt, 0, std::nullopt}));

  auto progress = store_->artifact_progress(job.id);
  ASSERT_TRUE(progress) << progress.error();
  ASSERT_EQ(progress->size(), 2u);
  // New artifact rows start at zero bytes with no validators, digest or resolved address.
  EXPECT_EQ((*progress)[0], (ArtifactProgress{"a1", 0, 700, {}, {}, {}, {}, false}));
  EXPECT_EQ((*progress)[1], (ArtifactProgress{"a2", 0, std::nullopt, {}, {}, {}, {}, false}));
  EXPECT_EQ(store_->job_manifest(job.id).value(), manifest);

  const DownloadJob sized = enqueue(make_manifest(game_id(2), "snes", 3, 700));
  EXPECT_EQ(sized.total_bytes, 2100u);

  auto entries = store_->download_entries();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).job, job);
  // Both times are equal on insert and written in UTC with a +00:00 offset, so comparing them as
  // text follows time order, which the EXPECT_LE below relies on.
  EXPECT_EQ(entries->at(0).created_at, entries->at(0).updated_at);
  EXPECT_TRUE(entries->at(0).created_at.ends_with("+00:00")) << entries->at(0).created_at;
  EXPECT_TRUE(time::parse_rfc3339(entries->at(0).created_at).has_value());
  EXPECT_LE(entries->at(0).created_at, entries->at(1).created_at);
}

// Enqueue returns the existing job for any unfinished status, error included, without touching its
// status; a different manifest for the same game is refused instead of replacing the job.
TEST_F(DownloadQueue, EqualManifestGetsTheJobAlreadyThere) {
  const auto manifest = make_manifest(game_id(1));
  const DownloadJob first = enqueue(manifest);
  for (S status : {S::queued, S::downloading, S::paused, S::error}) {
    SCOPED_TRACE(enum_text(status));
    force_status(first.id, status);
    const DownloadJob again = enqueue(manifest);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.status, status);
  }
  auto other = make_manifest(game_id(1), "snes", 1, 1000, 'c');
  EXPECT_EQ(store_->enqueue(other).error(), download_already_queued());
  EXPECT_EQ(job_ids(), std::vector<std::string>{first.id});
}

// Ready and canceled jobs no longer block their game, so a new job is created at the end of the
// list; the old one keeps its number and nothing is renumbered, leaving a at 1 and b at 2.
TEST_F(DownloadQueue, FinishedJobMakesRoomForANewOneAtTheEnd) {
  const DownloadJob a = enqueue(make_manifest(game_id(1)));
  const DownloadJob b = enqueue(make_manifest(game_id(2)));
  for (S finished : {S::ready, S::canceled}) {
    SCOPED_TRACE(enum_text(finished));
    force_status(a.id, finished);
    const DownloadJob again = enqueue(make_manifest(game_id(1)));
    EXPECT_NE(again.id, a.id);
    EXPECT_EQ(job_ids().back(), again.id);
    // Without this the next round's enqueue would find the new job still queued and return it
    // instead of creating another.
    force_status(again.id, S::canceled);
  }
  EXPECT_EQ(queue_orders({a.id, b.id}), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DownloadQueue, EnqueueRefusals) {
  struct Case {
    std::string name;
    InstallManifest manifest;
    std::string code;
  };
  auto invalid = make_manifest(game_id(1));
  invalid.revision = "ABC";
  // One case each for manifest validation, a game absent from the catalog, an inactive game and a
  // console mismatch; none may leave a job behind, as checked after the loop.
  for (const auto& c : std::initializer_list<Case>{
           {"invalid manifest", invalid, "INVALID_MANIFEST"},
           {"game not in the catalog", make_manifest(game_id(99)), "GAME_UNAVAILABLE"},
           {"game left the catalog", make_manifest(game_id(11)), "GAME_UNAVAILABLE"},
           {"another console", make_manifest(game_id(12), "snes"), "MANIFEST_GAME_MISMATCH"},
       }) {
    SCOPED_TRACE(c.name);
    auto job = store_->enqueue(c.manifest);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().code, c.code);
  }
  EXPECT_TRUE(job_ids().empty());
  EXPECT_EQ(game_unavailable().message, "O jogo não está disponível no catálogo atual.");
}

// Eight threads are released together by the latch and race to enqueue the same manifest; every
// one must get the same job and only one row may exist.
TEST_F(DownloadQueue, SimultaneousEnqueuesOfOneGameMakeOneJob) {
  const auto manifest = make_manifest(game_id(1));
  constexpr int kThreads = 8;
  // Results start as a database error, so a thread that never stored its result shows up as a
  // failure.
  std::vector<Result<DownloadJob>> results(kThreads, fail(errors::database()));
  {
    std::latch start(kThreads);
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (auto& result : results)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        result = store_->enqueue(manifest);
      });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->id, results[0]->id);
  }
  EXPECT_EQ(job_ids().size(), 1u);
}

// ---- Status rules ----

TEST_F(DownloadQueue, TransitionMatrix) {
  // Rows: the current status; columns: the target, both in declaration order.
  constexpr bool kAllowed[8][8] = {
      // queued, downloading, paused, verifying, installing, ready, canceled, error
      {0, 1, 1, 0, 0, 0, 1, 1},  // queued
      {0, 0, 1, 1, 0, 0, 1, 1},  // downloading
      {1, 0, 0, 0, 0, 0, 1, 0},  // paused
      {0, 0, 1, 0, 1, 0, 1, 1},  // verifying
      {0, 0, 1, 0, 0, 1, 1, 1},  // installing
      {0, 0, 0, 0, 0, 0, 0, 0},  // ready
      {0, 0, 0, 0, 0, 0, 0, 0},  // canceled
      {1, 0, 0, 0, 0, 0, 1, 0},  // error
  };
  // In the table, ready and canceled are final, paused and error may only return to queued or be
  // canceled, and no status may change to itself.
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t to = 0; to < 8; ++to) {
      EXPECT_EQ(download_transition_allowed(kStatuses[from], kStatuses[to]), kAllowed[from][to]);
      for (bool with_error : {false, true}) {
        SCOPED_TRACE(std::string(enum_text(kStatuses[from])) + " -> " +
                     std::string(enum_text(kStatuses[to])) + (with_error ? " with an error" : ""));
        // The job is forced back to the row's status before every attempt, so each pair is tested
        // from its own starting point whatever the last attempt did.
        force_status(job.id, kStatuses[from]);
        // A change succeeds only when the table allows it and an error is given exactly when the
        // target is error; for example queued to error without an error, or queued to paused with
        // one, is refused.
        const bool expected = kAllowed[from][to] && with_error == (kStatuses[to] == S::error);
        auto changed = store_->set_download_status(job.id, kStatuses[to],
                                                   with_error ? std::optional(kFailure) : std::nullopt);
        if (expected) {
          EXPECT_TRUE(changed) << changed.error();
        } else {
          EXPECT_EQ(changed.error(), invalid_download_transition());
        }
        const DownloadJob now = store_->download_job(job.id).value();
        EXPECT_EQ(now.status, expected ? kStatuses[to] : kStatuses[from]);
        // A refused change keeps the old status and, for error, the forced "OLD" error; every
        // other status must have no error stored.
        if (now.status == S::error) {
          const auto stored = expected ? kFailure : LauncherError::make("OLD", "antigo");
          EXPECT_EQ(now.error, stored);
        } else {
          EXPECT_EQ(now.error, std::nullopt);
        }
      }
    }
  }
  // An id with no job is reported as not found.
  EXPECT_EQ(store_->set_download_status(testing::game_id(42), S::paused, std::nullopt).error(),
            download_not_found());
}

TEST_F(DownloadQueue, StatusChangeMovesTheUpdateTime) {
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  const auto before = store_->download_entries().value().at(0);
  // The pause lets the clock move so the new updated_at compares greater as text.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(store_->set_download_status(job.id, S::paused, std::nullopt));
  const auto after = store_->download_entries().value().at(0);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);
}

// Recovery turns downloading, verifying and installing into paused and leaves queued, paused,
// ready, canceled and error as they are; only the error job keeps an error.
TEST_F(DownloadQueue, RecoveryPausesJobsLeftRunning) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    // One game per job, so the rule of one unfinished job per game never interferes with the
    // forced statuses.
    ids.push_back(enqueue(make_manifest(game_id(i + 1))).id);
    force_status(ids.back(), kStatuses[i]);
  }
  ASSERT_TRUE(store_->recover_downloads());
  const std::array<S, 8> expected = {S::queued, S::paused, S::paused,   S::paused,
                                     S::paused, S::ready,  S::canceled, S::error};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(enum_text(kStatuses[i]));
    const DownloadJob job = store_->download_job(ids[i]).value();
    EXPECT_EQ(job.status, expected[i]);
    EXPECT_EQ(job.error.has_value(), expected[i] == S::error);
  }
}

// ---- Replacing a manifest ----

TEST_F(DownloadQueue, ReplaceNeedsAPausedOrFailedJob) {
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  const auto fresh = make_manifest(game_id(1), "snes", 1, 1000, 'c');
  for (S status : {S::queued, S::downloading, S::verifying, S::installing, S::ready, S::canceled}) {
    SCOPED_TRACE(enum_text(status));
    force_status(job.id, status);
    EXPECT_EQ(store_->replace_download(job.id, fresh).error(), download_refresh_needs_pause());
  }
  force_status(job.id, S::paused);
  EXPECT_EQ(store_->replace_download(job.id, make_manifest(game_id(2))).error(),
            download_refresh_needs_pause());
  EXPECT_EQ(store_->replace_download(game_id(77), fresh).error(), download_not_found());
  auto invalid = fresh;
  invalid.artifacts.clear();
  EXPECT_EQ(store_->replace_download(job.id, invalid).error(), invalid_manifest());
  EXPECT_EQ(job_ids(), std::vector<std::string>{job.id});
}

// An equal manifest puts the same job back to queued and clears its error, and the job keeps its
// place at the front even though game 2's job came later.
TEST_F(DownloadQueue, ReplaceWithAnEqualManifestRequeuesInPlace) {
  const auto manifest = make_manifest(game_id(1));
  const DownloadJob job = enqueue(manifest);
  enqueue(make_manifest(game_id(2)));
  force_status(job.id, S::error);
  auto replaced = store_->replace_download(job.id, manifest);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->id, job.id);
  EXPECT_EQ(replaced->status, S::queued);
  EXPECT_EQ(replaced->error, std::nullopt);
  EXPECT_EQ(job_ids().front(), job.id);
}

// A different manifest cancels the old job and creates a new one that takes the old queue_order of
// 2.
TEST_F(DownloadQueue, ReplaceWithAnotherManifestTakesTheOldPlace) {
  const DownloadJob first = enqueue(make_manifest(game_id(1)));
  const DownloadJob second = enqueue(make_manifest(game_id(2), "snes", 2));
  const DownloadJob third = enqueue(make_manifest(game_id(3)));
  force_status(second.id, S::paused);
  const auto fresh = make_manifest(game_id(2), "snes", 1, 5000, 'c');
  auto replaced = store_->replace_download(second.id, fresh);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->id, second.id);
  EXPECT_EQ(replaced->status, S::queued);
  EXPECT_EQ(replaced->total_bytes, 5000u);
  EXPECT_EQ(store_->download_job(second.id).value().status, S::canceled);
  EXPECT_EQ(store_->job_manifest(replaced->id).value(), fresh);
  // The old job keeps its number too; it was created first.
  const auto order = job_ids();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], first.id);
  EXPECT_EQ(order[3], third.id);
  EXPECT_EQ(queue_orders({replaced->id}), std::vector<std::int64_t>{2});
}

// Applying a snapshot without game 1 makes it unavailable, so the replacement fails and the paused
// job stays as it was with no job added.
TEST_F(DownloadQueue, FailedReplacementKeepsTheOldJob) {
  // The game leaves the catalog while its job is paused.
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  force_status(job.id, S::paused);
  auto games = std::vector<CatalogGame>{testing::make_game(game_id(2), "Outro")};
  ASSERT_TRUE(store_->apply_snapshot(testing::make_snapshot(games), "t"));
  auto replaced = store_->replace_download(job.id, make_manifest(game_id(1), "snes", 1, 1000, 'c'));
  EXPECT_EQ(replaced.error(), game_unavailable());
  EXPECT_EQ(store_->download_job(job.id).value().status, S::paused);
  EXPECT_EQ(job_ids(), std::vector<std::string>{job.id});
}

// ---- Queue order and removal ----

TEST_F(DownloadQueue, MoveRenumbersTheQueue) {
  // Four jobs start numbered 1 to 4; the ready one keeps 2 and is left out of every renumbering.
  std::vector<std::string> ids;
  for (std::uint64_t n = 1; n <= 4; ++n) ids.push_back(enqueue(make_manifest(game_id(n))).id);
  force_status(ids[1], S::ready);  // ids[1] keeps its number 2
  // Position 0 puts ids[3] first among unfinished jobs: ids[3], ids[0], ids[2] become 1, 2, 3.
  ASSERT_TRUE(store_->move_download(ids[3], 0));
  EXPECT_EQ(queue_orders(ids), (std::vector<std::int64_t>{2, 2, 3, 1}));
  // A position past the end puts the job last: ids[0], ids[2], ids[3] become 1, 2, 3.
  ASSERT_TRUE(store_->move_download(ids[3], 99));
  EXPECT_EQ(queue_orders(ids), (std::vector<std::int64_t>{1, 2, 2, 3}));
  // Position 1 puts ids[3] second: ids[0], ids[3], ids[2] become 1, 2, 3.
  ASSERT_TRUE(store_->move_download(ids[3], 1));
  EXPECT_EQ(queue_orders(ids), (std::vector<std::int64_t>{1, 2, 3, 2}));

  // A finished job has no place in the queue, so moving it is refused.
  EXPECT_EQ(store_->move_download(ids[1], 0).error(), download_not_in_queue());
  EXPECT_EQ(store_->move_download(game_id(77), 0).error(), download_not_found());
}

// Removal takes only finished jobs, each named once: one unfinished id, a duplicate or an unknown
// id fails the whole call, and all three jobs remain.
TEST_F(DownloadQueue, RemoveTakesAllOrNothing) {
  const std::string ready = enqueue(make_manifest(game_id(1))).id;
  const std::string canceled = enqueue(make_manifest(game_id(2), "snes", 2)).id;
  const std::string active = enqueue(make_manifest(game_id(3))).id;
  force_status(ready, S::ready);
  force_status(canceled, S::canceled);
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string code;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"an unfinished job", {ready, active}, "DOWNLOAD_STILL_ACTIVE"},
           {"one job twice", {ready, ready}, "DOWNLOAD_NOT_FOUND"},
           {"an unknown job", {canceled, game_id(77)}, "DOWNLOAD_NOT_FOUND"},
       }) {
    SCOPED_TRACE(c.name);
    auto removed = store_->remove_finished_downloads(c.ids);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, c.code);
    EXPECT_EQ(job_ids().size(), 3u);
  }
  // An empty list removes nothing and reports zero.
  EXPECT_EQ(store_->remove_finished_downloads({}).value(), 0u);
  EXPECT_EQ(store_->remove_finished_downloads({canceled, ready}).value(), 2u);
  EXPECT_EQ(job_ids(), std::vector<std::string>{active});
  EXPECT_EQ(store_->artifact_progress(canceled).error(), download_not_found());
  auto db = store_->connect();
  // Artifact rows go with their jobs: the canceled job had two and the ready one one, leaving only
  // the active job's single row.
  auto count = db->prepare("SELECT COUNT(*) FROM download_artifacts");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->int64(0).value(), 1);
}

// ---- Resume data ----

TEST_F(DownloadQueue, ProgressRecordChecks) {
  // The artifact size is unknown so the records below may set any total.
  const DownloadJob job = enqueue(make_manifest(game_id(1), "snes", 1, std::nullopt));
  force_status(job.id, S::downloading);
  // The valid record has 10 of 1000 bytes and an etag; each case changes one thing from it.
  const ArtifactProgress valid{"a1", 10, 1000, "\"v1\"", std::nullopt, std::nullopt, std::nullopt, false};
  auto with = [&](auto change) {
    ArtifactProgress progress = valid;
    change(progress);
    return progress;
  };
  const std::string digest(64, 'e');
  struct Case {
    std::string name;
    ArtifactProgress progress;
    std::string code;  // empty: stored
  };
  // The cases cover an https-only resolved address, counts up to kMaxSafeInteger, a strong
  // last-modified date only without an etag and only in one of the three HTTP date forms, a weak
  // date kept as plain text, a total above zero, downloaded not past total, a 64-character digest
  // with upper case refused, and an unknown artifact id reported as not active.
  for (const auto& c : std::vector<Case>{
           {"valid", valid, ""},
           {"resolved address", with([](auto& p) { p.resolved_url = "https://mirror.example/x"; }), ""},
           {"plain http address", with([](auto& p) { p.resolved_url = "http://mirror.example/x"; }),
            "INVALID_ARTIFACT_URL"},
           {"downloaded past 2^53",
            with([](auto& p) { p.downloaded = kMaxSafeInteger + 1, p.total.reset(); }), "INVALID_PROGRESS"},
           {"downloaded at 2^53 - 1", with([](auto& p) { p.downloaded = kMaxSafeInteger, p.total.reset(); }),
            ""},
           {"strong beside an etag", with([](auto& p) {
              p.last_modified_is_strong = true, p.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
            }),
            "INVALID_PROGRESS"},
           {"strong without a date", with([](auto& p) { p.last_modified_is_strong = true, p.etag.reset(); }),
            "INVALID_PROGRESS"},
           {"strong with a bad date", with([](auto& p) {
              p.last_modified_is_strong = true, p.etag.reset(), p.last_modified = "ontem";
            }),
            "INVALID_PROGRESS"},
           {"strong IMF date", with([](auto& p) {
              p.last_modified_is_strong = true, p.etag.reset(),
              p.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
            }),
            ""},
           {"strong RFC 850 date", with([](auto& p) {
              p.last_modified_is_strong = true, p.etag.reset(),
              p.last_modified = "Sunday, 06-Nov-94 08:49:37 GMT";
            }),
            ""},
           {"strong asctime date", with([](auto& p) {
              p.last_modified_is_strong = true, p.etag.reset(), p.last_modified = "Sun Nov  6 08:49:37 1994";
            }),
            ""},
           {"weak date kept as text", with([](auto& p) { p.last_modified = "whenever"; }), ""},
           {"total zero", with([](auto& p) { p.downloaded = 0, p.total = 0; }), "INVALID_PROGRESS"},
           {"total past 2^53", with([](auto& p) { p.total = kMaxSafeInteger + 1; }), "INVALID_PROGRESS"},
           {"downloaded past total", with([](auto& p) { p.downloaded = 1001; }), "INVALID_PROGRESS"},
           {"downloaded equals total", with([](auto& p) { p.downloaded = 1000; }), ""},
           {"digest", with([&](auto& p) { p.sha256 = digest; }), ""},
           {"upper-case digest", with([](auto& p) { p.sha256 = std::string(64, 'E'); }), "INVALID_PROGRESS"},
           {"short digest", with([](auto& p) { p.sha256 = std::string(63, 'e'); }), "INVALID_PROGRESS"},
           {"unknown artifact", with([](auto& p) { p.id = "a9"; }), "DOWNLOAD_NOT_ACTIVE"},
       }) {
    SCOPED_TRACE(c.name);
    // The rows before each save let a refused record be checked as changing nothing.
    const auto before = store_->artifact_progress(job.id).value();
    auto saved = store_->save_artifact_progress(job.id, c.progress);
    if (c.code.empty()) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(store_->artifact_progress(job.id).value(), std::vector<ArtifactProgress>{c.progress});
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code, c.code);
      EXPECT_EQ(store_->artifact_progress(job.id).value(), before);
    }
  }
  // Every value is replaced: what the record leaves out is cleared.
  ASSERT_TRUE(store_->save_artifact_progress(job.id, bytes("a1", 3)));
  EXPECT_EQ(store_->artifact_progress(job.id).value(), std::vector<ArtifactProgress>{bytes("a1", 3)});
  EXPECT_EQ(store_->download_job(job.id).value().downloaded_bytes, 3u);
}

// Progress is accepted only while the job is downloading or verifying; each round first stores the
// start record under downloading so a refusal can be seen leaving it.
TEST_F(DownloadQueue, ProgressOnlyForRunningJobs) {
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  const ArtifactProgress start = bytes("a1", 0, 1000);
  const ArtifactProgress progress = bytes("a1", 10, 1000);
  for (S status : kStatuses) {
    SCOPED_TRACE(enum_text(status));
    force_status(job.id, S::downloading);
    ASSERT_TRUE(store_->save_artifact_progress(job.id, start));
    force_status(job.id, status);
    auto saved = store_->save_artifact_progress(job.id, progress);
    const bool running = status == S::downloading || status == S::verifying;
    if (running) {
      EXPECT_TRUE(saved) << saved.error();
    } else {
      EXPECT_EQ(saved.error(), download_not_active());
    }
    EXPECT_EQ(store_->artifact_progress(job.id).value().at(0), running ? progress : start);
  }
  // An unknown job is reported as not active rather than not found.
  EXPECT_EQ(store_->save_artifact_progress(game_id(77), progress).error(), download_not_active());
}

TEST_F(DownloadQueue, ProgressSumsStayWithinTheLimit) {
  const DownloadJob job = enqueue(make_manifest(game_id(1), "snes", 2, std::nullopt));
  force_status(job.id, S::downloading);
  // Totals of kMaxSafeInteger - 1 and 1 make the job total exactly kMaxSafeInteger, which is still
  // allowed.
  ASSERT_TRUE(store_->save_artifact_progress(job.id, bytes("a1", 0, kMaxSafeInteger - 1)));
  ASSERT_TRUE(store_->save_artifact_progress(job.id, bytes("a2", 0, 1)));
  EXPECT_EQ(store_->download_job(job.id).value().total_bytes, kMaxSafeInteger);

  // A total of 2 for a2 would make the job total kMaxSafeInteger + 1, so the save is refused and
  // a2 keeps its old row.
  auto saved = store_->save_artifact_progress(job.id, bytes("a2", 2, 2));
  EXPECT_EQ(saved.error(), progress_total_too_large());
  EXPECT_EQ(store_->artifact_progress(job.id).value().at(1), (bytes("a2", 0, 1)));
  ASSERT_TRUE(store_->save_artifact_progress(job.id, bytes("a1", 5, 10)));
  ASSERT_TRUE(store_->save_artifact_progress(job.id, bytes("a2", kMaxSafeInteger - 10, std::nullopt)));
  // The downloaded sum is checked too: 5 from a1 plus kMaxSafeInteger - 4 from a2 is
  // kMaxSafeInteger + 1.
  EXPECT_EQ(store_->save_artifact_progress(job.id, bytes("a2", kMaxSafeInteger - 4)).error(),
            progress_total_too_large());
}

// ---- Settings and reads ----

TEST_F(DownloadQueue, Concurrency) {
  // The default 2 comes from the settings row; only 1 to 5 are accepted, and a refused value
  // leaves the setting unchanged.
  EXPECT_EQ(store_->download_concurrency().value(), 2);
  for (std::uint8_t refused : {0, 6, 255}) {
    SCOPED_TRACE(int(refused));
    EXPECT_EQ(store_->set_download_concurrency(refused).error(), invalid_concurrency());
    EXPECT_EQ(store_->download_concurrency().value(), 2);
  }
  for (std::uint8_t accepted : {1, 5}) {
    ASSERT_TRUE(store_->set_download_concurrency(accepted));
    EXPECT_EQ(store_->download_concurrency().value(), accepted);
  }
}

TEST_F(DownloadQueue, ListsFinishedJobsInQueueOrder) {
  const std::string a = enqueue(make_manifest(game_id(1))).id;
  const std::string b = enqueue(make_manifest(game_id(2))).id;
  const std::string c = enqueue(make_manifest(game_id(3))).id;
  force_status(a, S::ready);
  // a keeps number 1 as a ready job, while c moved to the front becomes 1 and b becomes 2.
  ASSERT_TRUE(store_->move_download(c, 0));
  // a keeps its number 1, c is renumbered 1 and b 2; the creation time breaks the tie.
  EXPECT_EQ(job_ids(), (std::vector<std::string>{a, c, b}));
  auto entries = store_->download_entries().value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].job.id, a);
  EXPECT_EQ(entries[0].job.status, S::ready);
  EXPECT_EQ(entries[1].job.id, c);
}

// The listing must match download_entries row for row and carry each game's stored name, console
// and cover, with the concurrency read in the same listing.
TEST_F(DownloadQueue, TheListingJoinsEachJobToItsStoredGame) {
  enqueue(make_manifest(game_id(1)));
  enqueue(make_manifest(game_id(12), "gba"));
  ASSERT_TRUE(store_->set_download_concurrency(3));
  auto listing = store_->download_listing();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->concurrency, 3);
  const auto entries = store_->download_entries().value();
  ASSERT_EQ(listing->jobs.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(listing->jobs[i].entry, entries[i]);
  for (const ListedDownload& listed : listing->jobs) {
    const LibraryGame game = store_->get_game(listed.entry.job.game_id).value();
    EXPECT_EQ(listed.name, game.game.name);
    EXPECT_EQ(listed.console_slug, game.game.console_slug);
    EXPECT_EQ(listed.cover_url, game.game.cover_url);
  }
  EXPECT_EQ(listing->jobs[1].name, "Portátil");

  // A stored record the list cannot read fails it as any broken row does.
  auto db = store_->connect();
  // Metadata of the wrong type or text that is not JSON both fail the whole listing with a
  // database error.
  for (const char* broken : {"'{\"name\":5}'", "'not json'"}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(db->execute(std::string("UPDATE catalog_games SET metadata_json=") + broken + " WHERE id='" +
                            game_id(12) + "'"));
    EXPECT_EQ(store_->download_listing().error(), errors::database());
  }
  // foreign_keys is set per connection; turning it off here lets this connection delete a game a
  // job still points to, which connections opened through connect refuse.
  ASSERT_TRUE(db->execute("PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(db->execute("DELETE FROM catalog_games WHERE id='" + game_id(12) + "'"));
  EXPECT_EQ(store_->download_listing().error(), game_not_found());
}

// A stored manifest is validated again on every read, so a bad entrypoint, an empty object or an
// unreadable error record fails the read.
TEST_F(DownloadQueue, StoredManifestIsCheckedAgainOnRead) {
  const DownloadJob job = enqueue(make_manifest(game_id(1)));
  EXPECT_EQ(store_->job_manifest(game_id(77)).error(), download_not_found());
  EXPECT_EQ(store_->download_job(game_id(77)).error(), download_not_found());

  auto invalid = make_manifest(game_id(1));
  invalid.entrypoint = "../x";
  auto db = store_->connect();
  // The UPDATE has no WHERE and so changes every row; only one job exists here.
  auto update = db->prepare("UPDATE download_jobs SET manifest_json=?1");
  ASSERT_TRUE(update && update->bind(1, invalid.to_json_text().value()) && update->run());
  EXPECT_EQ(store_->job_manifest(job.id).error(), invalid_installation_path());
  ASSERT_TRUE(db->execute("UPDATE download_jobs SET manifest_json='{}'"));
  EXPECT_EQ(store_->job_manifest(job.id).error(), errors::database());
  // '[1]' passes the table check, which only needs some error text for status error, but cannot be
  // read as an error, so reading the job fails.
  ASSERT_TRUE(db->execute("UPDATE download_jobs SET error_json='[1]', status='error'"));
  EXPECT_EQ(store_->download_job(job.id).error(), errors::database());
}

}  // namespace
}  // namespace launcher
