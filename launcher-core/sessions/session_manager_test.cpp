#include "sessions/session_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sessions/session_history.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/result_code.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/supervisor_client.hpp"
#include "testing/supervisor_host.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::error_code;
using testing::SessionBed;

// Fake emulator arguments: print a line the tests expect in stdout.log as "ready\n", then run
// until stopped.
const std::vector<std::string> kWaits{"--announce", "--wait"};

using fixtures::read_file;
using fixtures::read_file_if_present;

// A manager over the bed, stopped (every session ended) when the test ends.
class Managed {
 public:
  // Subscribes before any launch, since a receiver gets only events sent after subscribe; a
  // manager that fails to start leaves events_ empty.
  Managed(const SessionBed& bed, SessionManagerOptions options,
          const std::filesystem::path& supervisor = testing::supervisor_host())
      : manager_(bed.start(std::move(options), supervisor)) {
    EXPECT_TRUE(manager_) << manager_.error();
    if (manager_) events_.emplace(manager_->subscribe());
  }
  // Stops every session still live, so no supervisor or emulator outlives the bed; its result is
  // not checked here.
  ~Managed() {
    if (manager_) (void)manager_->shutdown();
  }

  const SessionManager& operator*() const { return *manager_; }
  const SessionManager* operator->() const { return &*manager_; }

  // The next event, waiting up to `wait`.
  std::optional<SessionEvent> next_event(std::chrono::milliseconds wait = 30s) {
    // A timeout or a lagged receiver both give nullopt, which ended_session then reports as a
    // failed expectation.
    auto item = events_->recv({}, rt::deadline_after(wait));
    if (!item || item->lagged()) return std::nullopt;
    return std::move(*item).value();
  }
  // True when no event waits.
  bool no_event_waiting() { return !events_->try_recv(); }

 private:
  Result<SessionManager> manager_;
  std::optional<rt::BroadcastReceiver<SessionEvent>> events_;
};

// ready_wait bounds how long a launch waits for the supervisor's first answer; the silent
// supervisor test shortens it to 300 ms.
SessionManagerOptions stand_in(const SessionBed& bed, std::vector<std::string> args) {
  SessionManagerOptions options;
  options.builder = testing::stand_in_builder(testing::fake_emulator(), std::move(args), bed.temp().path());
  options.timings.ready_wait = 5s;
  return options;
}

// Any event other than SessionEnded fails the test and yields a default Session, so later
// comparisons fail too instead of crashing.
Session ended_session(const std::optional<SessionEvent>& event) {
  EXPECT_TRUE(event.has_value());
  if (!event) return {};
  const auto* ended = std::get_if<SessionEnded>(&*event);
  EXPECT_NE(ended, nullptr);
  return ended ? ended->session : Session{};
}

// A supervisor standing in for the real one: it records its process id,
// then follows `body`.
std::filesystem::path fake_supervisor(const SessionBed& bed, std::string_view name, std::string_view body) {
  // The shell's own process id goes into the bed's starts file, which bed.starts() reads back.
  return bed.script(name, "echo $$ >> '" + (bed.temp() / "starts").string() + "'\n" + std::string(body));
}

// Reads the lease line, answers Ready, reads the launch request and answers Spawned with the
// script's own pid; whatever the script writes after that is read by the monitor as the final
// line.
constexpr std::string_view kReadyThenSpawned =
    "read -r lease\n"
    "printf '\"Ready\"\\n'\n"
    "read -r request\n"
    "printf '{\"Spawned\":{\"pid\":%d}}\\n' $$\n";

