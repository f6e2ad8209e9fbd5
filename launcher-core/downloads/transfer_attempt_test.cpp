/*
 * Runs attempt_download end to end against a local HttpServer whose answers come from a
 * FakeArtifactHost or a script, with a real CatalogStore in a temporary directory. The
 * ArtifactTransfer fixture rebuilds the store, files, server and control for each case through
 * fresh(), queues a one-artifact job with start_job, and then reads back the progress row, the
 * partial file and the broadcast events. The tests cover resume decisions by validator, saves
 * never running ahead of syncs, refusals of answers that are not the file, redirects, stops by the
 * control, and unsafe partial files. KilledTransfer forks attempts and kills them to check stored
 * progress against the file's length.
 */
#include "downloads/transfer_attempt.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "downloads/artifact_verification.hpp"
#include "downloads/download_http.hpp"
#include "downloads/partial_file.hpp"
#include "store/download_store.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "support/http_date.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/full_backlog.hpp"
#include "testing/http_server.hpp"
#include "testing/path_swapper.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/sync_interposer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using testing::Blob;
using testing::Exchange;
using testing::FakeArtifactHost;
using testing::HttpServer;
using testing::ScriptedAnswer;

// One MiB spans four of the attempt's 256 KiB save intervals, and several tests multiply it to get
// more saves.
constexpr std::uint64_t kSize = 1024 * 1024;
// A quoted tag with no W/ prefix, so strong_etag accepts it and a cut transfer may resume with it.
const std::string kEtag = "\"v1\"";
// Used as Last-Modified with a Date minutes later, so strong_last_modified accepts it, and as the
// fixed clock for Retry-After dates.
const std::string kOldDate = "Mon, 01 Jan 2024 00:00:00 GMT";

// Reports the same free space for every path, so a test can trip take_chunk's space check.
class FixedDisk final : public DiskSpace {
 public:
  explicit FixedDisk(std::uint64_t free) : free_(free) {}
  IoResult<std::uint64_t> available(const std::filesystem::path&) const override { return free_; }

 private:
  std::uint64_t free_;
};

// Wraps a blob as a hosted artifact that carries the strong kEtag unless another tag, or none, is
// given.
Artifact served(Blob blob, std::optional<std::string> etag = kEtag) {
  Artifact artifact;
  artifact.blob = std::move(blob);
  artifact.etag = std::move(etag);
  return artifact;
}

// A body that never ends, as long as the client reads it.
void endless_body(Exchange& e) {
  // The write loop ends only when a write fails, so the client's side decides when the body stops.
  if (!e.begin(200, {{"ETag", kEtag}}, std::nullopt)) return;
  const std::string block = Blob::pattern(64 * 1024).all();
  while (e.write(block)) {
  }
}

