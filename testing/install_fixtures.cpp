/*
 * Implements InstallBed. The constructor opens library.sqlite under the data directory and seeds a
 * catalog of three games. The other methods build job and installation states through the store's
 * own calls where it has them, and through raw SQL where it does not. After construction, any
 * failing step throws through expect_ok, which ends the test. The constructor instead reports its
 * failures with ADD_FAILURE and EXPECT_TRUE, so the test is marked failed.
 */
#include "testing/install_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "support/digest.hpp"
#include "support/json.hpp"
#include "testing/archive_builders.hpp"
#include "testing/store_fixtures.hpp"

namespace launcher::testing {
namespace {

namespace stdfs = std::filesystem;

// Only game(3) maps to "3ds"; every other id maps to "snes", matching the consoles the
// constructor's snapshot gives the three games.
std::string console_of(const std::string& game_id) {
  return game_id == InstallBed::game(3) ? "3ds" : "snes";
}

// A step of setting up a test bed that fails leaves nothing sensible to go
// on with: the exception ends the test, which gtest reports as failed.
template <class T>
T expect_ok(Result<T> result, std::string_view what) {
  if (!result) {
    std::ostringstream message;
    message << what << ": " << result.error();
    throw std::runtime_error(message.str());
  }
  // For Result<void> nothing is returned and only the check above runs; otherwise the value is
  // moved out of the result.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

InstallBed::InstallBed(stdfs::path data_dir) : data_dir_(std::move(data_dir)) {
  stdfs::create_directories(data_dir_);
  auto opened = CatalogStore::open(data_dir_ / "library.sqlite");
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return;
  }
  store_.emplace(std::move(*opened));
  // game(1) and game(2) are made without a console argument and game(3) with "3ds". The timestamp
  // string is passed to apply_snapshot along with the snapshot.
  const auto applied =
      store_->apply_snapshot(make_snapshot({make_game(game(1), "Primeiro"), make_game(game(2), "Segundo"),
                                            make_game(game(3), "Terceiro", "3ds")}),
                             "2024-05-01T00:00:00+00:00");
  EXPECT_TRUE(applied) << applied.error();
}

std::string InstallBed::game(int n) {
  return game_id(static_cast<std::uint64_t>(n));
}

InstallManifest InstallBed::manifest(const std::string& game_id, const std::vector<PackageSpec>& packages,
                                     const std::string& entrypoint, char revision) const {
  InstallManifest manifest;
  manifest.game_id = game_id;
  manifest.console_slug = console_of(game_id);
  // The revision is 64 copies of one character, so the default 'b' gives "bb…b" with 64
  // characters. Passing another character yields a distinct revision of the same length.
  manifest.revision = std::string(64, revision);
  int n = 0;
  for (const PackageSpec& package : packages) {
    InstallArtifact artifact;
    // Ids count from 1 in package order ("a1", "a2", …). The URL is only derived from the id and
    // is never fetched here.
    artifact.id = std::string("a").append(std::to_string(++n));
    artifact.url = "https://example.com/files/" + artifact.id;
    artifact.file_name = package.file_name;
    artifact.format = package.format;
    artifact.size_bytes = package.bytes.size();
    artifact.sha256 = sha256_hex(package.bytes);
    manifest.artifacts.push_back(std::move(artifact));
  }
  manifest.entrypoint = entrypoint;
  // The byte budget is 1'000'000'000, well above what test packages expand to.
  manifest.max_expanded_bytes = 1'000'000'000;
  return manifest;
}

std::string InstallBed::queue(const InstallManifest& manifest) const {
  return expect_ok(store_->enqueue(manifest), "enqueue").id;
}

std::string InstallBed::verified_job(const InstallManifest& manifest,
                                     const std::vector<PackageSpec>& packages) const {
  const std::string job = queue(manifest);
  // The job is moved to downloading before any progress is saved and to verifying only after every
  // artifact's progress is stored, as a finished transfer leaves it.
  expect_ok(store_->set_download_status(job, DownloadStatus::downloading, std::nullopt), "downloading");
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // Packages pair with artifacts by position. at() throws if there are more packages than the
    // manifest has artifacts.
    const InstallArtifact& artifact = manifest.artifacts.at(i);
    // Each partial file goes to downloads/<job>/<artifact id>.part with the package's full bytes,
    // so downloaded equals total.
    fixtures::write_file_with_folders(data_dir_ / "downloads" / job / (artifact.id + ".part"),
                                      packages[i].bytes);
    ArtifactProgress progress;
    progress.id = artifact.id;
    progress.downloaded = packages[i].bytes.size();
    progress.total = packages[i].bytes.size();
    progress.sha256 = sha256_hex(packages[i].bytes);
    expect_ok(store_->save_artifact_progress(job, progress), "progress");
  }
  expect_ok(store_->set_download_status(job, DownloadStatus::verifying, std::nullopt), "verifying");
  return job;
}

void InstallBed::force_status(const std::string& job_id, DownloadStatus status) const {
  // The error value is a quoted SQL string literal spliced into the statement; any other status
  // sets error_json to NULL.
  const std::string error =
      status == DownloadStatus::error ? R"('{"code":"X","message":"falhou"}')" : std::string("NULL");
  sql("UPDATE download_jobs SET status='" + std::string(enum_text(status)) + "',error_json=" + error +
      " WHERE id='" + job_id + "'");
}

DownloadStatus InstallBed::status(const std::string& job_id) const {
  return expect_ok(store_->download_job(job_id), "job").status;
}

void InstallBed::forget_job(const std::string& job_id) const {
  // Both statements run in one execute call, the artifact rows before the job's row.
  sql("DELETE FROM download_artifacts WHERE job_id='" + job_id + "'; DELETE FROM download_jobs WHERE id='" +
      job_id + "'");
}

Receipt InstallBed::lay_out(const std::string& where, const std::string& job_id,
                            const InstallManifest& manifest, const std::vector<ContentFile>& files,
                            const std::vector<std::string>& empty_folders) const {
  const stdfs::path folder = data_dir_ / where;
  stdfs::create_directories(folder / "content");
  // The std::set merges duplicate folders and sorts them, which is the order receipt.directories
  // gets.
  std::set<std::string> folders(empty_folders.begin(), empty_folders.end());
  Receipt receipt;
  receipt.job_id = job_id;
  receipt.installation.game_id = manifest.game_id;
  receipt.installation.revision = manifest.revision;
  receipt.installation.manifest = manifest;
  // relative_path comes from the game and job ids only, so it ignores `where`.
  receipt.installation.relative_path = installation_relative_path(manifest.game_id, job_id);
  receipt.installation.installed_at = "2024-05-02T03:04:05.5+00:00";
  for (const auto& [path, bytes] : files) {
    fixtures::write_file_with_folders(folder / "content" / path, bytes);
    receipt.installation.files.push_back(InstalledFile{path, bytes.size(), sha256_hex(bytes)});
    // Each '/' in a file path adds the prefix before it; "a/b/c.bin" adds "a" and "a/b".
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  }
  for (const std::string& empty : empty_folders) stdfs::create_directories(folder / "content" / empty);
  receipt.directories.assign(folders.begin(), folders.end());
  write_receipt(where, receipt);
  return receipt;
}

void InstallBed::write_receipt(const std::string& where, const Receipt& receipt) const {
  fixtures::write_file_with_folders(data_dir_ / where / "receipt.json",
                                    expect_ok(json::write(receipt.to_json()), "receipt"));
}

void InstallBed::record(const Installation& installation) const {
  auto connection = expect_ok(store_->connect(), "connect");
  // The six positional values rely on the installations table's column order.
  auto statement = expect_ok(
      connection.prepare("INSERT OR REPLACE INTO installations VALUES (?1,?2,?3,?4,?5,?6)"), "prepare");
  expect_ok(statement.bind_all(installation.game_id, installation.revision,
                               expect_ok(installation.manifest.to_json_text(), "manifest"),
                               installation.relative_path,
                               expect_ok(installed_files_to_json_text(installation.files), "files"),
                               installation.installed_at),
            "bind");
  expect_ok(statement.run(), "insert");
}

std::optional<Installation> InstallBed::recorded(const std::string& game_id) const {
  return expect_ok(store_->installation(game_id), "installation");
}

void InstallBed::sql(const std::string& statement) const {
  auto connection = expect_ok(store_->connect(), "connect");
  // The statement's own text labels the error if it fails.
  expect_ok(connection.execute(statement), statement);
}

}  // namespace launcher::testing
