/*
 * Tests the supervisor as a separate process, holding the protocol conversation itself over the
 * child's standard input and output. Each case builds a fresh bed: a temporary data root whose
 * database has five catalogue games, four of them installed. It then sends the lease and the
 * launch request as JSON lines, optionally a stop byte or a closed input, and reads back the
 * events. Afterwards it checks the exit code, the session row the supervisor wrote, the log files
 * and whether the game and emulator data locks are free again. Reliability cases kill the
 * launcher's side or the supervisor itself while the fake emulator runs.
 */
#include "sessions/session_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulators/emulator_data.hpp"
#include "install/game_lock.hpp"
#include "records/installation.hpp"
#include "sessions/session_history.hpp"
#include "sessions/session_protocol.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/install_fixtures.hpp"
#include "testing/result_code.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/supervisor_client.hpp"
#include "testing/supervisor_host.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using testing::error_code;
using testing::SupervisorClient;

// The games of the bed: installed for nds (its emulator has a data folder and
// the lock that goes with it), nes (RetroArch: no data lock) and wii; a 3ds
// game whose installed manifest says nds; an nds game never installed.
const std::string kNdsGame = testing::game_id(201);
// Each catalogue game gets a distinct identifier from its own number.
const std::string kNesGame = testing::game_id(202);
const std::string kWiiGame = testing::game_id(203);
const std::string kMislabelledGame = testing::game_id(204);
const std::string kAbsentGame = testing::game_id(205);

using fixtures::read_file;
using fixtures::read_file_if_present;

// What a test reads back from the supervisor's standard output.
struct Output {
  // The kinds of every event read, in order; last keeps the final event and pid the one from
  // Spawned.
  std::vector<std::string> kinds;
  std::optional<SupervisorEvent> last;
  std::uint32_t pid = 0;
};

std::string kind_of(const SupervisorEvent& event) {
  // The names are indexed by the event variant's alternative index, so their order must follow
  // SupervisorEvent's alternatives; Error is the name shown for SupervisorFailed.
  static constexpr const char* kNames[] = {"Ready", "Spawned", "Finished", "Error"};
  return kNames[event.index()];
}

class SupervisorBed {
 public:
  SupervisorBed() : data_(temp_ / "data"), bed_(data_) {
    // Five catalogue games are applied as one snapshot. The mislabelled game is catalogued as 3ds
    // but installed below with an nds manifest, and the absent game is never installed.
    const auto applied = bed_.store().apply_snapshot(
        testing::make_snapshot(
            {testing::make_game(kNdsGame, "Duplo", "nds"), testing::make_game(kNesGame, "Oito Bits", "nes"),
             testing::make_game(kWiiGame, "Sensor", "wii"),
             testing::make_game(kMislabelledGame, "Trocado", "3ds"),
             testing::make_game(kAbsentGame, "Ausente", "nds")},
            testing::all_consoles(), 'c'),
        "2024-05-02T00:00:00+00:00");
    EXPECT_TRUE(applied) << applied.error();
    install(kNdsGame, "nds");
    install(kNesGame, "nes");
    install(kWiiGame, "wii");
    install(kMislabelledGame, "nds");
  }

  const std::filesystem::path& data() const { return data_; }
  // The database file the lease names; requests that name any other path must be refused.
  std::filesystem::path database() const { return data_ / "library.sqlite"; }
  const CatalogStore& store() const { return bed_.store(); }
  const testing::TempDir& temp() const { return temp_; }

  // The option and the data root; with the program name these give the three arguments the
  // supervisor requires.
  std::vector<std::string> arguments() const { return {std::string(kSupervisorOption), data_.string()}; }

  SupervisorLeaseRequest lease(std::optional<std::string> game, std::string profile) const {
    return SupervisorLeaseRequest{database(), std::move(game), std::move(profile)};
  }

  // A launch request matching `lease`; a game session's row is in the
  // database, as the launcher writes it before asking.
  SupervisorRequest request(const SupervisorLeaseRequest& lease,
                            std::vector<std::string> emulator_args) const {
    Session session;
    // A fresh v4 identifier, so each session's log folder starts out absent.
    session.id = uuid::generate_v4().text();
    session.game_id = lease.game_id;
    // A lease without a game gives a configuration session; the request's purpose must agree with
    // the lease or the supervisor refuses it.
    session.purpose = lease.game_id ? session_purpose::game : session_purpose::configuration;
    session.profile_id = lease.profile_id;
    session.started_at = session_time(time::Instant::now());
    session.status = session_status::running;
    session.log_path = data_ / "logs/sessions" / session.id;
    LaunchCommand command;
    command.profile_id = lease.profile_id;
    command.program = testing::fake_emulator();
    command.args = std::move(emulator_args);
    command.working_directory = temp_.path();
    return SupervisorRequest{std::move(command), std::move(session), lease.database};
  }

