// The command harness as the front end's browser tests use it: a real child
// process on a real catalog server on this machine. Every read of its output
// has a deadline, so a harness that stops answering fails the test instead
// of hanging it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/install_model.hpp"
#include "sessions/session_history.hpp"
#include "sessions/stop_emulator.hpp"
#include "src/command_router.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "support/file_lock.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/dev_catalog.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/http_server.hpp"
#include "testing/needed_libraries.hpp"
#include "testing/supervisor_client.hpp"
#include "testing/supervisor_host.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a loaded machine; a line that takes
// longer means the harness stopped answering.
constexpr auto kLineWait = 60s;

using fixtures::read_file;
using fixtures::read_file_if_present;

bool state_of(const json::Value& line, const std::string& job, const std::string& status) {
  if (line["event"] != "download-progress") return false;
  const json::Value& payload = line["payload"];
  return payload["type"] == "stateChanged" && payload["job"]["id"] == job &&
         payload["job"]["status"] == status;
}

// A running harness: requests go in one at a time and each call reads until
// its answer; the events read on the way are kept in order.
class LiveHarness {
 public:
  // With `own_group`, the harness leads a process group (and session) of its
  // own, which a test may signal as a terminal signals its foreground group.
  // `environment` is added to the test's own.
  LiveHarness(const stdfs::path& data, const std::string& catalog, std::vector<std::string> more = {},
              bool own_group = false, std::map<std::string, std::string> environment = {})
      : process_(LAUNCHER_HARNESS, arguments(data, catalog, std::move(more)), std::move(environment),
                 own_group) {}

  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }

  // The answer line ({"id", "value" | "error" | "rejection"}); nothing when
  // the harness ended or fell silent first.
  // The job download_enqueue made for `game`; an empty object, with the
  // answer reported as a failure, when it was refused.
  json::Value enqueue(const std::string& game) {
    json::Value which = json::Value::object();
    which["id"] = game;
    const auto answer = call("download_enqueue", which);
    if (answer && answer->contains("value")) return (*answer)["value"];
    ADD_FAILURE() << "download_enqueue: " << (answer ? answer->dump() : "no answer");
    return json::Value::object();
  }

  std::optional<json::Value> call(const std::string& name, json::Value args = nullptr) {
    const int id = next_id_++;
    json::Value request = json::Value::object();
    request["id"] = id;
    request["name"] = name;
    request["args"] = std::move(args);
    if (!process_.write(request.dump() + "\n")) return std::nullopt;
    while (auto line = next_line()) {
      if (line->contains("id") && (*line)["id"] == id) return line;
      keep(std::move(*line));
    }
    return std::nullopt;
  }

  // Reads until an event matches; nothing when the harness ended or fell
  // silent first. Events a call read on its way to the answer are looked at
  // first: a quick end can come before the answer of the request that caused
  // it. Each event is looked at by one wait only.
  std::optional<json::Value> wait_for_event(const std::function<bool(const json::Value&)>& match) {
    return wait_for(events_, events_seen_, match);
  }

  // Reads until a failure dialog is shown; nothing when the harness ended or
  // fell silent first.
  std::optional<json::Value> wait_for_dialog() {
    return wait_for(others_, others_seen_, [](const json::Value& line) { return line.contains("dialog"); });
  }

  // Synchronises, installs `game` and launches it, then waits until its
  // stand-in emulator announced itself: the session, or nothing (with the
  // failure reported) when a step failed.
  std::optional<json::Value> launch_installed(const std::string& game) {
    const auto sync = call("catalog_sync");
    if (!sync || !sync->contains("value")) {
      ADD_FAILURE() << "catalog_sync: " << (sync ? sync->dump() : "no answer");
      return std::nullopt;
    }
    const json::Value queued = enqueue(game);
    if (!queued.contains("id")) return std::nullopt;
    const std::string job = queued["id"].get<std::string>();
    if (!wait_for_event([&](const json::Value& line) { return state_of(line, job, "ready"); })) {
      ADD_FAILURE() << "the job never became ready";
      return std::nullopt;
    }
    json::Value which = json::Value::object();
    which["id"] = game;
    const auto launched = call("game_launch", which);
    if (!launched || !launched->contains("value")) {
      ADD_FAILURE() << "game_launch: " << (launched ? launched->dump() : "no answer");
      return std::nullopt;
    }
    const stdfs::path log = (*launched)["value"]["logPath"].get<std::string>();
    if (!testing::eventually([&] { return read_file_if_present(log / "stdout.log") == "ready\n"; })) {
      ADD_FAILURE() << "the emulator never announced itself";
      return std::nullopt;
    }
    return (*launched)["value"];
  }

  // Writes every request in one go, each with an id of its own, then reads
  // until each has its answer, calling `between` after every line read. The
  // answers by request index; fewer when the harness ended or fell silent.
  std::vector<json::Value> burst(const std::vector<std::pair<std::string, json::Value>>& requests,
                                 const std::function<void()>& between) {
    std::string text;
    std::map<int, std::size_t> index_of;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const int id = next_id_++;
      index_of[id] = i;
      json::Value request = json::Value::object();
      request["id"] = id;
      request["name"] = requests[i].first;
      request["args"] = requests[i].second;
      text += request.dump() + "\n";
    }
    std::vector<json::Value> answers(requests.size());
    if (!process_.write(text)) return {};
    for (std::size_t left = requests.size(); left > 0;) {
      auto line = next_line();
      if (!line) return {};
      between();
      const auto found = line->contains("id") && (*line)["id"].is_number_integer()
                             ? index_of.find((*line)["id"].get<int>())
                             : index_of.end();
      if (found == index_of.end()) {
        keep(std::move(*line));
        continue;
      }
      answers[found->second] = std::move(*line);
      --left;
    }
    return answers;
  }

  // Every event line read so far, in order.
  const std::vector<json::Value>& events() const { return events_; }
  // Lines that were neither answers nor events (dialogs).
  const std::vector<json::Value>& others() const { return others_; }

  // The end of input is the exit request: the rest of the output is read
  // and the exit status returned (nothing when it does not come in time).
  std::optional<int> finish() {
    process_.close_input();
    return ended();
  }

  // Reads the rest of the output and returns the exit status of a harness
  // that was asked to exit some other way.
  std::optional<int> ended() {
    while (auto line = next_line()) keep(std::move(*line));
    return process_.wait_for(kLineWait);
  }

  // SIGKILL, then the status (128 + 9 when it worked).
  std::optional<int> kill() {
    ::kill(process_.pid(), SIGKILL);
    return process_.wait_for(kLineWait);
  }

 private:
  static std::vector<std::string> arguments(const stdfs::path& data, const std::string& catalog,
                                            std::vector<std::string> more) {
    std::vector<std::string> all = {data.string(), catalog};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  std::optional<json::Value> next_line() {
    auto text = process_.read_line(kLineWait);
    if (!text) return std::nullopt;
    auto value = json::parse_strict(*text);
    EXPECT_TRUE(value) << *text;
    if (!value) return json::Value::object();
    return std::move(*value);
  }

  // `kept` is events_ or others_, `seen` how much of it earlier waits looked at.
  std::optional<json::Value> wait_for(const std::vector<json::Value>& kept, std::size_t& seen,
                                      const std::function<bool(const json::Value&)>& match) {
    for (;;) {
      while (seen < kept.size()) {
        const json::Value& line = kept[seen++];
        if (match(line)) return line;
      }
      auto line = next_line();
      if (!line) return std::nullopt;
      keep(std::move(*line));
    }
  }

  void keep(json::Value line) {
    if (line.contains("event")) {
      events_.push_back(std::move(line));
    } else {
      others_.push_back(std::move(line));
    }
  }

  testing::SupervisorClient process_;
  int next_id_ = 1;
  std::vector<json::Value> events_;
  std::vector<json::Value> others_;
  std::size_t events_seen_ = 0;
  std::size_t others_seen_ = 0;
};

