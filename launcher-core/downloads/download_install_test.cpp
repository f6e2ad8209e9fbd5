// A game of each package format from the artifact host to the installed
// folder: the transfer writes and verifies the partial files, the installer
// checks them against the progress the transfer stored, extracts them and
// records the installation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "downloads/transfer_attempt.hpp"
#include "install/install_job.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/http_server.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstallBed;

// The game every package holds, path to bytes.
const std::map<std::string, std::string> kGameContent = {
    {"game/rom.sfc", std::string(300 * 1024, 'r') + "end"},
    {"game/docs/manual.txt", "leia-me"},
    {"game/empty.bin", ""},
};

// Writes each path of kGameContent under the folder, creating parent folders, the empty file
// included.
void write_tree(const stdfs::path& folder) {
  for (const auto& [path, bytes] : kGameContent) {
    stdfs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary) << bytes;
  }
}

// Runs an external archiver in the work folder over the written tree and returns the package's
// bytes; the tool must be installed and exit with 0.
std::string package_made_by(const std::vector<std::string>& tool, const stdfs::path& work,
                            const std::string& name) {
  EXPECT_TRUE(fixtures::tool_exists(tool[0])) << fixtures::missing_tool(tool[0]);
  write_tree(work);
  EXPECT_EQ(fixtures::run_tool(tool, work), 0);
  return fixtures::read_file(work / name);
}

// Builds a RAR of the same members in memory with the fixture writers, in the RAR5 or the older
// RAR4 layout, so no archiver is needed.
std::string stored_rar(bool rar5) {
  fixtures::RarArchive archive;
  for (const auto& [path, bytes] : kGameContent) {
    fixtures::RarMember member;
    member.name = path;
    member.data = bytes;
    archive.members.push_back(member);
  }
  return rar5 ? fixtures::write_rar5(archive) : fixtures::write_rar4(archive);
}

class DownloadInstall : public ::testing::Test {
 protected:
  // Both time-outs are shortened to 5 s, against the 10 s and 30 s defaults.
  DownloadInstall() { settings_.connect_timeout = settings_.read_timeout = 5s; }

  // Downloads every artifact of a queued job through the transfer, as the
  // job worker does, and leaves the job verifying.
  void download(const std::string& job, const InstallManifest& manifest) {
    // The job is set to downloading before any artifact is transferred, as the worker does.
    ASSERT_TRUE(bed_.store().set_download_status(job, DownloadStatus::downloading, std::nullopt));
    for (const InstallArtifact& artifact : manifest.artifacts) {
      // One attempt per artifact in manifest order, with no retry and no mirror; a failed attempt
      // ends the test.
      auto done = attempt_download(bed_.store(), events_, bed_.data_dir(), job, artifact.id,
                                   control_.receiver, disk_, std::nullopt, settings_);
      ASSERT_TRUE(done) << done.error().error();
    }
    // The job is left verifying, the state the installer is then called with.
    ASSERT_TRUE(bed_.store().set_download_status(job, DownloadStatus::verifying, std::nullopt));
  }

  testing::TempDir dir_;
  InstallBed bed_{dir_ / "data"};
  testing::FakeArtifactHost host_;
  testing::HttpServer server_{host_.handler()};
  // Progress broadcasts go to this channel, which the installer is also given.
  DownloadEvents events_ = rt::broadcast<DownloadEvent>(kDownloadEventCapacity);
  // The control stays at run throughout, so nothing pauses or cancels.
  rt::WatchPair<DownloadControl> control_ = rt::watch(DownloadControl::run);
  SystemDiskSpace disk_;
  TransferSettings settings_;
};