  void insert(const Session& session) const {
    const auto inserted = insert_session(store(), session);
    EXPECT_TRUE(inserted) << inserted.error();
  }

  std::optional<Session> row(const Session& session) const {
    // Rows are found through a game's history, so a configuration session never has one to read
    // back.
    if (!session.game_id) return std::nullopt;
    auto sessions = history(store(), *session.game_id);
    EXPECT_TRUE(sessions) << sessions.error();
    if (!sessions) return std::nullopt;
    for (auto& stored : *sessions)
      if (stored.id == session.id) return stored;
    return std::nullopt;
  }

  std::filesystem::path log(const Session& session, std::string_view name) const {
    return data_ / "logs/sessions" / session.id / name;
  }

  // Blocks until the fake emulator has said its handlers are in place.
  bool announced(const Session& session) const {
    // The line reaches stdout.log only through the supervisor's capture, so seeing it also shows
    // that the capture is running.
    return testing::eventually([&] { return read_file_if_present(log(session, "stdout.log")) == "ready\n"; });
  }

  Result<FileLock> game_lock_of(const std::string& game) const { return game_lock(data_, game); }
  Result<FileLock> data_lock_of(EmulatorKind kind) const {
    // Uses the build's own host target, as the supervisor does by default, so both compute the
    // same lock.
    return lock_emulator_data(data_, kind, build_host_target());
  }

 private:
  void install(const std::string& game, const std::string& slug) {
    // Each installation is recorded with a manifest carrying the given slug, which take_lease
    // compares with the lease's profile.
    bed_.record(Installation{game,
                             "rev",
                             testing::make_manifest(game, slug),
                             "installations/" + game + "/job",
                             {},
                             "2024-05-02T00:00:00+00:00"});
  }

  testing::TempDir temp_{"supervisor"};
  std::filesystem::path data_;
  testing::InstallBed bed_;
};

template <class Message>
std::string message_line(const Message& message) {
  // One protocol message per line: the newline ends the line the supervisor's reader waits for. An
  // encoding failure gives an empty string after the test has been marked failed.
  auto text = json::write(supervisor::message_to_json(message));
  EXPECT_TRUE(text) << text.error();
  return text ? *text + "\n" : std::string();
}

// Reads lines until the end of the output, decoding each as an event.
Output read_output(SupervisorClient& client) {
  Output output;
  // Runs until the supervisor closes its output, normally at exit; an undecodable line stops the
  // reading after marking the test failed.
  while (auto text = client.read_line()) {
    auto value = json::parse_strict(*text);
    EXPECT_TRUE(value) << *text;
    if (!value) break;
    auto event = supervisor::message_from_json<SupervisorEvent>(*value);
    EXPECT_TRUE(event) << *text;
    if (!event) break;
    output.kinds.push_back(kind_of(*event));
    if (auto* spawned = std::get_if<SupervisorSpawned>(&*event)) output.pid = spawned->pid;
    output.last = std::move(*event);
  }
  return output;
}

// Reads up to and including the one event expected next.
std::optional<SupervisorEvent> read_event(SupervisorClient& client) {
  // Returns nothing at end of output or on an undecodable line; callers map that to
  // SupervisorFailed, so the expected kind does not match.
  auto text = client.read_line();
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value) return std::nullopt;
  auto event = supervisor::message_from_json<SupervisorEvent>(*value);
  if (!event) return std::nullopt;
  return *event;
}

std::string failure_code(const Output& output) {
  // Empty when no event arrived or the last one was not an Error.
  if (!output.last) return {};
  if (auto* failed = std::get_if<SupervisorFailed>(&*output.last)) return failed->error.code;
  return {};
}