struct HarnessRun {
  std::vector<json::Value> lines;
  int status = -1;
};

// The whole input at once, then its end: every line the harness wrote and
// its exit status.
HarnessRun run_harness(const stdfs::path& data, const std::string& catalog, const std::string& input) {
  testing::SupervisorClient process(LAUNCHER_HARNESS, {data.string(), catalog});
  EXPECT_TRUE(process.started());
  HarnessRun run;
  if (!process.started()) return run;
  EXPECT_TRUE(process.write(input));
  process.close_input();
  for (const auto& line : process.read_rest(kLineWait)) {
    auto value = json::parse_strict(line);
    EXPECT_TRUE(value) << line;
    if (value) run.lines.push_back(std::move(*value));
  }
  run.status = process.wait_for(kLineWait).value_or(-1);
  return run;
}

const json::Value* answer_to(const HarnessRun& run, int id) {
  for (const auto& line : run.lines)
    if (line.contains("id") && line["id"] == id) return &line;
  return nullptr;
}

// The statuses of `job`'s stateChanged events, repeats folded.
std::vector<std::string> road_of(const std::vector<json::Value>& events, const std::string& job) {
  std::vector<std::string> road;
  for (const auto& line : events) {
    if (line["event"] != "download-progress") continue;
    const json::Value& payload = line["payload"];
    if (payload["type"] != "stateChanged" || payload["job"]["id"] != job) continue;
    const std::string status = payload["job"]["status"].get<std::string>();
    if (road.empty() || road.back() != status) road.push_back(status);
  }
  return road;
}