// Each test gets its own store, temporary directory, host, server and control. Tests that run a
// table of cases call fresh() again per case.
class ArtifactTransfer : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // Everything anew: a table of cases runs each case against its own store,
  // files and server.
  void fresh() {
    // The old server goes before its host is replaced, since it was built on that host's handler.
    server_.reset();
    host_ = std::make_unique<FakeArtifactHost>();
    server_ = std::make_unique<HttpServer>(host_->handler());
    dir_ = std::make_unique<testing::TempDir>();
    store_.reset();
    auto opened = CatalogStore::open(dir_->path() / "library.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    // The snapshot supplies the game that the manifests of start_job refer to.
    auto applied = store_->apply_snapshot(testing::make_snapshot({testing::make_game(game_, "Jogo")}),
                                          "2024-05-01T00:00:00+00:00");
    ASSERT_TRUE(applied) << applied.error();
    // A pause or cancel sent in an earlier case would otherwise stop the next attempt before it
    // starts.
    control_ = rt::watch(DownloadControl::run);
    // Events left over from earlier cases would otherwise show up in restart_reasons and progress
    // checks.
    drain_events();
    // Settings from an earlier case, such as a fixed clock or an extra CA, are dropped, and both
    // time-outs are shortened to 5 s.
    settings_ = TransferSettings{};
    settings_.connect_timeout = 5s;
    settings_.read_timeout = 5s;
  }

  // Queues a job with one artifact "a1" and sets it downloading, as the
  // scheduler does before the first attempt.
  void start_job(const std::string& url, std::optional<std::uint64_t> size,
                 std::optional<std::string> sha256) {
    // The size passes through as given: none leaves the attempt with no expected total, and a
    // digest of none leaves verification without a manifest digest.
    InstallManifest manifest = testing::make_manifest(game_, "snes", 1, size);
    manifest.artifacts[0].url = url;
    manifest.artifacts[0].sha256 = std::move(sha256);
    manifest.max_expanded_bytes = kMaxExpandedBytes;
    auto job = store_->enqueue(manifest);
    ASSERT_TRUE(job) << job.error();
    job_ = job->id;
    // Saves are only accepted while the job is downloading;
    // ASaveRefusedBesideTheBodyEndsTheAttempt relies on this.
    auto started = store_->set_download_status(job_, DownloadStatus::downloading, std::nullopt);
    ASSERT_TRUE(started) << started.error();
  }

  // Serves `blob` at /file and queues a job for it, size and digest known.
  void serve_and_start(Artifact artifact) {
    // The digest and size are taken before the artifact is moved into the host.
    const std::string digest = sha256_hex(artifact.blob.all());
    const std::uint64_t size = artifact.blob.size();
    host_->put("/file", std::move(artifact));
    start_job(server_->url("/file"), size, digest);
  }

  // Uses the fixture's real disk probe and current settings. A given url replaces the manifest's
  // address, as a mirror would.
  AttemptResult attempt(std::optional<std::string_view> url = std::nullopt) {
    return attempt_download(*store_, events_, dir_->path(), job_, "a1", control_.receiver, disk_, url,
                            settings_);
  }

  // Expects exactly one row. On failure it records the error and returns an empty row, so the test
  // can go on.
  ArtifactProgress row() {
    auto rows = store_->artifact_progress(job_);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : ArtifactProgress{};
  }

  // The path the attempt is expected to write. AWholeDownloadIsVerifiedStoredAndReported checks
  // that the returned path equals it.
  std::filesystem::path partial() const { return dir_->path() / "downloads" / job_ / "a1.part"; }

  std::string partial_content() const {
    std::ifstream in(partial(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Takes every queued event without waiting and skips the markers a lagging receiver gets.
  std::vector<DownloadEvent> drain_events() {
    std::vector<DownloadEvent> out;
    while (auto item = receiver_.try_recv()) {
      if (!item->lagged()) out.push_back(item->value());
    }
    return out;
  }

  // Drains all events, so a second call only sees restarts that happened after the first one.
  std::vector<std::string> restart_reasons() {
    std::vector<std::string> reasons;
    for (const auto& event : drain_events())
      if (const auto* restarted = std::get_if<DownloadEvent::Restarted>(&event.value))
        reasons.push_back(restarted->reason);
    return reasons;
  }

  const std::string game_ = testing::game_id(1);
  std::unique_ptr<testing::TempDir> dir_;
  std::optional<CatalogStore> store_;
  std::string job_;
  DownloadEvents events_ = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  rt::BroadcastReceiver<DownloadEvent> receiver_ = events_.subscribe();
  rt::WatchPair<DownloadControl> control_ = rt::watch(DownloadControl::run);
  SystemDiskSpace disk_;
  TransferSettings settings_;
  std::unique_ptr<FakeArtifactHost> host_;
  std::unique_ptr<HttpServer> server_;
};

// Gives an empty error when the attempt succeeded, so a comparison with an expected error then
// fails.
LauncherError attempt_error(const AttemptResult& result) {
  return result ? LauncherError{} : result.error().error();
}

TEST_F(ArtifactTransfer, AWholeDownloadIsVerifiedStoredAndReported) {
  const Blob blob = Blob::pattern(kSize);
  serve_and_start(served(blob));
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().error();
  EXPECT_EQ(done->size, kSize);
  EXPECT_EQ(done->sha256, sha256_hex(blob.all()));
  EXPECT_EQ(done->path, partial());
  EXPECT_EQ(partial_content(), blob.all());

  // The partial file starts empty, so the request asks for identity encoding and carries no Range
  // or If-Range.
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  EXPECT_FALSE(request.header("range"));
  EXPECT_FALSE(request.header("if-range"));

  // After the finish the row counts the whole file, carries the digest and the tag the answer
  // gave, and records the address the bytes came from.
  const ArtifactProgress stored = row();
  EXPECT_EQ(stored.downloaded, kSize);
  EXPECT_EQ(stored.total, kSize);
  EXPECT_EQ(stored.sha256, done->sha256);
  EXPECT_EQ(stored.etag, kEtag);
  EXPECT_EQ(stored.resolved_url, server_->url("/file"));

  // Progress goes out as the body is saved, and once more with a rate of 0.
  std::vector<DownloadJob> progress;
  for (const auto& event : drain_events())
    if (const auto* p = std::get_if<DownloadEvent::Progress>(&event.value)) progress.push_back(p->job);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().bytes_per_second, 0u);
  EXPECT_EQ(progress.back().downloaded_bytes, kSize);
  // The first progress event comes from a save during the body, so it carries a nonzero rate.
  EXPECT_GT(progress.front().bytes_per_second, 0u);
}

TEST_F(ArtifactTransfer, AFinishedFileIsHandedOverAgainOnlyWhileUnchanged) {
  struct Case {
    std::string_view name;
    bool manifest_digest;
    LauncherError changed;
  };
  // With a manifest digest, the second attempt's verification itself fails with the checksum
  // mismatch. Without one, recheck_finished compares the file with the digest stored in the row
  // and reports local_artifact_changed.
  for (const auto& c : std::initializer_list<Case>{
           {"the manifest's digest judges", true, artifact_checksum_mismatch()},
           {"the row's digest judges", false, local_artifact_changed()},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    const Blob blob = Blob::pattern(4096);
    host_->put("/file", served(blob));
    start_job(server_->url("/file"), blob.size(),
              c.manifest_digest ? std::optional(sha256_hex(blob.all())) : std::nullopt);
    // The finished attempt leaves a digest in the row, so every later attempt goes to
    // recheck_finished and sends no request.
    ASSERT_TRUE(attempt());
    const std::size_t requests = server_->request_count();

    auto again = attempt();
    ASSERT_TRUE(again) << again.error().error();
    EXPECT_EQ(again->sha256, sha256_hex(blob.all()));
    EXPECT_EQ(server_->request_count(), requests);

    // Replaces the last byte while keeping the length at 4096, so only the digest can reveal the
    // change.
    std::filesystem::resize_file(partial(), 4095);
    std::ofstream(partial(), std::ios::binary | std::ios::app) << 'x';
    auto changed = attempt();
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().is_fatal());
    EXPECT_EQ(changed.error().error(), c.changed);
    // A changed file is refused without asking the server again.
    EXPECT_EQ(server_->request_count(), requests);
  }
}

TEST_F(ArtifactTransfer, ACutLeavesTheRowAtTheFilesLengthAndTheValidatorDecidesTheResume) {
  struct Case {
    std::string_view name;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> date;
    std::optional<std::string> if_range;  // none: the second attempt starts over
  };
  const std::string five_minutes_later = "Mon, 01 Jan 2024 00:05:00 GMT";
  const std::string half_a_minute_later = "Mon, 01 Jan 2024 00:00:30 GMT";
  // The weak-tag case also carries a Last-Modified that is five minutes old. Because a tag is
  // present, stored_validator does not fall back to the date, and the transfer starts over. Thirty
  // seconds is under the minute strong_last_modified asks for, so that case also starts over.
  for (const auto& c : std::initializer_list<Case>{
           {"strong entity tag", kEtag, std::nullopt, std::nullopt, kEtag},
           {"weak entity tag", "W/\"v1\"", kOldDate, five_minutes_later, std::nullopt},
           {"old Last-Modified", std::nullopt, kOldDate, five_minutes_later, kOldDate},
           {"recent Last-Modified", std::nullopt, kOldDate, half_a_minute_later, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    const Blob blob = Blob::pattern(kSize, 7);
    Artifact artifact = served(blob, c.etag);
    artifact.last_modified = c.last_modified;
    artifact.date = c.date;
    // A cut halfway ends the first attempt with a retryable connection failure, not a fatal one.
    artifact.cut_at_percent = 50;
    const std::size_t before = server_->request_count();
    serve_and_start(artifact);

    auto cut = attempt();
    ASSERT_FALSE(cut);
    ASSERT_FALSE(cut.error().is_fatal());
    const auto& retry = std::get<Failure::Retryable>(cut.error().outcome);
    EXPECT_EQ(retry.error.code, "DOWNLOAD_CONNECTION");
    const std::uint64_t on_disk = std::filesystem::file_size(partial());
    EXPECT_GT(on_disk, 0u);
    // The failure and the row both report exactly the length on disk, because append_body waits
    // for the save in flight and saves again before it returns.
    EXPECT_EQ(retry.progress, on_disk);
    EXPECT_EQ(row().downloaded, on_disk);
    drain_events();

    auto resumed = attempt();
    ASSERT_TRUE(resumed) << resumed.error().error();
    EXPECT_EQ(partial_content(), blob.all());
    // This case's first request was the cut one, so the request at before + 1 is the resume.
    const auto second = server_->requests().at(before + 1);
    EXPECT_EQ(second.header("if-range"), c.if_range);
    if (c.if_range) {
      EXPECT_EQ(second.header("range"), "bytes=" + std::to_string(on_disk) + "-");
      // A resume carries Range from the length on disk, with the stored validator as If-Range.
      EXPECT_TRUE(restart_reasons().empty());
    } else {
      EXPECT_FALSE(second.header("range"));
      // Without a usable validator, run() truncates the file and broadcasts the weak-validator
      // restart reason once.
      EXPECT_EQ(restart_reasons(),
                std::vector<std::string>{"A origem não forneceu uma identificação forte do "
                                         "arquivo. A transferência será reiniciada."});
    }
  }
}

// A fresh body is judged by the digest taken as it was written; a resumed
// file also holds bytes of an earlier attempt, so it is read back whole and a
// change made to them in between is caught.
TEST_F(ArtifactTransfer, AFreshBodyIsJudgedAsWrittenAndAResumedFileIsReadBackWhole) {
  struct Case {
    std::string_view name;
    bool right_digest;
    bool cut_and_change;
  };
  // A fresh body is judged by the digest WrittenDigest took while writing. A resumed file has no
  // such digest and is read back whole by verify.
  for (const auto& c : std::initializer_list<Case>{{"fresh, right digest", true, false},
                                                   {"fresh, other digest", false, false},
                                                   {"resumed over a changed byte", true, true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const Blob blob = Blob::pattern(4 * kSize, 3);
    Artifact artifact = served(blob);
    if (c.cut_and_change) artifact.cut_at_percent = 50;
    host_->put("/file", artifact);
    start_job(server_->url("/file"), blob.size(),
              c.right_digest ? sha256_hex(blob.all()) : sha256_hex(Blob::pattern(4 * kSize, 4).all()));
    if (c.cut_and_change) {
      ASSERT_FALSE(attempt());
      ASSERT_GT(row().downloaded, 0u);
      std::string kept = partial_content();
      // Flips one bit in the middle of the bytes the cut attempt kept, and leaves the length
      // unchanged.
      kept[kept.size() / 2] ^= 1;
      std::ofstream(partial(), std::ios::binary | std::ios::trunc) << kept;
      // Without the cut, the second attempt resumes with the strong tag and runs to the end.
      artifact.cut_at_percent.reset();
      host_->put("/file", artifact);
    }
    auto result = attempt();
    if (c.right_digest && !c.cut_and_change) {
      ASSERT_TRUE(result) << result.error().error();
      EXPECT_EQ(result->sha256, sha256_hex(blob.all()));
      EXPECT_EQ(row().sha256, sha256_hex(blob.all()));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_fatal());
    EXPECT_EQ(result.error().error(), artifact_checksum_mismatch());
    // A failed verification stores no digest, so the next attempt does not treat the file as
    // finished.
    EXPECT_FALSE(row().sha256);
    // The file keeps all its bytes; only its verification failed.
    EXPECT_EQ(std::filesystem::file_size(partial()), blob.size());
  }
}

TEST_F(ArtifactTransfer, StoredProgressNeverRunsAheadOfWhatReachedTheDisk) {
  // good_syncs is how many syncs of the partial file pass before one fails, as the case names put
  // it.
  struct Case {
    std::string_view name;
    int good_syncs;
  };
  for (const auto& c : std::initializer_list<Case>{{"the first sync fails", 0}, {"a later sync fails", 2}}) {
    SCOPED_TRACE(c.name);
    fresh();
    // Sixteen MiB gives many save intervals, so a later sync can fail while the body is still
    // flowing.
    serve_and_start(served(Blob::pattern(16 * kSize)));
    const testing::FailingSyncs failing(".part", c.good_syncs);
    auto result = attempt();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_fatal());
    EXPECT_EQ(result.error().error(), errors::filesystem());
    // The bytes are in the file, but only what a sync confirmed may be
    // counted. Saves run beside the body, so the file may have grown between
    // a save being handed over and its sync: the row may count less than the
    // sync confirmed, never more.
    EXPECT_LE(row().downloaded, failing.last_synced_length());
    EXPECT_LE(failing.last_synced_length(), std::filesystem::file_size(partial()));
    if (c.good_syncs == 0) {
      // With no sync confirmed, the row stays at 0 even though bytes were already written.
      EXPECT_EQ(row().downloaded, 0u);
      EXPECT_GT(std::filesystem::file_size(partial()), 0u);
    } else {
      // Each sync that passed was followed by its row.
      EXPECT_GT(row().downloaded, 0u);
    }
  }
}

// A save that the store refuses while the body goes on (here the job left
// `downloading`) ends the attempt with the store's error, and no later save
// runs after it.
TEST_F(ArtifactTransfer, ASaveRefusedBesideTheBodyEndsTheAttempt) {
  // A long read time-out keeps the time-out from ending the transfer before the refused save does.
  settings_.read_timeout = 60s;
  // An endless body: only a failure can end this transfer.
  HttpServer endless(endless_body);
  // With no size, take_chunk bounds the body only by kMaxPosition, so the endless body keeps
  // coming.
  start_job(endless.url("/file"), std::nullopt, std::nullopt);
  // The first broadcast event means a background save has been stored. Only then is the job paused
  // in the store, so the next save is refused.
  std::jthread refuser([&] {
    // A first save has been stored: the body is flowing.
    (void)receiver_.recv({}, rt::deadline_after(std::chrono::seconds(20)));
    ASSERT_TRUE(store_->set_download_status(job_, DownloadStatus::paused, std::nullopt));
  });
  auto result = attempt();
  refuser.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_fatal());
  // The store's refusal itself is the attempt's error.
  EXPECT_EQ(result.error().error(), download_not_active());
  const std::uint64_t stored = row().downloaded;
  EXPECT_GT(stored, 0u);
  // The row may lag behind the file but never claims more than it holds.
  EXPECT_LE(stored, std::filesystem::file_size(partial()));
}

// A date says nothing about which copy a server holds: the same file dated
// the same on another server may have other bytes.
TEST_F(ArtifactTransfer, ADateValidatorResumesOnlyWhereTheBytesCameFrom) {
  // No tag and a Date five minutes after Last-Modified make the date a strong validator. The other
  // copy has the same dates but other bytes.
  Artifact first = served(Blob::pattern(kSize, 1), std::nullopt);
  first.last_modified = kOldDate;
  first.date = "Mon, 01 Jan 2024 00:05:00 GMT";
  first.cut_at_percent = 50;
  Artifact other = first;
  other.blob = Blob::pattern(kSize, 2);
  other.cut_at_percent.reset();
  host_->put("/file", first);
  host_->put("/other", other);
  // The size is known and the digest is not: nothing after the resume could
  // tell the two copies apart.
  start_job(server_->url("/file"), kSize, std::nullopt);
  ASSERT_FALSE(attempt());
  ASSERT_TRUE(row().last_modified_is_strong);
  const std::string kept = partial_content();
  ASSERT_FALSE(kept.empty());

  // The resume goes to /other with the same If-Range date. A date validator needs the answer to
  // come from the row's resolved address, so continued_total refuses it.
  auto refused = attempt(server_->url("/other"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_fatal());
  EXPECT_EQ(refused.error().error(), protocol_error());
  EXPECT_EQ(server_->requests().back().header("if-range"), kOldDate);
  // The refused answer leaves the partial file and its row as the cut attempt left them.
  EXPECT_EQ(partial_content(), kept);
  EXPECT_EQ(row().downloaded, kept.size());
}

TEST_F(ArtifactTransfer, AChangedValidatorStartsAgainFromZeroInTheSameAnswer) {
  Artifact first = served(Blob::pattern(kSize, 1));
  first.cut_at_percent = 40;
  host_->put("/file", first);
  // Same size, no digest in the manifest: only the validator tells the two
  // files apart.
  start_job(server_->url("/file"), kSize, std::nullopt);
  ASSERT_FALSE(attempt());
  const Blob replacement = Blob::pattern(kSize, 2);
  // The replacement has a new tag, so the host answers the old If-Range with the whole new file
  // instead of a range.
  host_->update("/file", [&](Artifact& a) {
    a.blob = replacement;
    a.etag = "\"v2\"";
  });
  drain_events();

  auto done = attempt();
  ASSERT_TRUE(done) << done.error().error();
  // The request still sends the old tag. whole_file_total then truncates the file and restarts
  // from zero within this same answer.
  EXPECT_EQ(server_->requests().back().header("if-range"), kEtag);
  EXPECT_EQ(partial_content(), replacement.all());
  EXPECT_EQ(done->sha256, sha256_hex(replacement.all()));
  EXPECT_EQ(restart_reasons(),
            std::vector<std::string>{"A origem enviou o arquivo completo. A transferência foi "
                                     "reiniciada para evitar misturar versões."});
  // The row now describes the new answer's tag.
  EXPECT_EQ(row().etag, "\"v2\"");
}

TEST_F(ArtifactTransfer, ARangeAnswerThatDoesNotContinueTheFileIsRefusedAndTouchesNothing) {
  struct Case {
    std::string_view name;
    testing::Fields headers;
  };
  const std::string half = std::to_string(kSize / 2);
  const std::string last = std::to_string(kSize - 1);
  const std::string total = std::to_string(kSize);
  // Each header set breaks one rule of continued_total: a tag other than the one sent, a range not
  // starting at the file's length, a range ending before the last byte, no Content-Range, and a
  // Content-Length that does not equal the range's span.
  for (const auto& c : std::initializer_list<Case>{
           {"other entity tag",
            {{"ETag", "\"v2\""}, {"Content-Range", "bytes " + half + "-" + last + "/" + total}}},
           {"other offset", {{"ETag", kEtag}, {"Content-Range", "bytes 1-" + last + "/" + total}}},
           {"ends early", {{"ETag", kEtag}, {"Content-Range", "bytes " + half + "-" + half + "/" + total}}},
           {"no range", {{"ETag", kEtag}}},
           {"length shorter than the range",
            {{"ETag", kEtag},
             {"Content-Range", "bytes " + half + "-" + last + "/" + total},
             {"Content-Length", "3"}}},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    Artifact artifact = served(Blob::pattern(kSize));
    artifact.cut_at_percent = 50;
    serve_and_start(artifact);
    ASSERT_FALSE(attempt());
    const std::string kept = partial_content();
    // One scripted 206 with a three-byte body stands in for the server's answer to the resume.
    host_->script("/file", {ScriptedAnswer{206, c.headers, "xyz"}});

    auto refused = attempt();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_fatal());
    EXPECT_EQ(refused.error().error(), protocol_error());
    // Every check runs before the first byte is appended, so the file and its row are untouched.
    EXPECT_EQ(partial_content(), kept);
    EXPECT_EQ(row().downloaded, kept.size());
  }
}

TEST_F(ArtifactTransfer, A416ForACompleteFileFinishesItAfterVerification) {
  struct Case {
    std::string_view name;
    bool manifest_digest;
    bool finishes;
  };
  for (const auto& c :
       std::initializer_list<Case>{{"digest known", true, true}, {"no digest", false, false}}) {
    SCOPED_TRACE(c.name);
    fresh();
    const Blob blob = Blob::pattern(4000);
    host_->put("/file", served(blob));
    start_job(server_->url("/file"), blob.size(),
              c.manifest_digest ? std::optional(sha256_hex(blob.all())) : std::nullopt);
    // The whole file is on disk, but a pause during its verification left
    // no digest in its row.
    std::filesystem::create_directories(partial().parent_path());
    // Writes the whole file and a row with downloaded and total at its size, a strong tag and the
    // resolved address, but no digest. stored_validator then returns the tag, and the resume asks
    // from byte 4000.
    std::ofstream(partial(), std::ios::binary) << blob.all();
    ArtifactProgress progress{"a1",         blob.size(),  blob.size(),           kEtag,
                              std::nullopt, std::nullopt, server_->url("/file"), false};
    ASSERT_TRUE(store_->save_artifact_progress(job_, progress));
    const std::size_t before = server_->request_count();

    auto result = attempt();
    // The host answers a range starting at the file's size with 416.
    EXPECT_EQ(server_->requests().at(before).header("range"), "bytes=4000-");
    if (c.finishes) {
      // already_complete accepts the 416 because its total equals the file's length and a manifest
      // digest is available to verify the content.
      ASSERT_TRUE(result) << result.error().error();
      EXPECT_EQ(result->size, blob.size());
      EXPECT_EQ(row().sha256, sha256_hex(blob.all()));
    } else {
      // Without a manifest digest nothing can vouch for the content, so the 416 is a protocol
      // error and no digest is stored.
      ASSERT_FALSE(result);
      EXPECT_EQ(attempt_error(result), protocol_error());
      EXPECT_FALSE(row().sha256);
    }
    EXPECT_EQ(partial_content(), blob.all());
  }
}

TEST_F(ArtifactTransfer, AnswersThatAreNotTheFileAreRefused) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::uint64_t> manifest_size;  // the body's own size when set to it
    bool manifest_digest_matches;
    std::string content_type;
    std::optional<std::string> content_encoding;
    bool send_length;
    LauncherError error;
  };
  const std::string binary = Blob::pattern(3000).all();
  const std::string page = "\xEF\xBB\xBF\n<!DOCTYPE html><html><body>Entrar</body></html>";
  // The media type is matched case-blind and without its parameters. The HTML page is caught by
  // sniffing its first bytes despite the octet-stream type. A Content-Length of 3000 against a
  // manifest size of 2999 fails in whole_file_total. Without a length, the body overruns the
  // expected total in take_chunk. The empty body with no size reaches verification.
  for (const auto& c : std::initializer_list<Case>{
           {"html media type", binary, 3000, true, "Text/HTML ; charset=utf-8", std::nullopt, true,
            html_instead_of_artifact()},
           {"html body", page, page.size(), true, "application/octet-stream", std::nullopt, true,
            html_instead_of_artifact()},
           {"compressed", binary, 3000, true, "application/octet-stream", "gzip", true, protocol_error()},
           {"length other than the manifest's", binary, 2999, true, "application/octet-stream", std::nullopt,
            true, protocol_error()},
           {"more than the manifest's size", binary, 2999, true, "application/octet-stream", std::nullopt,
            false, protocol_error()},
           {"other digest", binary, 3000, false, "application/octet-stream", std::nullopt, true,
            artifact_checksum_mismatch()},
           {"empty", "", std::nullopt, true, "application/octet-stream", std::nullopt, false,
            artifact_size_mismatch()},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    Artifact artifact = served(Blob::bytes(c.body));
    artifact.content_type = c.content_type;
    artifact.content_encoding = c.content_encoding;
    artifact.send_length = c.send_length;
    host_->put("/file", artifact);
    // A digest that is not the body's is only caught by verification after the full body is
    // written.
    start_job(server_->url("/file"), c.manifest_size,
              c.manifest_digest_matches ? sha256_hex(c.body) : std::string(64, '0'));
    auto result = attempt();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_fatal());
    EXPECT_EQ(result.error().error(), c.error);
  }
}

TEST_F(ArtifactTransfer, IdentityWrittenInCapitalsIsNoEncoding) {
  Artifact artifact = served(Blob::pattern(2000));
  // The encoding check compares case-blind, so IDENTITY passes.
  artifact.content_encoding = "IDENTITY";
  serve_and_start(artifact);
  auto result = attempt();
  EXPECT_TRUE(result) << result.error().error();
}

TEST_F(ArtifactTransfer, StatusesOtherThanTheFilesAreRetriedOnlyWhenTheyMayPass) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    bool retryable;
    std::optional<std::chrono::nanoseconds> delay;
  };
  const auto now = http_date::parse_http_date(kOldDate).value();
  // Retry-After as seconds or as an HTTP date both give a delay; 429, 503 and 500 are retried, 404
  // and 501 are not. The 501 carries a Retry-After but stays fatal.
  for (const auto& c : std::initializer_list<Case>{
           {429, "7", true, std::chrono::nanoseconds(7s)},
           {503, "Mon, 01 Jan 2024 00:00:10 GMT", true, std::chrono::nanoseconds(10s)},
           {500, std::nullopt, true, std::nullopt},
           {404, std::nullopt, false, std::nullopt},
           {501, "5", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.status);
    fresh();
    // A fixed clock at kOldDate makes the date form of Retry-After exactly 10 s away.
    settings_.now = [now] { return now; };
    serve_and_start(served(Blob::pattern(2000)));
    testing::Fields headers;
    if (c.retry_after) headers.push_back({"Retry-After", *c.retry_after});
    host_->script("/file", {ScriptedAnswer{c.status, headers, "busy"}});
    auto result = attempt();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error(), download_http_error(c.status));
    EXPECT_NE(result.error().error().message.find("HTTP " + std::to_string(c.status) + "."),
              std::string::npos);
    ASSERT_EQ(!result.error().is_fatal(), c.retryable);
    if (c.retryable) {
      const auto& retry = std::get<Failure::Retryable>(result.error().outcome);
      EXPECT_EQ(retry.retry_after, c.delay);
      // The partial file was empty, so the retry carries progress 0.
      EXPECT_EQ(retry.progress, 0u);
    }
  }
}

TEST_F(ArtifactTransfer, RedirectsAreFollowedNineTimesAndOnlyToAcceptableAddresses) {
  struct Case {
    std::string_view name;
    int redirects;
    std::string last_target;
    bool ok;
  };
  // The attempt follows at most kMaxRedirects, nine, redirects. A tenth fails with the interrupted
  // error. A redirect to plain http on a public host is refused by validate_artifact_url after one
  // request.
  for (const auto& c : std::initializer_list<Case>{
           {"nine", 9, "/file", true},
           {"ten", 10, "/file", false},
           {"plain http to a public host", 1, "http://example.com/file", false},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    const Blob blob = Blob::pattern(2000);
    host_->put("/file", served(blob));
    // Hop i redirects to hop i+1, and the last hop goes to the case's target.
    for (int i = 0; i < c.redirects; ++i) {
      const std::string target = i + 1 == c.redirects ? c.last_target : "/hop" + std::to_string(i + 1);
      host_->redirect("/hop" + std::to_string(i), 302, target);
    }
    start_job(server_->url("/hop0"), blob.size(), sha256_hex(blob.all()));
    const std::size_t before = server_->request_count();
    auto result = attempt();
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().error();
      EXPECT_EQ(row().resolved_url, server_->url("/file"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_fatal());
      EXPECT_EQ(result.error().error(), interrupted());
      // Requests stop at ten even when more hops exist, and at one for the refused target.
      EXPECT_EQ(server_->request_count() - before, static_cast<std::size_t>(std::min(c.redirects, 10)));
    }
  }
}

TEST_F(ArtifactTransfer, AGivenAddressReplacesTheManifests) {
  const Blob blob = Blob::pattern(2000);
  host_->put("/mirror/file", served(blob));
  // The manifest's address is never requested: the given address replaces it and becomes the row's
  // resolved address.
  start_job("https://example.com/never-asked", blob.size(), sha256_hex(blob.all()));
  auto result = attempt(server_->url("/mirror/file"));
  ASSERT_TRUE(result) << result.error().error();
  EXPECT_EQ(row().resolved_url, server_->url("/mirror/file"));

  fresh();
  start_job(server_->url("/file"), blob.size(), std::nullopt);
  // A given address goes through the same validation as the manifest's.
  auto refused = attempt("http://example.com/file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error(), invalid_artifact_url());
}

TEST_F(ArtifactTransfer, TheFreeSpaceProbeRefusesAChunkThatDoesNotFit) {
  serve_and_start(served(Blob::pattern(kSize)));
  // Only 1000 bytes free: the first chunk is refused before anything is written.
  const FixedDisk full(1000);
  auto result = attempt_download(*store_, events_, dir_->path(), job_, "a1", control_.receiver, full,
                                 std::nullopt, settings_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_fatal());
  EXPECT_EQ(result.error().error(), insufficient_download_space());
  EXPECT_EQ(std::filesystem::file_size(partial()), 0u);
}

TEST_F(ArtifactTransfer, PauseAndCancelTakeEffectAtOnceWhereverTheTransferWaits) {
  enum class Where { connect, answer, stall, body };
  struct Case {
    std::string_view name;
    Where where;
    DownloadControl control;
    std::string_view code;
  };
  // Each case stops the transfer at a different wait: connecting, waiting for headers, a stall
  // inside the body, and a flowing body. Sending run again mid-body is still a change of the
  // control, and the test expects the paused code for it.
  for (const auto& c : std::initializer_list<Case>{
           {"pause while connecting", Where::connect, DownloadControl::pause, "DOWNLOAD_PAUSED"},
           {"cancel while connecting", Where::connect, DownloadControl::cancel, "DOWNLOAD_CANCELED"},
           {"pause while the answer is held back", Where::answer, DownloadControl::pause, "DOWNLOAD_PAUSED"},
           {"cancel during a stall mid-body", Where::stall, DownloadControl::cancel, "DOWNLOAD_CANCELED"},
           {"pause during a stall mid-body", Where::stall, DownloadControl::pause, "DOWNLOAD_PAUSED"},
           {"run written again mid-body", Where::body, DownloadControl::run, "DOWNLOAD_PAUSED"},
           {"cancel mid-body", Where::body, DownloadControl::cancel, "DOWNLOAD_CANCELED"},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    control_ = rt::watch(DownloadControl::run);
    settings_.connect_timeout = 60s;
    settings_.read_timeout = 60s;
    testing::FullBacklog backlog;
    ASSERT_NE(backlog.port(), 0);
    // An endless body: only the control can end this transfer.
    HttpServer endless(endless_body);
    // This server stalls before it sends any answer.
    HttpServer held([](Exchange& e) {
      e.stall();
      e.respond(200);
    });
    Artifact stalling = served(Blob::pattern(kSize));
    stalling.stall_at_percent = 50;

    std::string url;
    switch (c.where) {
      case Where::connect:
        url = backlog.url("/file");
        break;
      case Where::answer:
        url = held.url("/file");
        break;
      case Where::stall:
        host_->put("/file", stalling);
        url = server_->url("/file");
        break;
      case Where::body:
        url = endless.url("/file");
        break;
    }
    start_job(url, std::nullopt, std::nullopt);

    // The controller waits until the transfer sits at the chosen wait, then changes the control
    // from outside.
    std::jthread controller([&, sender = &control_.sender] {
      switch (c.where) {
        case Where::connect:
          std::this_thread::sleep_for(200ms);
          break;
        case Where::answer:
          held.wait_for_stalled(1);
          break;
        case Where::stall:
          server_->wait_for_stalled(1);
          break;
        case Where::body:
          // Some progress has been saved: the body is flowing.
          (void)receiver_.recv({}, rt::deadline_after(std::chrono::seconds(20)));
          break;
      }
      sender->send(c.control);
    });
    auto result = attempt();
    controller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_fatal());
    EXPECT_EQ(result.error().error().code, c.code);
    // The transfer ended while the server still held its answer back.
    if (c.where == Where::answer) {
      EXPECT_EQ(held.stalled(), 1u);
    }
    if (c.where == Where::stall) {
      EXPECT_EQ(server_->stalled(), 1u);
    }
    // Stalled servers are released so they can shut down when the case ends.
    held.release();
    server_->release();

    const std::uint64_t on_disk = std::filesystem::file_size(partial());
    // append_body saves progress when stopped, so the row equals the file's length wherever the
    // stop came.
    EXPECT_EQ(row().downloaded, on_disk);
    // Bytes that came with the stop are dropped, never half-stored.
    if (c.where == Where::stall) {
      EXPECT_LE(on_disk, kSize / 2);
    }
    if (c.where == Where::body) {
      EXPECT_GT(on_disk, 0u);
    }
  }
}

TEST_F(ArtifactTransfer, AControlAlreadyStoppedSendsNothing) {
  serve_and_start(served(Blob::pattern(2000)));
  // The control is already paused, so interruptible returns before any connection is made.
  control_.sender.send(DownloadControl::pause);
  const std::size_t before = server_->request_count();
  auto result = attempt();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error(), stopped(DownloadControl::pause));
  EXPECT_EQ(server_->request_count(), before);
}

TEST_F(ArtifactTransfer, AnUntrustedCertificateIsRefused) {
  const testing::TestCa ca = testing::TestCa::create();
  testing::ServerOptions options;
  options.tls = &ca;
  HttpServer secure(host_->handler(), options);
  const Blob blob = Blob::pattern(2000);
  host_->put("/file", served(blob));
  start_job(secure.url("/file"), blob.size(), sha256_hex(blob.all()));

  auto refused = attempt();
  ASSERT_FALSE(refused);
  // An unknown CA ends the attempt with the interrupted error before any byte is written.
  EXPECT_EQ(refused.error().error(), interrupted());
  EXPECT_EQ(std::filesystem::file_size(partial()), 0u);

  // The same server is accepted once its CA is given in the client options.
  settings_.client.extra_ca_pem = ca.ca_pem();
  auto trusted = attempt();
  EXPECT_TRUE(trusted) << trusted.error().error();
}

TEST_F(ArtifactTransfer, UnsafePartialFilesAreRefused) {
  struct Case {
    std::string_view name;
    bool link;
    LauncherError error;
  };
  // A symbolic link and a second hard link to another file are each refused with their own error.
  for (const auto& c : std::initializer_list<Case>{{"symbolic link", true, partial_not_regular()},
                                                   {"second hard link", false, partial_has_links()}}) {
    SCOPED_TRACE(c.name);
    fresh();
    serve_and_start(served(Blob::pattern(2000)));
    std::filesystem::create_directories(partial().parent_path());
    const std::filesystem::path elsewhere = dir_->path() / "elsewhere";
    std::ofstream(elsewhere) << "x";
    if (c.link) {
      std::filesystem::create_symlink(elsewhere, partial());
    } else {
      std::filesystem::create_hard_link(elsewhere, partial());
    }
    auto result = attempt();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error(), c.error);
  }
}

// A FIFO keeps being swapped in for a finished partial file while attempts
// look at it: an attempt either hands the file over again or refuses what it
// opened as no regular file; it never works on the FIFO.
TEST_F(ArtifactTransfer, AFifoSwappedInForThePartialFileIsRefusedOnceOpen) {
  const Blob blob = Blob::pattern(4096);
  serve_and_start(served(blob));
  ASSERT_TRUE(attempt());
  const std::size_t requests = server_->request_count();
  const auto fifo = partial().parent_path() / "a1.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Both outcomes must happen at least once. The finished file's digest must hold whenever it is
  // handed over, and no attempt sends a request.
  int handed_over = 0;
  int refused = 0;
  {
    testing::PathSwapper swapper(partial(), fifo);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
      auto result = attempt();
      if (result) {
        ++handed_over;
        EXPECT_EQ(result->sha256, sha256_hex(blob.all()));
      } else {
        ++refused;
        EXPECT_EQ(result.error().error(), partial_not_regular());
      }
      if (HasFailure()) break;
    }
    EXPECT_FALSE(swapper.failed());
  }
  EXPECT_GT(handed_over, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(server_->request_count(), requests);
}

// The saved progress of an attempt killed at any moment never claims more
// bytes than the partial file holds, and the next attempt resumes from the
// file. Each attempt runs in a child process with its own paced server, forked
// before this process has any thread, and is killed with SIGKILL after a random
// short time; the last one is left to finish.
TEST(KilledTransfer, StoredProgressNeverExceedsThePartialFile) {
  testing::TempDir dir;
  const std::string game = testing::game_id(1);
  auto opened = CatalogStore::open(dir.path() / "library.sqlite");
  ASSERT_TRUE(opened) << opened.error();
  const CatalogStore store = std::move(*opened);
  ASSERT_TRUE(store.apply_snapshot(testing::make_snapshot({testing::make_game(game, "Jogo")}),
                                   "2024-05-01T00:00:00+00:00"));
  const Blob blob = Blob::pattern(8 * 1024 * 1024, 7);
  InstallManifest manifest = testing::make_manifest(game, "snes", 1, blob.size());
  manifest.artifacts[0].sha256 = sha256_hex(blob.all());
  manifest.max_expanded_bytes = kMaxExpandedBytes;
  const std::string job = store.enqueue(manifest).value().id;
  ASSERT_TRUE(store.set_download_status(job, DownloadStatus::downloading, std::nullopt));
  const auto partial = dir.path() / "downloads" / job / "a1.part";

  // Runs in the forked child. Each child builds its own host and server, since it was forked
  // without threads and cannot use the parent's. Paced at 16 KiB per 500 µs, the body leaves room
  // to kill mid-transfer.
  const auto run_attempt = [&] {
    FakeArtifactHost host;
    Artifact artifact = served(blob);
    artifact.pace = Artifact::Pace{16 * 1024, 500us};
    host.put("/file", artifact);
    HttpServer server(host.handler());
    DownloadEvents events = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
    auto control = rt::watch(DownloadControl::run);
    SystemDiskSpace disk;
    const std::string url = server.url("/file");
    auto done = attempt_download(store, events, dir.path(), job, "a1", control.receiver, disk, url);
    ::_exit(done ? 0 : 1);
  };
  const auto stored = [&]() -> std::uint64_t {
    auto rows = store.artifact_progress(job);
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() ? rows->front().downloaded : 0;
  };
  // Read the row first: the file only grows, so a later look at its length
  // that falls short means the row was ahead of it.
  const auto check = [&] {
    const std::uint64_t progress = stored();
    std::error_code error;
    const std::uint64_t length = std::filesystem::file_size(partial, error);
    // A missing file counts as length 0.
    EXPECT_LE(progress, error ? 0 : length);
    return progress;
  };

  // The seed is traced so a failing run can be repeated with the same kill delays.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uint64_t before = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_attempt();
    // Let the child save something new, then kill it a little later.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (check() <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::uint64_t after = check();
    // Each round must add progress. Otherwise later rounds could resume from the same point
    // forever.
    EXPECT_GT(after, before);
    before = after;
    if (WIFEXITED(status)) break;  // finished before the kill
    // Every byte saved but killed while verifying: nothing is left to save.
    if (after == blob.size()) break;
  }
  // The last attempt is never killed; it must resume from the file, finish with status 0 and leave
  // the exact blob.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_attempt();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  check();
  std::ifstream in(partial, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), blob.all());
}

}  // namespace
}  // namespace launcher