TEST(SessionManagerLaunch, StartsAGameThatRunsUntilStopped) {
  SessionBed bed;
  Managed manager(bed, stand_in(bed, kWaits));
  const auto launched = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->status, session_status::running);
  EXPECT_EQ(launched->purpose, session_purpose::game);
  EXPECT_EQ(launched->game_id, SessionBed::nes_game(0));
  EXPECT_EQ(launched->profile_id, "nes");
  EXPECT_FALSE(launched->ended_at);
  // The log folder lies under the emulators' root at logs/sessions/<session id>.
  EXPECT_EQ(launched->log_path, bed.emulators().root() / "logs/sessions" / launched->id);
  EXPECT_TRUE(uuid::parse(launched->id));

  EXPECT_EQ(bed.row(*launched), *launched);
  const auto active = manager->active_sessions();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], *launched);
  EXPECT_TRUE(testing::eventually(
      [&] { return read_file_if_present(*launched->log_path / "stdout.log") == "ready\n"; }));

  // stop_session returns only after the end is stored and broadcast, so the event is already
  // waiting.
  EXPECT_TRUE(manager->stop_session(launched->id));
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.id, launched->id);
  EXPECT_EQ(ended.status, session_status::stopped);
  EXPECT_TRUE(ended.ended_at);
  EXPECT_EQ(bed.row(*launched), ended);
  // A stopped session yields exactly one event.
  EXPECT_TRUE(manager.no_event_waiting());
  EXPECT_TRUE(manager->active_sessions().empty());
}

TEST(SessionManagerLaunch, ReportsTheEndOfASessionThatEndsByItself) {
  SessionBed bed;
  Managed manager(bed, stand_in(bed, {"--exit", "3"}));
  const auto launched = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(launched) << launched.error();
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.status, session_status::exited);
  EXPECT_EQ(ended.exit_code, 3);
  EXPECT_EQ(bed.row(*launched), ended);
  EXPECT_TRUE(manager->active_sessions().empty());
  // The monitor removed the entry when the session ended, so a later stop finds nothing to stop.
  EXPECT_EQ(error_code(manager->stop_session(launched->id)), "SESSION_NOT_RUNNING");
}

TEST(SessionManagerLaunch, ARunningGameStartsNoSecondSupervisor) {
  SessionBed bed;
  // counted records every supervisor start, so the refused second launch is shown to start none.
  Managed manager(bed, stand_in(bed, kWaits), bed.counted(testing::supervisor_host()));
  ASSERT_TRUE(manager->launch_game(SessionBed::nes_game(0)));
  EXPECT_EQ(error_code(manager->launch_game(SessionBed::nes_game(0))), "GAME_RUNNING");
  EXPECT_EQ(bed.starts().size(), 1u);
  EXPECT_EQ(manager->active_sessions().size(), 1u);
}

TEST(SessionManagerLaunch, TwoLaunchesAtOnceRunInTurn) {
  SessionBed bed;
  Managed manager(bed, stand_in(bed, kWaits), bed.counted(testing::supervisor_host()));
  Result<Session> results[2] = {fail(worker_error()), fail(worker_error())};
  {
    // Both jthreads join at the end of this block, so both launches have returned before the
    // checks.
    std::jthread first([&] { results[0] = manager->launch_game(SessionBed::nes_game(0)); });
    std::jthread second([&] { results[1] = manager->launch_game(SessionBed::nes_game(0)); });
  }
  // Whichever came second saw the first in the table.
  EXPECT_EQ(results[0].has_value() + results[1].has_value(), 1);
  EXPECT_EQ(error_code(results[0]) + error_code(results[1]), "GAME_RUNNING");
  EXPECT_EQ(bed.starts().size(), 1u);
}