std::vector<std::string> manager_errors(const std::vector<json::Value>& events) {
  std::vector<std::string> errors;
  for (const auto& line : events)
    if (line["event"] == "download-progress" && line["payload"]["type"] == "managerError")
      errors.push_back(line["payload"].dump());
  return errors;
}

// Every lock file of the data folder can be taken: nobody holds one.
void expect_no_lock_held(const stdfs::path& data) {
  std::error_code error;
  std::size_t seen = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(data / "locks", error)) {
    if (!entry.is_regular_file()) continue;
    ++seen;
    EXPECT_TRUE(FileLock::try_acquire_path(entry.path()).has_value()) << entry.path();
  }
  EXPECT_GT(seen, 0u) << "the session lock file at least";
}

// The supervisor host behind a script that first appends its process id
// (which the host keeps) to `starts`.
stdfs::path counting_supervisor(const stdfs::path& folder, const stdfs::path& starts) {
  const stdfs::path supervisor = folder / "supervisor";
  {
    std::ofstream script(supervisor);
    script << "#!/bin/sh\necho $$ >> '" << starts.string() << "'\nexec '"
           << testing::supervisor_host().string() << "' \"$@\"\n";
  }
  stdfs::permissions(supervisor, stdfs::perms::owner_all);
  return supervisor;
}

// The first process id recorded in `starts`; 0 when there is none.
pid_t first_start(const stdfs::path& starts) {
  std::ifstream recorded(starts);
  pid_t pid = 0;
  recorded >> pid;
  return pid;
}

// The catalog is made once: its packages are real archives.
class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::HttpServer>([](testing::Exchange& exchange) {
      if (auto* served = served_.load(); served != nullptr) served->handler()(exchange);
    });
    catalog_ = std::make_unique<testing::DevCatalog>(testing::DevCatalog::generate(server_->origin()));
    // The first answer for the interrupted game's artifact stalls halfway.
    catalog_->files.at(artifact_path(interrupted_game())).stall_at_percent = 50;
    make_busy(busy_game());
    dev_ = std::make_unique<testing::DevCatalogServer>(*catalog_, true);
    served_ = dev_.get();
  }
  static void TearDownTestSuite() {
    served_ = nullptr;
    server_.reset();
    dev_.reset();
    catalog_.reset();
  }
  std::string catalog_address() const { return server_->origin() + "/"; }

  // The `n`th game (from 0) of the dev catalog with one small artifact, in
  // id order, so each test downloads a game of its own from the shared
  // server. Consoles whose launches check the emulator's own settings first
  // are left out: no emulator of the catalog runs on this machine.
  static std::string small_game(std::size_t n) {
    for (const auto& [id, manifest] : catalog_->manifests) {
      if (manifest.artifacts.size() != 1 || manifest.artifacts[0].size_bytes.value_or(0) > 256 * 1024)
        continue;
      const std::string& console = manifest.console_slug;
      if (console == "3ds" || console == "switch" || console == "ps3") continue;
      if (n-- == 0) return id;
    }
    return {};
  }
  // Downloaded by one test only, which stops the harness mid-transfer.
  static std::string interrupted_game() { return small_game(1); }
  // The last game in id order with one artifact, far from the small games
  // the other tests take; SetUpTestSuite makes it busy to install.
  static std::string busy_game() {
    for (auto game = catalog_->manifests.rbegin(); game != catalog_->manifests.rend(); ++game) {
      const InstallManifest& manifest = game->second;
      const std::string& console = manifest.console_slug;
      if (manifest.artifacts.size() != 1 || console == "3ds" || console == "switch" || console == "ps3")
        continue;
      return game->first;
    }
    return {};
  }
  // A package of thousands of files: long to install, and a new digest begun
  // for each file as it is extracted and again as it is checked, so the
  // harness can be asked to exit while the installation runs.
  static void make_busy(const std::string& game) {
    std::vector<fixtures::ZipEntry> entries;
    for (int i = 0; i < 3000; ++i)
      entries.emplace_back("jogo/parte-" + std::to_string(i) + ".bin",
                           std::string(4096, static_cast<char>(i)));
    const std::string zip = fixtures::write_zip(entries);
    InstallManifest& manifest = catalog_->manifests.at(game);
    testing::Artifact& served = catalog_->files.at(artifact_path(game));
    served.blob = testing::Blob::bytes(zip);
    served.etag.reset();
    InstallArtifact& artifact = manifest.artifacts.at(0);
    artifact.format = ArtifactFormat::zip;
    artifact.size_bytes = zip.size();
    artifact.sha256 = sha256_hex(zip);
    manifest.entrypoint = entries[0].name;
    manifest.max_expanded_bytes = 2 * zip.size();
  }
  static std::string artifact_path(const std::string& game) {
    const auto& artifact = catalog_->manifests.at(game).artifacts.at(0);
    return artifact.url.substr(server_->origin().size());
  }
  std::vector<testing::RecordedRequest> requests_for(const std::string& path) const {
    std::vector<testing::RecordedRequest> found;
    for (auto& request : server_->requests())
      if (request.path() == path) found.push_back(std::move(request));
    return found;
  }

  testing::TempDir dir_;
  static inline std::unique_ptr<testing::HttpServer> server_;
  static inline std::unique_ptr<testing::DevCatalog> catalog_;
  static inline std::unique_ptr<testing::DevCatalogServer> dev_;
  static inline std::atomic<testing::DevCatalogServer*> served_ = nullptr;
};