TEST(SessionSupervisor, RunsTheEmulatorFromLeaseToRecordedEnd) {
  // After Spawned the test does nothing more, sends S or another byte, closes the input, or sends
  // S in the same write as the request so that the supervisor's reader already buffers it.
  enum class Then { nothing, stop, stop_in_request, other_byte, close_input };
  struct Case {
    std::string_view name;
    std::string profile;
    std::vector<std::string> emulator;
    Then then;
    std::map<std::string, std::string> environment;
    bool finished;
    std::string_view status;
    std::optional<int> exit_code;
    std::optional<int> exit_signal;
    std::string_view error;
  };
  const std::map<std::string, std::string> none;
  // Passed into the supervisor's environment so that its application lookup refuses the second
  // exit request, making the stop fail.
  const std::map<std::string, std::string> refusing{{"LAUNCHER_TEST_APPLICATIONS", "refuse-second-exit"}};
  const std::vector<std::string> waits{"--announce", "--wait"};
  for (const auto& c : std::initializer_list<Case>{
           {"exits 0", "nds", {"--exit", "0"}, Then::nothing, none, true, "exited", 0, {}, ""},
           {"exits 3", "nes", {"--exit", "3"}, Then::nothing, none, true, "exited", 3, {}, ""},
           {"quits on TERM",
            "nds",
            {"--quit-after-term", "0", "--announce", "--wait"},
            Then::stop,
            none,
            true,
            "stopped",
            0,
            {},
            ""},
           {"ignores TERM",
            "nes",
            {"--ignore-term", "--announce", "--wait"},
            Then::stop,
            none,
            true,
            "stoppedForcefully",
            {},
            SIGKILL,
            "SESSION_FORCED"},
           {"other byte",
            "nds",
            waits,
            Then::other_byte,
            none,
            false,
            "stopped",
            {},
            SIGTERM,
            "SESSION_OWNER_LOST"},
           {"input closed",
            "nes",
            waits,
            Then::close_input,
            none,
            false,
            "stopped",
            {},
            SIGTERM,
            "SESSION_OWNER_LOST"},
           {"stop in the request's write",
            "nds",
            {"--wait"},
            Then::stop_in_request,
            none,
            true,
            "stopped",
            {},
            SIGTERM,
            ""},
           {"unrequested signal",
            "nes",
            {"--kill-self", "9"},
            Then::nothing,
            none,
            true,
            "failed",
            {},
            SIGKILL,
            "SESSION_EXIT_SIGNAL"},
           {"grandchild holds stderr",
            "nds",
            {"--grandchild-holds-stderr", "5000", "--exit", "0"},
            Then::nothing,
            none,
            true,
            "exited",
            0,
            {},
            "SESSION_LOG_OPEN"},
           {"second Wii request refused",
            "wii",
            waits,
            Then::stop,
            refusing,
            true,
            "failed",
            {},
            {},
            "FILESYSTEM_ERROR"},
       }) {
    // Each case gets its own bed, so no row, log or lock leaks between cases.
    SCOPED_TRACE(c.name);
    SupervisorBed bed;
    // nds and nes cases use their installed games; every other profile, here only wii, uses the
    // Wii game.
    const std::string game = c.profile == "nds" ? kNdsGame : c.profile == "nes" ? kNesGame : kWiiGame;
    const auto lease = bed.lease(game, c.profile);
    const auto request = bed.request(lease, c.emulator);
    bed.insert(request.session);

    SupervisorClient client(testing::supervisor_host(), bed.arguments(), c.environment);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.write(message_line(lease)));
    // Ready must come before the request is sent, because the supervisor reads the request only
    // after taking the lease.
    ASSERT_EQ(kind_of(read_event(client).value_or(SupervisorFailed{})), "Ready");
    // Appended to the request line, the stop byte arrives in the same read as the request, so only
    // the reader's buffer holds it when the wait begins.
    const std::string stop = c.then == Then::stop_in_request ? "S" : "";
    ASSERT_TRUE(client.write(message_line(request) + stop));
    const auto spawned = read_event(client);
    ASSERT_TRUE(spawned && std::holds_alternative<SupervisorSpawned>(*spawned));

    if (c.then == Then::stop || c.then == Then::other_byte || c.then == Then::close_input) {
      // The emulator must have announced its handlers before a stop, or a TERM sent too early
      // could kill it by default and change the recorded status.
      ASSERT_TRUE(bed.announced(request.session));
      // Held while the emulator runs: the game, and the data folder of a
      // standalone emulator.
      EXPECT_EQ(error_code(bed.game_lock_of(game)), "INSTALLATION_BUSY");
      if (c.profile == "nds") {
        EXPECT_EQ(error_code(bed.data_lock_of(EmulatorKind::melon_ds)), "EMULATOR_RUNNING");
      }
    }
    if (c.then == Then::stop || c.then == Then::other_byte) {
      // S is the stop request; X is any other byte, which the supervisor treats as a lost owner.
      ASSERT_TRUE(client.write(c.then == Then::stop ? "S" : "X"));
    }
    if (c.then == Then::close_input) client.close_input();

    const Output rest = read_output(client);
    // Every case exits 0, including a lost owner and a failed stop, because those outcomes are
    // recorded in the row rather than reported as failures.
    EXPECT_EQ(client.wait(), 0);
    // Finished is written only when the owner was not lost; when it was, the supervisor ends
    // without another event.
    EXPECT_EQ(rest.kinds, c.finished ? std::vector<std::string>{"Finished"} : std::vector<std::string>{});

    const auto row = bed.row(request.session);
    ASSERT_TRUE(row);
    // For example, ignores TERM gives stoppedForcefully with SIGKILL and SESSION_FORCED, while
    // grandchild holds stderr exits 0 yet carries SESSION_LOG_OPEN from the capture.
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->exit_code, c.exit_code);
    EXPECT_EQ(row->exit_signal, c.exit_signal);
    EXPECT_EQ(error_code(row->error), c.error);
    EXPECT_TRUE(row->ended_at);
    if (c.finished && rest.last) {
      auto* finished = std::get_if<SupervisorFinished>(&*rest.last);
      ASSERT_TRUE(finished);
      // The session sent back in Finished must equal the row persisted in the database.
      EXPECT_EQ(finished->session, *row);
    }
    // Released with the exit.
    EXPECT_TRUE(bed.game_lock_of(game));
    // Checked for every profile: the nes and wii emulators never took the data lock, and the nds
    // one must have released it.
    EXPECT_TRUE(bed.data_lock_of(EmulatorKind::melon_ds));
  }
}