TEST(SessionManagerLaunch, AGameNotInstalledIsRefusedByTheSupervisor) {
  SessionBed bed;
  Managed manager(bed, stand_in(bed, kWaits));
  // An uninstalled game is refused by the supervisor and an unknown id is refused as not found;
  // neither leaves a row.
  EXPECT_EQ(error_code(manager->launch_game(SessionBed::absent_game())), "GAME_NOT_INSTALLED");
  EXPECT_EQ(error_code(manager->launch_game(testing::game_id(999))), "GAME_NOT_FOUND");
  const auto rows = history(bed.store(), SessionBed::absent_game());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(SessionManagerLaunch, ASilentSupervisorIsWaitedForAndLeavesNoRow) {
  SessionBed bed;
  auto options = stand_in(bed, kWaits);
  options.timings.ready_wait = 300ms;
  // Reads the lease, then swallows its input and never answers, so the 300 ms ready_wait runs out.
  Managed manager(bed, options, fake_supervisor(bed, "silent", "read -r lease\nexec cat >/dev/null\n"));
  EXPECT_EQ(error_code(manager->launch_game(SessionBed::nes_game(0))), "SESSION_SUPERVISOR");
  ASSERT_EQ(bed.starts().size(), 1u);
  // Reaped before the launch returned: not even a zombie is left.
  EXPECT_FALSE(testing::process_exists(bed.starts()[0]));
  const auto rows = history(bed.store(), SessionBed::nes_game(0));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(SessionManagerLaunch, ABuildErrorCancelsTheSupervisorAndLeavesNoRow) {
  SessionBed bed;
  SessionManagerOptions options;
  options.builder = [](const EmulatorManager&, const std::optional<std::string>&, const std::string&,
                       const std::string&) -> Result<LaunchCommand> {
    // A builder that fails: its error is returned as is, and the supervisor already started is
    // ended.
    return fail(LauncherError::make("EMULATOR_MISSING", "Prepare este emulador antes de jogar."));
  };
  Managed manager(bed, options, bed.counted(testing::supervisor_host()));
  EXPECT_EQ(error_code(manager->launch_game(SessionBed::nes_game(0))), "EMULATOR_MISSING");
  ASSERT_EQ(bed.starts().size(), 1u);
  EXPECT_FALSE(testing::process_exists(bed.starts()[0]));
  const auto rows = history(bed.store(), SessionBed::nes_game(0));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // A build that throws is the worker's failure, handled the same way.
  SessionBed other;
  SessionManagerOptions throwing;
  throwing.builder = [](const EmulatorManager&, const std::optional<std::string>&, const std::string&,
                        const std::string&) -> Result<LaunchCommand> { throw std::runtime_error("build"); };
  Managed second(other, throwing);
  EXPECT_EQ(error_code(second->launch_game(SessionBed::nes_game(0))), "SESSION_WORKER");
  EXPECT_TRUE(second->active_sessions().empty());
}

TEST(SessionManagerLaunch, AnErrorToTheRequestEndsTheRowAsFailed) {
  SessionBed bed;
  SessionManagerOptions options;
  // A program path that does not exist, so the request fails after the row was written.
  options.builder = testing::stand_in_builder(bed.temp() / "no-such-emulator", {}, bed.temp().path());
  Managed manager(bed, options);
  // Taken before the launch, so the failed row's end cannot be earlier than this.
  const auto before = session_time(time::Instant::now());
  EXPECT_EQ(error_code(manager->launch_game(SessionBed::nes_game(0))), "FILESYSTEM_ERROR");
  const auto rows = history(bed.store(), SessionBed::nes_game(0));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Session& row = rows->front();
  EXPECT_EQ(row.status, session_status::failed);
  EXPECT_EQ(error_code(row.error), "FILESYSTEM_ERROR");
  ASSERT_TRUE(row.ended_at);
  EXPECT_GE(*row.ended_at, before);
  EXPECT_TRUE(manager->active_sessions().empty());
  // A launch that fails sends no event.
  EXPECT_TRUE(manager.no_event_waiting());
}

TEST(SessionManagerLaunch, ASupervisorThatDiesWithoutAFinalLineFailsItsOwnRow) {
  SessionBed bed;
  Managed manager(
      bed, stand_in(bed, kWaits),
      fake_supervisor(bed, "dies", std::string(kReadyThenSpawned) + "head -c 1 >/dev/null\nexit 0\n"));
  const auto launched = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(launched) << launched.error();
  // An end written before (as a supervisor records its own) is overwritten.
  Session earlier = *launched;
  earlier.status = std::string(session_status::exited);
  earlier.exit_code = 0;
  earlier.ended_at = session_time(time::Instant::now());
  ASSERT_TRUE(persist_end(bed.store(), earlier));

  // The stop reports the same error the session ended with.
  EXPECT_EQ(error_code(manager->stop_session(launched->id)), "SESSION_SUPERVISOR");
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.status, session_status::failed);
  EXPECT_EQ(error_code(ended.error), "SESSION_SUPERVISOR");
  EXPECT_EQ(bed.row(*launched), ended);
  EXPECT_FALSE(testing::process_exists(bed.starts()[0]));
}

TEST(SessionManagerLaunch, ReadyAsTheFinalLineIsAWorkerFailure) {
  SessionBed bed;
  Managed manager(
      bed, stand_in(bed, kWaits),
      fake_supervisor(bed, "ready",
                      std::string(kReadyThenSpawned) + "printf '\"Ready\"\\n'\nexec cat >/dev/null\n"));
  const auto launched = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(launched) << launched.error();
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.status, session_status::failed);
  EXPECT_EQ(error_code(ended.error), "SESSION_WORKER");
  EXPECT_TRUE(ended.ended_at);
  EXPECT_EQ(bed.row(*launched), ended);
}