// The harness is the application without its window, started many times by
// the browser suites and the start-up tests: none of its starts loads GTK,
// WebKit or the libraries that come with them.
TEST(HarnessProgram, NamesNoLibraryOfTheWindow) {
  const auto needed = testing::needed_libraries(LAUNCHER_HARNESS);
  ASSERT_TRUE(needed.has_value());
  for (const auto& library : *needed) {
    for (std::string_view window : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup"})
      EXPECT_FALSE(library.starts_with(window)) << library;
  }
}

TEST_F(HarnessTest, SynchronisesQueriesAndExitsAtTheEndOfInput) {
  auto run = run_harness(dir_.path() / "dados", catalog_address(),
                         R"({"id":1,"name":"catalog_sync","args":null})"
                         "\n"
                         R"({"id":2,"name":"catalog_query","args":{"query":{"page":1,"pageSize":48}}})"
                         "\n"
                         R"({"id":3,"name":"no_such_command","args":null})"
                         "\n");
  EXPECT_EQ(run.status, 0);
  const auto* sync = answer_to(run, 1);
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->contains("value")) << sync->dump();
  const auto* query = answer_to(run, 2);
  ASSERT_NE(query, nullptr);
  EXPECT_TRUE(query->contains("value")) << query->dump();
  const auto* unknown = answer_to(run, 3);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ((*unknown)["rejection"], "unknown command");
}

TEST_F(HarnessTest, ALibraryItCannotOpenEndsWithStatusOne) {
  std::filesystem::create_directories(dir_.path() / "dados" / "library.sqlite");
  auto run = run_harness(dir_.path() / "dados", catalog_address(), "");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.lines.empty());
}