TEST(SessionSupervisor, RefusesBeforeTheEmulatorStartsAndRecordsNothing) {
  struct Case {
    std::string_view name;
    // The command line after the option; unset: the data root.
    std::optional<std::vector<std::string>> after_option;
    std::optional<std::string> game;
    std::string profile;
    std::function<void(SupervisorRequest&, const SupervisorBed&)> change;
    // Holding the game lock from the test makes the supervisor's lease fail before Ready.
    bool hold_game_lock = false;
    // Nothing is sent after the last line; the input is then closed.
    bool send_request = true;
    std::vector<std::string> kinds;
    std::string_view error;
    // Every refusal exits 1 with one Error event; only the input that ends before the request
    // exits 0.
    int exit_code = 1;
  };
  const auto same = [](SupervisorRequest&, const SupervisorBed&) {};
  for (const auto& c : std::initializer_list<Case>{
           {"option alone",
            std::vector<std::string>{},
            kNdsGame,
            "nds",
            same,
            false,
            true,
            {"Error"},
            "SESSION_SUPERVISOR"},
           {"two further arguments",
            std::vector<std::string>{"/tmp", "more"},
            kNdsGame,
            "nds",
            same,
            false,
            true,
            {"Error"},
            "SESSION_SUPERVISOR"},
           {"game lock held", {}, kNdsGame, "nds", same, true, true, {"Error"}, "INSTALLATION_BUSY"},
           {"not installed", {}, kAbsentGame, "nds", same, false, true, {"Error"}, "GAME_NOT_INSTALLED"},
           {"slug mismatch", {}, kMislabelledGame, "3ds", same, false, true, {"Error"}, "SESSION_SUPERVISOR"},
           {"unknown profile",
            {},
            std::nullopt,
            "gameboy",
            same,
            false,
            true,
            {"Error"},
            "PROFILE_UNAVAILABLE"},
           {"purpose",
            {},
            std::nullopt,
            "nes",
            [](SupervisorRequest&r, const SupervisorBed&) { r.session.purpose = session_purpose::game; },
            false,
            true,
            {"Ready", "Error"},
            "SESSION_SUPERVISOR"},
           {"database",
            {},
            kNesGame,
            "nes",
            [](SupervisorRequest&r, const SupervisorBed&b) { r.database = b.data() / "other.sqlite"; },
            false,
            true,
            {"Ready", "Error"},
            "SESSION_SUPERVISOR"},
           {"profile",
            {},
            kNesGame,
            "nes",
            [](SupervisorRequest&r, const SupervisorBed&) { r.command.profile_id = "snes"; },
            false,
            true,
            {"Ready", "Error"},
            "SESSION_SUPERVISOR"},
           {"id",
            {},
            kNesGame,
            "nes",
            [](SupervisorRequest&r, const SupervisorBed&) { r.session.id = "sessao-1"; },
            false,
            true,
            {"Ready", "Error"},
            "SESSION_SUPERVISOR"},
           {"missing program",
            {},
            kNdsGame,
            "nds",
            [](SupervisorRequest&r, const SupervisorBed&b) {
              // The spawn fails only after the logs have been opened, so the log files exist.
              r.command.program = b.temp() / "no-such-emulator";
            },
            false,
            true,
            {"Ready", "Error"},
            "FILESYSTEM_ERROR"},
           {"existing stdout.log",
            {},
            kNdsGame,
            "nds",
            [](SupervisorRequest&r, const SupervisorBed&b) {
              // The folder and a stdout.log with known content exist before the supervisor runs,
              // so its open of the logs must fail.
              std::filesystem::create_directories(b.log(r.session, ""));
              std::ofstream(b.log(r.session, "stdout.log")) << "antes";
            },
            false,
            true,
            {"Ready", "Error"},
            "FILESYSTEM_ERROR"},
           {"end before the request", {}, kNdsGame, "nds", same, false, false, {"Ready"}, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    SupervisorBed bed;
    const auto lease = bed.lease(c.game, c.profile);
    auto request = bed.request(lease, {"--exit", "0"});
    // Only an installed game gets a row, so the not-installed case has none to check.
    if (c.game && c.game != kAbsentGame) bed.insert(request.session);
    c.change(request, bed);
    std::optional<FileLock> held;
    // The lock taken here lives until the end of the iteration, through the supervisor's whole
    // run.
    if (c.hold_game_lock) held.emplace(std::move(*bed.game_lock_of(*c.game)));

    std::vector<std::string> arguments = bed.arguments();
    if (c.after_option) {
      // Keeps only the option and appends the case's own arguments in place of the data root.
      arguments.resize(1);
      arguments.insert(arguments.end(), c.after_option->begin(), c.after_option->end());
    }
    SupervisorClient client(testing::supervisor_host(), arguments);
    ASSERT_TRUE(client.started());
    // The writes are not asserted because a supervisor that has already refused may have stopped
    // reading.
    client.write(message_line(lease));
    if (c.send_request) client.write(message_line(request));
    // Closing the input ends any supervisor still waiting for a message, so the output always
    // reaches its end.
    client.close_input();
    const Output output = read_output(client);
    EXPECT_EQ(client.wait(), c.exit_code);
    EXPECT_EQ(output.kinds, c.kinds);
    EXPECT_EQ(failure_code(output), c.error);

    // A refusal before the spawn must leave a row exactly as the launcher wrote it: still running,
    // with no end time.
    if (const auto row = bed.row(request.session)) {
      EXPECT_EQ(row->status, session_status::running);
      EXPECT_FALSE(row->ended_at);
    }
    if (c.name == "missing program") {
      // The logs were opened before the failed spawn; stderr.log must exist and stay empty.
      EXPECT_EQ(read_file_if_present(bed.log(request.session, "stdout.log")), "");
      EXPECT_EQ(read_file(bed.log(request.session, "stderr.log")), "");
      EXPECT_TRUE(std::filesystem::exists(bed.log(request.session, "stderr.log")));
    }
    if (c.name == "existing stdout.log") {
      // An existing log is never overwritten: the earlier content is still there.
      EXPECT_EQ(read_file(bed.log(request.session, "stdout.log")), "antes");
    }
  }
}

TEST(SessionSupervisor, AnInputThatEndsBeforeTheLeaseEndsQuietly) {
  SupervisorBed bed;
  SupervisorClient client(testing::supervisor_host(), bed.arguments());
  ASSERT_TRUE(client.started());
  client.close_input();
  // Nothing was requested, so nothing is written and the exit is a success.
  EXPECT_EQ(read_output(client).kinds, std::vector<std::string>{});
  EXPECT_EQ(client.wait(), 0);
}

TEST(SessionSupervisor, ASecondSupervisorOfOneStandaloneEmulatorIsRefused) {
  SupervisorBed bed;
  SupervisorClient first(testing::supervisor_host(), bed.arguments());
  // The first supervisor holds the nds data lock as soon as it has answered Ready.
  ASSERT_TRUE(first.write(message_line(bed.lease(kNdsGame, "nds"))));
  ASSERT_EQ(kind_of(read_event(first).value_or(SupervisorFailed{})), "Ready");

  SupervisorClient second(testing::supervisor_host(), bed.arguments());
  // A configuration lease takes no game lock, so the refusal can only come from the emulator data
  // lock.
  second.write(message_line(bed.lease(std::nullopt, "nds")));
  second.close_input();
  const Output output = read_output(second);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(output.kinds, std::vector<std::string>{"Error"});
  EXPECT_EQ(failure_code(output), "EMULATOR_RUNNING");

  // With its input closed before a request, the first supervisor ends quietly and releases its
  // locks.
  first.close_input();
  EXPECT_EQ(read_output(first).kinds, std::vector<std::string>{});
  EXPECT_EQ(first.wait(), 0);
}

// Starts an nds session up to Spawned; the emulator waits for its TERM.
struct RunningSupervisor {
  SupervisorBed bed;
  // Members are initialised in declaration order, so the bed and its data root exist before the
  // request and the client use them.
  SupervisorRequest request = bed.request(bed.lease(kNdsGame, "nds"), {"--announce", "--wait"});
  SupervisorClient client{testing::supervisor_host(), bed.arguments()};
  pid_t emulator = -1;

  void start() {
    // The row is inserted before the client writes, as the launcher does before it asks.
    bed.insert(request.session);
    ASSERT_TRUE(client.write(message_line(bed.lease(kNdsGame, "nds"))));
    ASSERT_EQ(kind_of(read_event(client).value_or(SupervisorFailed{})), "Ready");
    ASSERT_TRUE(client.write(message_line(request)));
    const auto spawned = read_event(client);
    ASSERT_TRUE(spawned && std::holds_alternative<SupervisorSpawned>(*spawned));
    // Kept so the test can later check the emulator process itself.
    emulator = static_cast<pid_t>(std::get<SupervisorSpawned>(*spawned).pid);
    ASSERT_TRUE(bed.announced(request.session));
  }
};

TEST(SessionSupervisorReliability, ALauncherKilledWhileTheEmulatorRunsEndsTheSessionCleanly) {
  RunningSupervisor running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  // The input's write end now lives only in the returned process; killing it ends the supervisor's
  // input as a launcher crash would.
  const pid_t launcher = running.client.hand_input_to_holder();
  ASSERT_GT(launcher, 0);
  testing::kill_and_reap(launcher);

  // A lost owner gets no Finished, and the exit is still 0.
  EXPECT_EQ(read_output(running.client).kinds, std::vector<std::string>{});
  EXPECT_EQ(running.client.wait(), 0);
  const auto row = running.bed.row(running.request.session);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, session_status::stopped);
  EXPECT_EQ(error_code(row->error), "SESSION_OWNER_LOST");
  EXPECT_TRUE(running.bed.game_lock_of(kNdsGame));
  EXPECT_TRUE(running.bed.data_lock_of(EmulatorKind::melon_ds));
  // Reaped by the supervisor before it exited.
  EXPECT_FALSE(testing::process_exists(running.emulator));
}

TEST(SessionSupervisorReliability, AKilledSupervisorLeavesNoLockToItsOrphan) {
  RunningSupervisor running;
  ASSERT_NO_FATAL_FAILURE(running.start());
  ::kill(running.client.pid(), SIGKILL);
  // A process killed by a signal reports 128 plus the signal number.
  EXPECT_EQ(running.client.wait(), 128 + SIGKILL);

  // The emulator outlives its supervisor, yet holds neither lock.
  EXPECT_TRUE(testing::process_exists(running.emulator));
  const auto game = running.bed.game_lock_of(kNdsGame);
  EXPECT_TRUE(game) << game.error();
  const auto data = running.bed.data_lock_of(EmulatorKind::melon_ds);
  // The test kills the orphaned emulator itself, since no supervisor is left to do it.
  EXPECT_TRUE(data) << data.error();
  ::kill(running.emulator, SIGKILL);
}

}  // namespace
}  // namespace launcher