TEST(SessionManagerLaunch, OnlyA3dsGameGetsAzaharsSettings) {
  SessionBed bed;
  const auto game_folder = bed.temp() / "azahar-game";
  const auto config_folder = bed.temp() / "azahar-config";
  std::filesystem::create_directories(game_folder);
  std::filesystem::create_directories(config_folder);

  SessionManagerOptions options;
  std::atomic<int> builds{0};
  // Records whether a game was passed: a game session runs in game_folder, a configuration session
  // in config_folder.
  options.builder = [&](const EmulatorManager&, const std::optional<std::string>& game,
                        const std::string& profile, const std::string&) -> Result<LaunchCommand> {
    ++builds;
    LaunchCommand command;
    command.profile_id = profile;
    command.program = testing::fake_emulator();
    command.args = {OsString("--wait")};
    command.working_directory = game ? game_folder : config_folder;
    return command;
  };
  Managed manager(bed, options);
  const auto configuration = manager->launch_session(std::nullopt, "3ds");
  ASSERT_TRUE(configuration) << configuration.error();
  EXPECT_EQ(configuration->purpose, session_purpose::configuration);
  EXPECT_FALSE(configuration->game_id);
  EXPECT_TRUE(manager->stop_session(configuration->id));
  // A configuration session of the 3ds profile gets no qt-config.ini in its working directory.
  EXPECT_FALSE(std::filesystem::exists(config_folder / "config/qt-config.ini"));

  const auto game = manager->launch_game(SessionBed::ds3_game());
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->profile_id, "3ds");
  // The game session does, in the game's working directory.
  EXPECT_TRUE(std::filesystem::exists(game_folder / "config/qt-config.ini"));
  EXPECT_EQ(builds.load(), 2);
}

// A desktop whose applications never finish launching, counting lookups.
class NeverLaunched final : public RunningApplications {
 public:
  class Application final : public RunningApplication {
   public:
    bool finished_launching() override { return false; }
    bool activate() override { return true; }
    bool terminate() override { return false; }
  };
  std::unique_ptr<RunningApplication> find(pid_t) override {
    ++lookups;
    return std::make_unique<Application>();
  }
  bool can_activate() const override { return true; }
  std::atomic<int> lookups{0};
};