TEST_F(HarnessTest, AnEnqueuedGameGoesTheWholeRoadAndTheEndOfInputExitsWithZero) {
  LiveHarness harness(dir_.path() / "dados", catalog_address());
  ASSERT_TRUE(harness.started());
  const auto sync = harness.call("catalog_sync");
  ASSERT_TRUE(sync && sync->contains("value")) << (sync ? sync->dump() : "no answer");
  json::Value query = json::Value::object();
  query["query"] = json::Value::object();
  query["query"]["page"] = 1;
  query["query"]["pageSize"] = 48;
  const auto page = harness.call("catalog_query", query);
  ASSERT_TRUE(page && page->contains("value")) << (page ? page->dump() : "no answer");
  EXPECT_FALSE((*page)["value"]["items"].empty());

  const std::string game = small_game(0);
  ASSERT_FALSE(game.empty());
  const json::Value queued = harness.enqueue(game);
  ASSERT_TRUE(queued.contains("id"));
  const std::string job = queued["id"].get<std::string>();
  EXPECT_EQ(queued["status"], "queued");

  ASSERT_TRUE(harness.wait_for_event([&](const json::Value& line) { return state_of(line, job, "ready"); }))
      << "the job never became ready; its road: " << ::testing::PrintToString(road_of(harness.events(), job));
  EXPECT_EQ(road_of(harness.events(), job),
            (std::vector<std::string>{"downloading", "verifying", "installing", "ready"}));
  EXPECT_EQ(manager_errors(harness.events()), std::vector<std::string>{});

  const auto listed = harness.call("download_list");
  ASSERT_TRUE(listed && listed->contains("value"));
  ASSERT_EQ((*listed)["value"]["jobs"].size(), 1u);
  EXPECT_EQ((*listed)["value"]["jobs"][0]["status"], "ready");
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_TRUE(harness.others().empty()) << "no dialog, no stray line";
}

