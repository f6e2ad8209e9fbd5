// A whole self-update of an installed application: the command harness copied
// into a marked install folder, beside its replacement helper, checks,
// downloads and installs from an update channel on 127.0.0.1, then relaunches
// the executable it recorded at start-up, which by then is the new tree's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/spawn.hpp"
#include "testing/archive_builders.hpp"
#include "testing/refused_port.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"
#include "testing/update_channel.hpp"
#include "testing/update_package.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using Kind = fixtures::PackageEntry::Kind;

// The new release: the harness's name is a script that says how it was
// started, into the data folder its first argument names.
constexpr std::string_view kRelaunchedScript = "#!/bin/sh\necho \"$0\" \"$@\" > \"$1/relaunched\"\n";

std::string new_release() {
  return fixtures::write_tar_gz({
      {"Launcher-1.1.0/", Kind::folder, "", 0755},
      {"Launcher-1.1.0/.launcher-install", Kind::file, "", 0644},
      {"Launcher-1.1.0/launcher-harness", Kind::file, std::string(kRelaunchedScript), 0755},
      {"Launcher-1.1.0/share/", Kind::folder, "", 0755},
      {"Launcher-1.1.0/share/notes.txt", Kind::file, "1.1.0\n", 0644},
  });
}

// The harness over pipes, one request and its answer at a time.
class Harness {
 public:
  explicit Harness(SpawnRequest request) {
    request.stdin_stream = ChildStream::pipe;
    request.stdout_stream = ChildStream::pipe;
    auto child = spawn_child(request);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
  }

  // Sends one request and returns its answer line; events on the way are
  // skipped.
  json::Value call(int id, std::string_view name) {
    send(id, name);
    for (auto line = next_line(); line; line = next_line()) {
      auto value = json::parse_strict(*line);
      EXPECT_TRUE(value.has_value()) << *line;
      if (value && value->contains("id") && (*value)["id"] == id) return *value;
    }
    ADD_FAILURE() << "no answer to " << name;
    return nullptr;
  }
  void send(int id, std::string_view name) {
    const std::string line = R"({"id":)" + std::to_string(id) + R"(,"name":")" + std::string(name) + "\"}\n";
    ASSERT_EQ(::write(child_->stdin_pipe.get(), line.data(), line.size()), ssize_t(line.size()));
  }
  // Ends the input (the exit request), reads what is left and waits for the
  // process, whatever program it runs by then.
  std::pair<std::vector<std::string>, int> finish() {
    child_->stdin_pipe.reset();
    std::vector<std::string> lines;
    for (auto line = next_line(); line; line = next_line()) lines.push_back(*line);
    int status = 0;
    ::waitpid(child_->pid, &status, 0);
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  std::optional<std::string> next_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(child_->stdout_pipe.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<SpawnedChild> child_;
  std::string buffer_;
};

TEST(HarnessUpdate, AnInstalledHarnessUpdatesItselfAndRelaunchesTheNewTree) {
  testing::UpdateChannel channel;
  channel.package = new_release();
  testing::TempDir dir("harness-update");
  const stdfs::path install = dir / "Launcher";
  stdfs::create_directories(install);
  fixtures::write_file(install / ".launcher-install", "");
  stdfs::copy_file(LAUNCHER_HARNESS, install / "launcher-harness");
  stdfs::copy_file(LAUNCHER_REPLACE_HELPER, install / "launcher-update-helper");
  const stdfs::path ca_file = dir / "channel-ca.pem";
  fixtures::write_file(ca_file, channel.ca.ca_pem());
  const stdfs::path data = dir / "dados";
  const std::string catalog = testing::refused_origin() + "/";

  SpawnRequest request;
  request.program = install / "launcher-harness";
  request.args = {data.string(),
                  catalog,
                  "--update-channel",
                  channel.server.url("/latest.json"),
                  channel.signer.public_key_base64(),
                  ca_file.string()};
  Harness harness(request);
  const json::Value checked = harness.call(1, "update_check");
  ASSERT_EQ(checked["value"]["phase"], "available") << checked.dump();
  EXPECT_EQ(checked["value"]["currentVersion"], "1.0.12");
  EXPECT_EQ(checked["value"]["release"]["version"], "1.1.0");
  const json::Value downloaded = harness.call(2, "update_download");
  ASSERT_EQ(downloaded["value"]["phase"], "ready") << downloaded.dump();
  harness.send(3, "update_install");
  const auto [lines, status] = harness.finish();

  EXPECT_EQ(status, 0);
  for (const std::string& line : lines) EXPECT_EQ(line.find(R"("id":3)"), std::string::npos) << line;
  EXPECT_EQ(fixtures::read_file(install / "launcher-harness"), kRelaunchedScript);
  EXPECT_EQ(fixtures::read_file(install / "share/notes.txt"), "1.1.0\n");
  EXPECT_FALSE(stdfs::exists(install / "launcher-update-helper")) << "the whole tree was replaced";
  EXPECT_EQ(testing::names_starting_with(dir.path(), "velmo_"), std::vector<std::string>{});
  std::string expected = (install / "launcher-harness").string();
  for (const std::string& argument : request.args) expected += " " + argument;
  EXPECT_EQ(fixtures::read_file(data / "relaunched"), expected + "\n")
      << "the relaunch runs the recorded path with the same arguments";
}

TEST(HarnessUpdate, ABrokenChannelArgumentEndsTheHarness) {
  testing::TempDir dir("harness-update");
  SpawnRequest request;
  request.program = LAUNCHER_HARNESS;
  request.args = {(dir / "dados").string(),
                  testing::refused_origin() + "/",
                  "--update-channel",
                  "https://127.0.0.1:9/latest.json",
                  "key",
                  (dir / "missing.pem").string()};
  request.stderr_stream = ChildStream::null;
  auto child = spawn_child(request);
  ASSERT_TRUE(child.has_value());
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

}  // namespace
}  // namespace launcher