TEST(SessionManagerLaunch, BringsOnlyApplicationBundlesForward) {
  struct Case {
    std::string_view folder;
    bool looked_up;
  };
  // Only the first folder is inside an application bundle; the others differ by letter case, by an
  // empty name before .app, and by not being a bundle at all.
  for (const auto& c : {Case{"Emu.app/Contents/MacOS", true}, Case{"X.APP", false}, Case{".app", false},
                        Case{"plain", false}}) {
    SCOPED_TRACE(c.folder);
    SessionBed bed;
    const auto folder = bed.temp() / c.folder;
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(testing::fake_emulator(), folder / "emulator");
    NeverLaunched desktop;
    SessionManagerOptions options;
    options.builder = testing::stand_in_builder(folder / "emulator", kWaits, bed.temp().path());
    options.applications = &desktop;
    // A 300 ms window with 20 ms pauses allows several lookups before the focus step gives up.
    options.timings.focus_window = 300ms;
    options.timings.focus_pause = 20ms;
    Managed manager(bed, options);
    const auto launched = manager->launch_game(SessionBed::nes_game(0));
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(manager->active_sessions().size(), 1u);
    if (c.looked_up) {
      // More than one lookup shows the step retried within its window before reporting
      // SESSION_FOCUS as an event.
      EXPECT_GT(desktop.lookups.load(), 1);
      auto event = manager.next_event(1s);
      ASSERT_TRUE(event);
      const auto* error = std::get_if<SessionErrorEvent>(&*event);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->error.code, "SESSION_FOCUS");
    } else {
      EXPECT_EQ(desktop.lookups.load(), 0);
    }
    // The focus failure is one event, and the session stays live until stopped.
    EXPECT_TRUE(manager.no_event_waiting());
    EXPECT_TRUE(manager->stop_session(launched->id));
  }
}

TEST(SessionManagerStop, RefusesUnknownAndRepeatedStops) {
  SessionBed bed;
  const auto signals = bed.temp() / "signals";
  Managed manager(
      bed, stand_in(bed, {"--record-signals", signals.string(), "--ignore-term", "--announce", "--wait"}));
  // A fresh random id is not in the table.
  EXPECT_EQ(error_code(manager->stop_session(uuid::generate_v4().text())), "SESSION_NOT_RUNNING");

  const auto launched = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(testing::eventually(
      [&] { return read_file_if_present(*launched->log_path / "stdout.log") == "ready\n"; }));
  Result<void> first;
  // The first stop runs on its own thread and blocks until the session has ended.
  std::jthread stopping([&] { first = manager->stop_session(launched->id); });
  // The TERM shows the first request took the session's stop channel.
  ASSERT_TRUE(testing::eventually([&] { return !read_file_if_present(signals).empty(); }));
  // The first request took the entry's stop sender, so a second one finds it gone and is refused.
  EXPECT_EQ(error_code(manager->stop_session(launched->id)), "SESSION_STOPPING");
  stopping.join();
  // The kill shows up as SESSION_FORCED for the stop, a stopped_forcefully row and SIGKILL as the
  // exit signal.
  EXPECT_EQ(error_code(first), "SESSION_FORCED");
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.status, session_status::stopped_forcefully);
  EXPECT_EQ(ended.exit_signal, SIGKILL);
  EXPECT_EQ(bed.row(*launched), ended);
  EXPECT_EQ(error_code(manager->stop_session(launched->id)), "SESSION_NOT_RUNNING");
}