TEST_F(HarnessTest, AHarnessKilledMidDownloadComesBackWithTheJobPausedAndResumesItsPartialFile) {
  const std::string game = interrupted_game();
  ASSERT_FALSE(game.empty());
  const std::string path = artifact_path(game);
  const stdfs::path data = dir_.path() / "dados";
  const auto& artifact = catalog_->manifests.at(game).artifacts.at(0);
  const std::uint64_t half = *artifact.size_bytes / 2;
  std::string job;
  {
    LiveHarness harness(data, catalog_address());
    ASSERT_TRUE(harness.started());
    ASSERT_TRUE(harness.call("catalog_sync"));
    const json::Value queued = harness.enqueue(game);
    ASSERT_TRUE(queued.contains("id"));
    job = queued["id"].get<std::string>();
    ASSERT_TRUE(server_->wait_for_stalled(1, kLineWait));
    const stdfs::path partial = data / "downloads" / job / (artifact.id + ".part");
    ASSERT_TRUE(testing::eventually([&] {
      std::error_code error;
      return stdfs::file_size(partial, error) == half;
    }));
    EXPECT_EQ(harness.kill(), 128 + SIGKILL);
  }
  server_->release();
  expect_no_lock_held(data);

  LiveHarness again(data, catalog_address());
  ASSERT_TRUE(again.started());
  const auto listed = again.call("download_list");
  ASSERT_TRUE(listed && listed->contains("value")) << (listed ? listed->dump() : "no answer");
  ASSERT_EQ((*listed)["value"]["jobs"].size(), 1u);
  EXPECT_EQ((*listed)["value"]["jobs"][0]["status"], "paused");
  EXPECT_EQ(stdfs::file_size(data / "downloads" / job / (artifact.id + ".part")), half)
      << "the partial is kept";

  json::Value which = json::Value::object();
  which["id"] = job;
  const auto resumed = again.call("download_resume", which);
  ASSERT_TRUE(resumed && resumed->contains("value")) << (resumed ? resumed->dump() : "no answer");
  ASSERT_TRUE(again.wait_for_event([&](const json::Value& line) { return state_of(line, job, "ready"); }))
      << ::testing::PrintToString(road_of(again.events(), job));
  EXPECT_EQ(manager_errors(again.events()), std::vector<std::string>{});
  // Only the bytes after the partial file were asked for again.
  const auto requests = requests_for(path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(HarnessTest, AHarnessKilledMidSessionLeavesNoEmulatorNoOpenSessionAndNoLock) {
  // The supervisor, orphaned by the harness's death, becomes our child, so
  // its end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const stdfs::path data = dir_.path() / "dados";
  const stdfs::path starts = dir_.path() / "supervisors";
  const stdfs::path supervisor = counting_supervisor(dir_.path(), starts);
  const std::string marker = "marker-" + uuid::generate_v4().text();
  const std::vector<std::string> sessions = {
      "--supervisor", supervisor.string(), "--emulator", testing::fake_emulator().string(), "--note",
      marker,         "--announce",        "--wait"};

  const std::string game = small_game(2);
  std::string session;
  {
    LiveHarness harness(data, catalog_address(), sessions);
    ASSERT_TRUE(harness.started());
    const auto launched = harness.launch_installed(game);
    ASSERT_TRUE(launched);
    session = (*launched)["id"].get<std::string>();
    EXPECT_TRUE(testing::process_with_marker(marker));
    EXPECT_EQ(harness.kill(), 128 + SIGKILL);
  }
  // With its launcher gone the supervisor ends the emulator, then itself.
  const pid_t supervisor_pid = first_start(starts);
  ASSERT_GT(supervisor_pid, 0);
  ASSERT_TRUE(testing::eventually([&] {
    int status = 0;
    return ::waitpid(supervisor_pid, &status, WNOHANG) == supervisor_pid;
  }));
  EXPECT_FALSE(testing::process_with_marker(marker)) << "the emulator is gone";
  expect_no_lock_held(data);

  LiveHarness again(data, catalog_address(), sessions);
  ASSERT_TRUE(again.started());
  const auto listed = again.call("download_list");
  ASSERT_TRUE(listed && listed->contains("value")) << (listed ? listed->dump() : "no answer");
  EXPECT_TRUE((*listed)["value"]["sessions"].empty()) << "no session runs after the restart";
  const auto rows = history(CatalogStore::existing(data / "library.sqlite"), game);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const Session& row = rows->front();
  EXPECT_EQ(row.id, session);
  EXPECT_TRUE(row.ended_at) << "the row is closed";
  // Closed by the supervisor when it saw its launcher go, or else as
  // interrupted by the next start.
  const bool by_supervisor =
      row.status == session_status::stopped && row.error && row.error->code == "SESSION_OWNER_LOST";
  EXPECT_TRUE(by_supervisor || row.status == session_status::interrupted) << row.status;
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(HarnessTest, ACtrlCOrHangUpOfItsTerminalStopsTheSessionPolitelyAndLeavesNoProcess) {
  // A terminal sends these to its whole foreground group; here the harness
  // leads a group of its own, which the test signals the same way.
  struct Case {
    int signal;
    std::size_t game;
  };
  for (const auto& c : {Case{SIGINT, 3}, Case{SIGHUP, 4}}) {
    SCOPED_TRACE(sigabbrev_np(c.signal));
    const stdfs::path folder = dir_.path() / sigabbrev_np(c.signal);
    stdfs::create_directories(folder);
    const stdfs::path data = folder / "dados";
    const stdfs::path starts = folder / "supervisors";
    const stdfs::path signals = folder / "signals";
    const std::string marker = "marker-" + uuid::generate_v4().text();
    const std::vector<std::string> sessions = {"--supervisor",
                                               counting_supervisor(folder, starts).string(),
                                               "--emulator",
                                               testing::fake_emulator().string(),
                                               "--note",
                                               marker,
                                               "--record-signals",
                                               signals.string(),
                                               "--quit-after-term",
                                               "0",
                                               "--announce",
                                               "--wait"};
    const std::string game = small_game(c.game);
    ASSERT_FALSE(game.empty());

    LiveHarness harness(data, catalog_address(), sessions, true);
    ASSERT_TRUE(harness.started());
    const auto started = harness.launch_installed(game);
    ASSERT_TRUE(started);
    const json::Value& launched = *started;

    ASSERT_EQ(::killpg(harness.pid(), c.signal), 0);
    EXPECT_EQ(harness.ended(), 0);
    EXPECT_TRUE(harness.others().empty()) << "no dialog: the drain stopped the session";
    EXPECT_EQ(read_file(signals), std::to_string(SIGTERM) + "\n")
        << "the emulator was asked to quit, and the terminal's signal never reached it";
    const auto rows = history(CatalogStore::existing(data / "library.sqlite"), game);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const Session& row = rows->front();
    EXPECT_EQ(row.id, launched["id"].get<std::string>());
    EXPECT_EQ(row.status, session_status::stopped);
    EXPECT_EQ(row.exit_code, 0);
    EXPECT_FALSE(row.error) << row.error->display();
    EXPECT_TRUE(row.ended_at);
    // The harness reaped its supervisor, and the supervisor its emulator,
    // before either exited.
    const pid_t supervisor_pid = first_start(starts);
    ASSERT_GT(supervisor_pid, 0);
    EXPECT_FALSE(testing::process_exists(supervisor_pid));
    EXPECT_FALSE(testing::process_with_marker(marker));
    expect_no_lock_held(data);
  }
}

// The threads of process `pid` (its /proc status line); 0 when unreadable.
std::size_t thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Thousands of requests at once, as a page that fires every query it has:
// each is answered with its value (no store refused for contention), and the
// harness never runs more than a bounded number of threads while it works
// through them. A few synchronisations among them queue behind each other.
TEST_F(HarnessTest, ABurstOfRequestsIsAnsweredInFullOnBoundedThreads) {
  LiveHarness harness(dir_.path() / "dados", catalog_address());
  ASSERT_TRUE(harness.started());
  const auto sync = harness.call("catalog_sync");
  ASSERT_TRUE(sync && sync->contains("value")) << (sync ? sync->dump() : "no answer");
  const std::size_t idle_threads = thread_count(harness.pid());
  ASSERT_GT(idle_threads, 0u);

  json::Value game = json::Value::object();
  game["id"] = small_game(0);
  json::Value query = json::Value::object();
  query["query"] = json::Value::object();
  query["query"]["page"] = 1;
  query["query"]["pageSize"] = 48;
  // Mostly the cheap queries, so the burst is large and still brief; every
  // kind the page sends at start-up is among them.
  const std::vector<std::pair<std::string, json::Value>> kinds = {
      {"catalog_state", nullptr}, {"download_list", nullptr}, {"catalog_game", game},
      {"access_state", nullptr},  {"catalog_state", nullptr}, {"game_state", game}};
  const std::vector<std::pair<std::string, json::Value>> rare = {{"catalog_sync", nullptr},
                                                                 {"catalog_query", query},
                                                                 {"catalog_consoles", nullptr},
                                                                 {"game_prepare", game}};
  constexpr std::size_t kBurst = 1500;
  std::vector<std::pair<std::string, json::Value>> requests;
  for (std::size_t i = 0; i < kBurst; ++i) {
    // A heavier request in every 25 and a synchronisation in every 100:
    // more synchronisations than run at once, each waiting for the one
    // before it.
    if (i % 25 == 0) {
      requests.push_back(rare[(i / 25) % rare.size()]);
    } else {
      requests.push_back(kinds[i % kinds.size()]);
    }
  }
  std::size_t most_threads = 0;
  const auto answers =
      harness.burst(requests, [&] { most_threads = std::max(most_threads, thread_count(harness.pid())); });
  ASSERT_EQ(answers.size(), requests.size());
  std::map<std::string, std::size_t> failed;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].contains("value")) continue;
    if (++failed[requests[i].first] == 1) ADD_FAILURE() << requests[i].first << ": " << answers[i].dump();
  }
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
  RecordProperty("most_threads", static_cast<int>(most_threads));
  RecordProperty("threads_before", static_cast<int>(idle_threads));
  // A little room above the router's own threads for the managers' short
  // ones; without a bound the burst took thousands.
  constexpr std::size_t kOthers = 8;
  EXPECT_LE(most_threads,
            idle_threads + CommandRouter::kGatedAtOnce + CommandRouter::kUngatedAtOnce + kOthers)
      << "the harness had " << idle_threads << " threads before the burst";
  EXPECT_EQ(harness.finish(), 0);
}