TEST_F(DownloadInstall, EachPackageFormatIsDownloadedInstalledAndRecorded) {
  struct Case {
    const char* name;
    ArtifactFormat format;
    std::function<std::string(const stdfs::path& work)> make;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"game.zip", ArtifactFormat::zip,
            [](const stdfs::path& work) {
              return package_made_by({"zip", "-q", "-r", "game.zip", "game"}, work, "game.zip");
            }},
           {"game.7z", ArtifactFormat::sevenz,
            [](const stdfs::path& work) {
              return package_made_by({"7zz", "a", "-bd", "-y", "game.7z", "game"}, work, "game.7z");
            }},
           {"game.rar", ArtifactFormat::rar, [](const stdfs::path&) { return stored_rar(true); }},
           {"old.rar", ArtifactFormat::rar, [](const stdfs::path&) { return stored_rar(false); }},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    // Each case gets a fresh work folder, so the packaging tools never see an earlier case's
    // files.
    const std::string bytes = c.make(work.path());
    const std::string game = InstallBed::game(1);
    InstallManifest manifest = bed_.manifest(game, {{c.name, c.format, bytes}}, "game/rom.sfc");
    const std::string path = std::string("/") + c.name;
    // The artifact's address points at the local host, where the same bytes are served.
    manifest.artifacts[0].url = server_.url(path);
    testing::Artifact served;
    served.blob = testing::Blob::bytes(bytes);
    // A strong, quoted entity tag, the kind the transfer may keep as a validator for resuming.
    served.etag = "\"v1\"";
    host_.put(path, served);

    const std::string job = bed_.queue(manifest);
    download(job, manifest);
    // The installer works from the partial files and the progress that the attempts stored.
    auto installed = install_job_with_events(bed_.store(), bed_.data_dir(), job, control_.receiver, &events_);
    ASSERT_TRUE(installed) << installed.error();

    std::map<std::string, std::string> found;
    for (const InstalledFile& file : installed->files) {
      // Each recorded file is read back from the content folder below the installation's relative
      // path and must match its recorded digest and size.
      std::ifstream in(bed_.at(installed->relative_path) / "content" / file.path, std::ios::binary);
      found[file.path] = std::string(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(file.sha256, sha256_hex(found[file.path]));
      EXPECT_EQ(file.size_bytes, found[file.path].size());
    }
    // Every file, the empty one included, must be extracted with exactly its bytes.
    EXPECT_EQ(found, kGameContent);
    EXPECT_EQ(bed_.recorded(game), *installed);
    // Afterwards the job is ready, and downloads/{job} no longer exists.
    EXPECT_EQ(bed_.status(job), DownloadStatus::ready);
    EXPECT_FALSE(stdfs::exists(bed_.at("downloads") / job));
  }
}

TEST_F(DownloadInstall, ARawGameWithSeveralArtifactsIsInstalledAsItsFiles) {
  const std::string game = InstallBed::game(2);
  // Raw artifacts are installed as the files themselves, under their artifact names.
  const std::vector<testing::PackageSpec> raw = {
      {"rom.sfc", ArtifactFormat::raw, std::string(200 * 1024, 'x')},
      {"notes.txt", ArtifactFormat::raw, "notas"}};
  InstallManifest manifest = bed_.manifest(game, raw, "rom.sfc");
  // A manifest may leave a digest out: that copy is held against the digest
  // the transfer took.
  manifest.artifacts[1].sha256.reset();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string path = "/raw/" + raw[i].file_name;
    manifest.artifacts[i].url = server_.url(path);
    testing::Artifact served;
    served.blob = testing::Blob::bytes(raw[i].bytes);
    host_.put(path, served);
  }
  const std::string job = bed_.queue(manifest);
  download(job, manifest);
  auto installed = install_job_with_events(bed_.store(), bed_.data_dir(), job, control_.receiver, &events_);
  ASSERT_TRUE(installed) << installed.error();
  // Files are listed in manifest order; notes.txt, whose manifest digest was removed, still
  // records the digest of its bytes.
  EXPECT_EQ(installed->files, (std::vector<InstalledFile>{{"rom.sfc", 200 * 1024, sha256_hex(raw[0].bytes)},
                                                          {"notes.txt", 5, sha256_hex("notas")}}));
}

}  // namespace
}  // namespace launcher