TEST(SessionManagerStop, AStopThatMeetsAClosedSupervisorTakesItsFinalLineIfOneComes) {
  // The supervisor closes its input before Spawned, so the stop byte can
  // never be written, and writes its last bytes only once a stop has been
  // asked for: as when a supervisor finishes just before the stop arrives.
  // As in the application, the failed write is an EPIPE, not the end of the
  // process.
  fs::ignore_sigpipe();
  struct Case {
    std::string_view name;
    std::string_view last_bytes;
    std::string_view status;
    std::string_view error;
  };
  // A whole Finished line gives its status and no error; an Error line gives a failed row with its
  // code; a line cut before its newline, or no output at all, leaves no whole line, so the failed
  // stop write stands, reported as FILESYSTEM_ERROR.
  for (const auto& c : std::initializer_list<Case>{
           {"finished",
            R"({"Finished":{"session":{"id":"x","purpose":"game","profileId":"nes",)"
            R"("startedAt":"x","endedAt":"2024-05-02T00:00:09+00:00","exitCode":0,)"
            R"("status":"stopped"}}})"
            "\n",
            session_status::stopped, ""},
           {"error",
            R"({"Error":{"error":{"code":"SESSION_LOG_OPEN","message":"A sessão terminou, mas os canais )"
            R"(de log permaneceram abertos. A captura foi encerrada após 1 segundo."}}})"
            "\n",
            session_status::failed, "SESSION_LOG_OPEN"},
           {"cut line", R"({"Finished":{"session":)", session_status::failed, "FILESYSTEM_ERROR"},
           {"nothing", "", session_status::failed, "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(c.name);
    SessionBed bed;
    const auto release = bed.temp() / "release";
    // A FIFO: the script's read blocks on opening it until a writer opens it too.
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    const auto last = bed.temp() / "last";
    std::ofstream(last, std::ios::binary) << c.last_bytes;
    Managed manager(bed, stand_in(bed, kWaits),
                    fake_supervisor(bed, "closed",
                                    "read -r lease\n"
                                    "printf '\"Ready\"\\n'\n"
                                    "read -r request\n"
                                    "exec 0<&-\n"
                                    "printf '{\"Spawned\":{\"pid\":%d}}\\n' $$\n"
                                    "read -r go < '" +
                                        release.string() + "'\ncat '" + last.string() + "'\n"));
    const auto launched = manager->launch_game(SessionBed::nes_game(0));
    ASSERT_TRUE(launched) << launched.error();

    // Two stops at once: one is refused as already under way, which proves
    // the other has been asked for; only then may the supervisor go on.
    Result<void> stops[2];
    {
      auto stop = [&](Result<void>& result) {
        result = manager->stop_session(launched->id);
        // Only the refused stop releases the script, and it can be refused only after the other
        // has taken the stop channel.
        if (error_code(result) == "SESSION_STOPPING") std::ofstream(release).put('\n');
      };
      std::jthread first(stop, std::ref(stops[0]));
      std::jthread second(stop, std::ref(stops[1]));
    }
    const bool first_refused = error_code(stops[0]) == "SESSION_STOPPING";
    // Exactly one of the two stops is refused.
    EXPECT_NE(first_refused, error_code(stops[1]) == "SESSION_STOPPING");
    // The accepted stop returns the error the session ended with, as each case lists it.
    EXPECT_EQ(error_code(stops[first_refused ? 1 : 0]), c.error);

    const Session ended = ended_session(manager.next_event());
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(error_code(ended.error), c.error);
    if (c.name == "finished") {
      EXPECT_EQ(ended.exit_code, 0);
      // The Finished line's end time and exit code are kept, while its id "x" is not: the row
      // still matches the launched session.
      EXPECT_EQ(ended.ended_at.value_or(""), "2024-05-02T00:00:09+00:00");
    }
    EXPECT_EQ(bed.row(*launched), ended);
    EXPECT_FALSE(testing::process_exists(bed.starts()[0]));
  }
}

TEST(SessionManagerStart, OneManagerPerDataDirectory) {
  SessionBed bed;
  Managed first(bed, stand_in(bed, kWaits));
  // The first manager still holds locks/sessions.lock for this data directory.
  EXPECT_EQ(error_code(bed.start(stand_in(bed, kWaits), testing::supervisor_host())),
            "SESSION_MANAGER_RUNNING");
}