// A failed download manager lets the installation it was running go on by
// itself, and the end of the input then ends the harness while that
// installation still extracts and hashes its files. The harness must end as
// the application does, without its exit-time handlers and static
// destructors: OpenSSL's clean-up among them frees the locks the
// installation's next digest takes. The sanitizer writes a file to `reports`
// for a fault and, told to, for its statistics from an exit-time handler of
// its own, so in the sanitizer build a file there shows either the fault or
// the handlers run beside the installation.
TEST_F(HarnessTest, TheEndOfInputEndsTheHarnessBesideTheInstallationAFailedManagerLetGo) {
  const stdfs::path data = dir_.path() / "dados";
  const stdfs::path reports = dir_.path() / "relatorios";
  stdfs::create_directories(reports);
  const std::string game = busy_game();
  ASSERT_FALSE(game.empty());
  LiveHarness harness(data, catalog_address(), {}, false,
                      {{"ASAN_OPTIONS", "atexit=1:log_path=" + (reports / "sanitizer").string()}});
  ASSERT_TRUE(harness.started());
  const auto sync = harness.call("catalog_sync");
  ASSERT_TRUE(sync && sync->contains("value")) << (sync ? sync->dump() : "no answer");
  const json::Value queued = harness.enqueue(game);
  ASSERT_TRUE(queued.contains("id"));
  const std::string job = queued["id"].get<std::string>();
  ASSERT_TRUE(harness.wait_for_event([&](const json::Value& line) {
    return state_of(line, job, "installing");
  })) << ::testing::PrintToString(road_of(harness.events(), job));

  // The next job's start cannot be stored: the scheduling after the next
  // command fails, and with it the manager.
  const CatalogStore store = CatalogStore::existing(data / "library.sqlite");
  {
    auto connection = store.connect();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(
        connection->execute("CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON download_jobs WHEN "
                            "NEW.status='downloading' BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  ASSERT_TRUE(harness.enqueue(small_game(5)).contains("id"));
  ASSERT_TRUE(harness.wait_for_event([](const json::Value& line) {
    return line["event"] == "download-progress" && line["payload"]["type"] == "managerError";
  }));

  // The drain meets the manager's failure: its dialog, then status 1.
  EXPECT_EQ(harness.finish(), 1);
  ASSERT_EQ(harness.others().size(), 1u);
  EXPECT_EQ(harness.others()[0]["dialog"]["title"], "Falha ao encerrar o Launcher");
  // Thousands of files take far longer to install than the exit does: the
  // installation was cut off, and the next start settles what it left.
  const auto left = store.download_job(job);
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->status, DownloadStatus::installing);
  for (const auto& report : stdfs::directory_iterator(reports))
    ADD_FAILURE() << report.path().filename() << ":\n" << read_file(report.path()).substr(0, 2000);
}

// app_close in the input: the drain cannot stop an emulator that ignores
// SIGTERM, so it forces it, shows the dialog and asks for status 1, all
// before the input ends. The end of the input must not turn that into 0.
TEST_F(HarnessTest, AFailedDrainBeforeTheEndOfInputStillEndsWithStatusOne) {
  const stdfs::path data = dir_.path() / "dados";
  LiveHarness harness(data, catalog_address(),
                      {"--supervisor", testing::supervisor_host().string(), "--emulator",
                       testing::fake_emulator().string(), "--ignore-term", "--announce", "--wait"});
  ASSERT_TRUE(harness.started());
  ASSERT_TRUE(harness.launch_installed(small_game(3)));

  const auto closed = harness.call("app_close");
  ASSERT_TRUE(closed && closed->contains("value")) << (closed ? closed->dump() : "no answer");
  const auto dialog = harness.wait_for_dialog();
  ASSERT_TRUE(dialog) << "the drain's failure is shown";
  EXPECT_EQ((*dialog)["dialog"]["title"], "Falha ao encerrar o Launcher");
  EXPECT_EQ((*dialog)["dialog"]["message"], session_forced().message);
  EXPECT_EQ(harness.finish(), 1);
}

// Without --supervisor the harness starts itself as the supervisor, as the
// application starts its own executable: the session runs the stand-in
// emulator, stops on request and ends.
TEST_F(HarnessTest, ASessionRunsUnderTheHarnessItselfAsItsSupervisor) {
  const stdfs::path data = dir_.path() / "dados";
  const std::string marker = "marker-" + uuid::generate_v4().text();
  LiveHarness harness(
      data, catalog_address(),
      {"--emulator", testing::fake_emulator().string(), "--note", marker, "--announce", "--wait"});
  ASSERT_TRUE(harness.started());
  const auto launched = harness.launch_installed(small_game(4));
  ASSERT_TRUE(launched);
  const std::string session = (*launched)["id"].get<std::string>();

  json::Value stop = json::Value::object();
  stop["id"] = session;
  const auto stopped = harness.call("session_stop", stop);
  ASSERT_TRUE(stopped && stopped->contains("value")) << (stopped ? stopped->dump() : "no answer");
  ASSERT_TRUE(harness.wait_for_event([&](const json::Value& line) {
    return line["event"] == "session-changed" && line["payload"].value("type", "") == "ended" &&
           line["payload"]["session"]["id"] == session;
  })) << "the session's end comes back";
  EXPECT_EQ(harness.finish(), 0);
  // The harness carried the marker too; with it gone, nothing may.
  EXPECT_FALSE(testing::process_with_marker(marker)) << "the emulator is gone";
  expect_no_lock_held(data);
}

}  // namespace
}  // namespace launcher