TEST(SessionManagerStart, MarksOpenRowsInterruptedWithOneTime) {
  SessionBed bed;
  std::vector<Session> open;
  // Two rows left running, as a run that ended without closing them would leave them.
  for (int n = 0; n < 2; ++n) {
    Session session;
    session.id = uuid::generate_v4().text();
    session.game_id = SessionBed::nes_game(n);
    session.purpose = std::string(session_purpose::game);
    session.profile_id = "nes";
    session.started_at = "2024-05-02T00:00:0" + std::to_string(n) + "+00:00";
    session.status = std::string(session_status::running);
    ASSERT_TRUE(insert_session(bed.store(), session));
    open.push_back(session);
  }
  Managed manager(bed, stand_in(bed, kWaits));
  const auto first = bed.row(open[0]);
  const auto second = bed.row(open[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, session_status::interrupted);
  EXPECT_EQ(second->status, session_status::interrupted);
  ASSERT_TRUE(first->ended_at);
  // Both rows get the same end time.
  EXPECT_EQ(first->ended_at, second->ended_at);
}

TEST(SessionManagerShutdown, StopsEverySessionAndIgnoresOnesThatEnded) {
  SessionBed bed;
  {
    Managed manager(bed, stand_in(bed, kWaits));
    // With no session live, shutdown has nothing to stop and succeeds.
    EXPECT_TRUE(manager->shutdown());
  }

  SessionBed two;
  Managed manager(two, stand_in(two, kWaits));
  ASSERT_TRUE(manager->launch_game(SessionBed::nes_game(0)));
  // One game session and one configuration session, both stopped by shutdown, each with its own
  // event.
  ASSERT_TRUE(manager->launch_session(std::nullopt, "nes"));
  EXPECT_TRUE(manager->shutdown());
  EXPECT_TRUE(manager->active_sessions().empty());
  EXPECT_EQ(ended_session(manager.next_event()).status, session_status::stopped);
  EXPECT_EQ(ended_session(manager.next_event()).status, session_status::stopped);
}

TEST(SessionManagerShutdown, ASessionThatEndsMeanwhileIsNoFailure) {
  // Two sessions whose supervisors learn their parts once both run: the one
  // that sorts first in the table (and so is stopped first), asked to stop,
  // waits until the other has ended by itself; the other ends, as its
  // emulator would, once that stop has begun.
  SessionBed bed;
  // Marker files the scripts poll for: the slow session's id, the start of its stop, and the quick
  // session's announced end.
  const auto first = bed.temp() / "first";
  const auto stopping = bed.temp() / "stopping";
  const auto quick_ended = bed.temp() / "quick-ended";
  const auto wait_for = [](const std::filesystem::path& file) {
    return "while [ ! -e '" + file.string() + "' ]; do sleep 0.01; done\n";
  };
  const auto finished = [](std::string_view status) {
    return "printf '{\"Finished\":{\"session\":{\"id\":\"x\",\"purpose\":\"game\",\"profileId\":\"nes\","
           "\"startedAt\":\"x\",\"status\":\"" +
           std::string(status) + "\"}}}\\n'\n";
  };
  const auto supervisor = bed.script(
      "parts", std::string(kReadyThenSpawned) + wait_for(first) + "case \"$request\" in\n*\"$(cat '" +
                   first.string() + "')\"*)\n  head -c 1 >/dev/null\n  : > '" + stopping.string() + "'\n  " +
                   wait_for(quick_ended) + "  " + finished(session_status::stopped) + "  ;;\n*)\n  " +
                   wait_for(stopping) + "  " + finished(session_status::exited) + "  ;;\nesac\n");
  Managed manager(bed, stand_in(bed, kWaits), supervisor);
  const auto one = manager->launch_game(SessionBed::nes_game(0));
  ASSERT_TRUE(one) << one.error();
  const auto two = manager->launch_game(SessionBed::nes_game(1));
  ASSERT_TRUE(two) << two.error();
  // The smaller id is the session shutdown stops first, as the comment above describes.
  const Session& slow = one->id < two->id ? *one : *two;
  const Session& quick = one->id < two->id ? *two : *one;
  // Writing the slow session's id lets both scripts learn their parts.
  std::ofstream(first) << slow.id << '\n';
  // Waits for the quick session's end event and only then lets the slow one finish, so the quick
  // one has ended before shutdown stops it.
  std::jthread announcer([&] {
    const Session ended = ended_session(manager.next_event());
    EXPECT_EQ(ended.id, quick.id);
    EXPECT_EQ(ended.status, session_status::exited);
    std::ofstream(quick_ended).put('\n');
  });
  // Stopping the quick session finds it already gone; shutdown skips that SESSION_NOT_RUNNING and
  // still succeeds.
  EXPECT_TRUE(manager->shutdown());
  announcer.join();
  EXPECT_TRUE(manager->active_sessions().empty());
  const Session ended = ended_session(manager.next_event());
  EXPECT_EQ(ended.id, slow.id);
  EXPECT_EQ(ended.status, session_status::stopped);
}

}  // namespace
}  // namespace launcher
