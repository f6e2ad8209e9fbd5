/*
 * Exercises the router against a test application state in a temporary directory, with an
 * in-memory credential store that counts its calls, a recording application handle and a library
 * of one game. Answers gathers replies arriving from the router's threads under a label per
 * invocation, and valid_arguments supplies arguments each command accepts. The cases cover the
 * whole command table while closing, rejection of bad arguments before the gate, and a drain
 * racing gated commands and ungated queries. They also cover a burst on bounded threads,
 * destroying a router with waiting tasks, the synchronous commands and the Responder's once-only
 * rule.
 */
#include "src/command_router.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/access_token.hpp"
#include "src/app_state.hpp"
#include "src/command_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "update/update_errors.hpp"

namespace launcher {
namespace {

using testing::error_of;
using testing::value_of;

// Answers arriving from the router's threads, by a name the test gives each
// invocation.
class Answers {
 public:
  // The sink may run on any router thread, so it records under the lock and wakes wait_for;
  // emplace keeps the first reply a label gets.
  Responder responder(std::string label) {
    return Responder([this, label = std::move(label)](CommandReply answer) {
      std::lock_guard lock(mutex_);
      answers_.emplace(label, std::move(answer));
      arrived_.notify_all();
    });
  }
  // The deadline only keeps a broken build from hanging the suite.
  bool wait_for(const std::string& label) {
    std::unique_lock lock(mutex_);
    // Returns false when the deadline passes with no reply under that label.
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.count(label) > 0; });
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return answers_.count(label) > 0;
  }
  CommandReply at(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // map::at throws std::out_of_range for a label that never got a reply, which fails the test
    // instead of yielding a default reply.
    return answers_.at(label);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, CommandReply> answers_;
};

const std::string kRoutedGame = testing::game_id(1);

// Arguments every command accepts.
json::Value valid_arguments(std::string_view command) {
  // Built on each call. A command named here gets its JSON parsed strictly; any other gets null,
  // which the commands without arguments accept.
  const std::map<std::string_view, std::string> args = {
      {"system_file_import", R"({"profileId":"nes","source":"/tmp/bios.bin"})"},
      {"emulator_register", R"({"profileId":"nds","binary":"/opt/melonDS","core":null,"version":"1.0"})"},
      {"emulator_package_prepare", R"({"profileId":"nes","sources":null})"},
      {"emulator_configure", R"({"profileId":"nds"})"},
      {"session_stop", R"({"id":"6f9d2c1e-8a4b-4c3d-9e2f-1a2b3c4d5e6f"})"},
      {"game_launch", R"({"id":")" + kRoutedGame + R"("})"},
      {"game_uninstall", R"({"id":")" + kRoutedGame + R"("})"},
      {"game_prepare", R"({"id":")" + kRoutedGame + R"("})"},
      {"game_state", R"({"id":")" + kRoutedGame + R"("})"},
      {"download_concurrency_set", R"({"value":3})"},
      {"download_prioritize", R"({"id":"job"})"},
      {"download_move", R"({"id":"job","index":0})"},
      {"download_clear", R"({"statuses":["ready","canceled"]})"},
      {"download_remove", R"({"ids":[]})"},
      {"download_cancel", R"({"id":"job"})"},
      {"download_refresh", R"({"id":"job"})"},
      {"download_resume", R"({"id":"job"})"},
      {"download_pause", R"({"id":"job"})"},
      {"download_enqueue", R"({"id":")" + kRoutedGame + R"("})"},
      {"favorite_set", R"({"id":")" + kRoutedGame + R"(","favorite":true})"},
      {"catalog_game", R"({"id":")" + kRoutedGame + R"("})"},
      {"catalog_query", R"({"query":{"page":1,"pageSize":10}})"},
      {"access_connect", R"({"token":")" + std::string(access_token_prefix()) +
                             std::string(kAccessTokenLength - 4, 't') + R"("})"},
  };
  const auto found = args.find(command);
  return found == args.end() ? json::Value(nullptr) : json::parse_strict(found->second).value();
}

class CommandRouterTest : public ::testing::Test {
 protected:
  // The library holds exactly one game, kRoutedGame, not installed and not a favorite, so any
  // favorite_set that ran would show in is_favorite.
  void SetUp() override {
    ASSERT_TRUE(app_.catalog_store.apply_snapshot(
        testing::make_snapshot({testing::make_game(kRoutedGame, "Jogo de Teste", "snes", 2048)}),
        "2024-01-01T00:00:00Z"));
  }

  bool is_favorite() const { return app_.catalog_store.get_game(kRoutedGame).value().favorite; }

  std::shared_ptr<testing::MemoryCredentialStore> vault_ = std::make_shared<testing::MemoryCredentialStore>();
  testing::TempDir dir_;
  // Declared after vault_ and dir_, which it uses. router_ comes after app_ and handle_, so it is
  // destroyed first and its tasks end while the state they touch still exists.
  AppState app_ = testing::app_state(dir_.path(), {.access = testing::offline_access(vault_)});
  testing::RecordingAppHandle handle_;
  CommandRouter router_{app_, handle_};
  Answers answers_;
};

TEST_F(CommandRouterTest, WhileClosingTheGatedCommandsAreRefusedUnrunAndTheOthersAnswer) {
  // Closing is claimed before anything is sent, so every gated command that asks for the gate is
  // refused.
  ASSERT_TRUE(app_.claim_closing());
  const int vault_calls = vault_->calls();
  // update_install answers UPDATE_BUSY while another update command holds the
  // manager, which the burst below may or may not bring about: it goes alone,
  // once the others have answered.
  const auto send = [&](const CommandRow& row) {
    const std::string name(row.name);
    EXPECT_TRUE(router_.dispatch(row.name, valid_arguments(row.name), answers_.responder(name)));
    if (row.run == RunKind::synchronous) {
      EXPECT_TRUE(answers_.has(name)) << name << " answers before dispatch returns";
    }
  };
  for (const CommandRow& row : kCommandTable)
    if (row.name != "update_install") send(row);
  router_.join();
  for (const CommandRow& row : kCommandTable)
    if (row.name == "update_install") send(row);
  router_.join();

  // A command counts as refused only if its answer is the app_closing error. The set must equal
  // the table's gated rows, and that count is pinned at 25.
  std::set<std::string> refused;
  for (const CommandRow& row : kCommandTable) {
    const CommandReply answer = answers_.at(std::string(row.name));
    if (answer.kind == CommandReply::Kind::error && error_of(answer) == app_closing())
      refused.emplace(row.name);
  }
  std::set<std::string> gated;
  for (const CommandRow& row : kCommandTable)
    if (row.gated) gated.emplace(row.name);
  EXPECT_EQ(refused, gated);
  EXPECT_EQ(refused.size(), 25u);

  // Unrun: nothing they would have done happened.
  EXPECT_FALSE(is_favorite());
  EXPECT_EQ(vault_->calls(), vault_calls) << "access and synchronisation never reached the vault";
  EXPECT_EQ(app_.update_manager->state().phase, UpdatePhase::idle) << "no check or download ran";
  EXPECT_EQ(app_.operations.readers(), 0u);

  // The ungated ones did their work.
  EXPECT_EQ(value_of(answers_.at("emulator_package_cancel")), nullptr);
  // The package cancel is ungated and did run: the shared control now reads cancel.
  EXPECT_EQ(app_.package_control.get(), DownloadControl::cancel);
  EXPECT_EQ(value_of(answers_.at("catalog_consoles")).size(), 20u);
  EXPECT_EQ(value_of(answers_.at("catalog_game"))["name"], "Jogo de Teste");
  EXPECT_EQ(value_of(answers_.at("catalog_query"))["total"], 1);
  EXPECT_EQ(value_of(answers_.at("catalog_state"))["total"], 1);
  // Compared as written text, so the key order and the default concurrency of 2 are both pinned.
  EXPECT_EQ(answers_.at("download_list").body, R"({"jobs":[],"concurrency":2,"sessions":[]})");
  EXPECT_EQ(value_of(answers_.at("update_state"))["phase"], "idle");
  EXPECT_EQ(value_of(answers_.at("update_cancel"))["phase"], "idle");
  EXPECT_EQ(error_of(answers_.at("update_install")), update_errors::not_ready())
      << "nothing is ready to install";
  EXPECT_EQ(value_of(answers_.at("app_close")), nullptr);
  EXPECT_EQ(value_of(answers_.at("game_prepare"))["ready"], false);
  EXPECT_EQ(value_of(answers_.at("emulator_profiles")).size(), 20u);
  EXPECT_EQ(app_.closing.load(), kAppClosing) << "no command moved the flag";
}

// The game and emulator commands reach their subsystems, which find nothing
// to do here: no event, no gate slot kept, nothing in the library.
TEST_F(CommandRouterTest, GameAndEmulatorCommandsReachTheirSubsystemsAndWriteNothing) {
  // Not installed, and the remote catalog wants a credential this state lacks.
  const json::Value state = value_of(router_.call("game_state", valid_arguments("game_state")));
  EXPECT_EQ(state["installed"], false);
  EXPECT_EQ(state["canInstall"], false);
  EXPECT_EQ(state["issue"]["code"], "ACCESS_REQUIRED");
  // A game of the library that is not installed: its console's status, with
  // the installation's absence as the last issue.
  const json::Value status = value_of(router_.call("game_prepare", valid_arguments("game_prepare")));
  EXPECT_EQ(status["ready"], false);
  ASSERT_FALSE(status["issues"].empty());
  EXPECT_EQ(status["issues"].back()["code"], "GAME_NOT_INSTALLED");
  // An id outside the library is refused by the subsystem itself: game_id(99) was never added in
  // SetUp.
  EXPECT_EQ(error_of(router_.call("game_prepare",
                                  json::parse_strict(R"({"id":")" + testing::game_id(99) + R"("})").value()))
                .code,
            "GAME_NOT_FOUND");
  // The import reaches the emulator subsystem, which finds no such file.
  EXPECT_EQ(error_of(router_.call("system_file_import", valid_arguments("system_file_import"))).code,
            "FILESYSTEM_ERROR");
  // Registration has its manager now: the version is refused before any file is read.
  EXPECT_EQ(error_of(router_.call("emulator_register", valid_arguments("emulator_register"))).code,
            "EMULATOR_VERSION");
  EXPECT_EQ(error_of(router_.call("session_stop", valid_arguments("session_stop"))).code,
            "SESSION_NOT_RUNNING");
  // None of these calls emitted an event, kept a slot, marked the game installed or moved the
  // package control off run.
  EXPECT_TRUE(handle_.events().empty());
  EXPECT_EQ(app_.operations.readers(), 0u);
  EXPECT_EQ(app_.catalog_store.get_game(kRoutedGame).value().installed, false);
  EXPECT_EQ(app_.package_control.get(), DownloadControl::run);
}

TEST_F(CommandRouterTest, UnknownNamesAndOtherLetterCaseTouchNothing) {
  const int vault_calls = vault_->calls();
  // Each name differs from a row only by letter case or a trailing space, or is empty or unknown.
  // The favorite_set arguments would set the favorite if any row had run.
  for (std::string_view name :
       {"catalog_Query", "CATALOG_STATE", "App_close", "favorite_set ", "", "drop_all"}) {
    SCOPED_TRACE(name);
    const std::string label = "x" + std::string(name);
    EXPECT_FALSE(router_.dispatch(name, valid_arguments("favorite_set"), answers_.responder(label)));
    // Checked before any join: an unknown name is rejected on the dispatching thread.
    ASSERT_TRUE(answers_.has(label));
    EXPECT_EQ(answers_.at(label),
              (CommandReply{CommandReply::Kind::rejection, std::string(kUnknownCommand)}));
  }
  router_.join();
  EXPECT_FALSE(is_favorite());
  EXPECT_EQ(vault_->calls(), vault_calls);
  EXPECT_EQ(app_.closing.load(), kAppOpen);
  EXPECT_TRUE(handle_.exits().empty());
}

TEST_F(CommandRouterTest, ArgumentsAreReadBeforeTheGateAndARejectionRunsNothing) {
  // The drain holds the gate's write side: a command that asked for a slot
  // would wait for it, so every answer below proves that none did.
  auto drain = app_.operations.write();
  ASSERT_TRUE(drain);
  struct Case {
    std::string_view command;
    std::string_view args;
  };
  // Each case breaks one argument rule. They include a negative, fractional or 2^64 index, a
  // concurrency outside its range, an unlisted status and a core that is neither text nor null.
  // Others give a favorite as a string, omit an id, pass a token that is not text, or send a query
  // without its page size.
  const std::vector<Case> cases = {
      {"download_move", R"({"id":"job","index":-1})"},
      {"download_move", R"({"id":"job","index":1.5})"},
      {"download_move", R"({"id":"job","index":18446744073709551616})"},
      {"download_concurrency_set", R"({"value":-1})"},
      {"download_concurrency_set", R"({"value":256})"},
      {"download_clear", R"({"statuses":["finished"]})"},
      {"emulator_register", R"({"profileId":"nds","binary":"/b","core":5,"version":"1"})"},
      {"favorite_set", R"({"id":"00000000-0000-4000-8000-000000000001","favorite":"true"})"},
      {"game_state", R"({})"},
      {"download_pause", R"({})"},
      {"access_connect", R"({"token":42})"},
      {"catalog_query", R"({"query":{"page":1}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    router_.dispatch(cases[i].command, json::parse_strict(cases[i].args).value(),
                     answers_.responder(std::to_string(i)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].command) + " " + std::string(cases[i].args));
    // These run on pool threads, so the test waits; the rejection text comes from run's argument
    // read and begins with the command name.
    ASSERT_TRUE(answers_.wait_for(std::to_string(i)));
    const CommandReply answer = answers_.at(std::to_string(i));
    EXPECT_EQ(answer.kind, CommandReply::Kind::rejection);
    EXPECT_TRUE(answer.body.starts_with("command " + std::string(cases[i].command) + ": ")) << answer.body;
  }
  EXPECT_EQ(app_.operations.readers(), 0u);
  EXPECT_FALSE(is_favorite());
}

TEST_F(CommandRouterTest, AnsweredCommandsLeaveTheGateBeforeTheAnswer) {
  // Starts at a count the gate cannot reach here, so a sink that never ran fails the check.
  std::uint32_t slots_when_answered = 99;
  router_.dispatch("favorite_set", valid_arguments("favorite_set"), Responder([&](CommandReply answer) {
                     // Sampled inside the sink: run_body has already released the slot when run
                     // answers.
                     slots_when_answered = app_.operations.readers();
                     EXPECT_EQ(answer.kind, CommandReply::Kind::value) << answer.body;
                   }));
  router_.join();
  EXPECT_EQ(slots_when_answered, 0u);
  EXPECT_TRUE(is_favorite());
}

// A gated command in flight holds a drain off; a gated command that asks
// after the drain waits behind it and is refused; the ungated queries answer
// all along. Latches order the steps, nothing sleeps.
TEST_F(CommandRouterTest, TheDrainWaitsForTheCommandInsideAndLaterOnesAreRefused) {
  std::latch inside(1);
  std::latch finish(1);
  std::atomic<bool> first_call = true;
  // Only the first vault call blocks. It signals inside and waits for finish while the in-flight
  // command holds its read slot.
  vault_->set_hook([&]() -> Result<void> {
    if (first_call.exchange(false)) {
      inside.count_down();
      finish.wait();
    }
    return {};
  });
  router_.dispatch("access_state", nullptr, answers_.responder("in flight"));
  inside.wait();
  // access_state is gated, so its slot is the one reader the drain must wait for.
  EXPECT_EQ(app_.operations.readers(), 1u);

  std::atomic<bool> drained = false;
  std::jthread drain([&] {
    // Closing is claimed before the write side is requested, so gated commands entering after the
    // drain are refused.
    ASSERT_TRUE(app_.claim_closing());
    auto all_stopped = app_.operations.write();
    ASSERT_TRUE(all_stopped);
    drained = true;
  });
  // Continues only once the drain is queued on the write side, so the later gated commands line up
  // behind it.
  ASSERT_TRUE(testing::eventually([&] { return app_.operations.writers_waiting() == 1; }));

  // More than can run at once: those that start wait at the gate, the rest
  // for a thread, and none of them may hold the queries back.
  const std::size_t later = 2 * CommandRouter::kGatedAtOnce;
  for (std::size_t i = 0; i < later; ++i)
    router_.dispatch("favorite_set", valid_arguments("favorite_set"),
                     answers_.responder("after the drain " + std::to_string(i)));
  // Ungated queries have their own pool and answer while every gated thread is stuck at the gate.
  router_.dispatch("catalog_query", valid_arguments("catalog_query"), answers_.responder("query"));
  router_.dispatch("download_list", nullptr, answers_.responder("list"));
  ASSERT_TRUE(answers_.wait_for("query"));
  ASSERT_TRUE(answers_.wait_for("list"));
  EXPECT_EQ(value_of(answers_.at("query"))["total"], 1);
  EXPECT_EQ(value_of(answers_.at("list"))["concurrency"], 2);
  EXPECT_FALSE(drained) << "the drain waits for the command inside";
  EXPECT_FALSE(answers_.has("in flight"));
  for (std::size_t i = 0; i < later; ++i) EXPECT_FALSE(answers_.has("after the drain " + std::to_string(i)));
  EXPECT_LE(router_.threads(), CommandRouter::kGatedAtOnce + CommandRouter::kUngatedAtOnce);

  // Releasing the vault lets the in-flight command finish and give back its slot, so the drain
  // gets through. The queued favorite_set calls then meet a closing application.
  finish.count_down();
  drain.join();
  EXPECT_TRUE(drained);
  router_.join();
  EXPECT_EQ(value_of(answers_.at("in flight"))["credentialSaved"], false)
      << "it got in while open and finished";
  for (std::size_t i = 0; i < later; ++i)
    EXPECT_EQ(error_of(answers_.at("after the drain " + std::to_string(i))), app_closing());
  EXPECT_FALSE(is_favorite());
}

// A burst far beyond what runs at once: every command is answered, and
// answered right, on a bounded number of threads.
TEST_F(CommandRouterTest, ABurstIsAnsweredInFullOnBoundedThreads) {
  const std::vector<std::string_view> names = {"catalog_state", "game_state",   "catalog_query",
                                               "download_list", "catalog_game", "access_state"};
  // The 2000 invocations cycle through six names, mixing gated and ungated commands, so each name
  // gets 333 or 334 of them.
  constexpr std::size_t kBurst = 2000;
  for (std::size_t i = 0; i < kBurst; ++i) {
    const std::string_view name = names[i % names.size()];
    router_.dispatch(name, valid_arguments(name), answers_.responder(std::to_string(i)));
  }
  router_.join();
  EXPECT_LE(router_.threads(), CommandRouter::kGatedAtOnce + CommandRouter::kUngatedAtOnce);
  for (std::size_t i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(std::string(names[i % names.size()]) + " " + std::to_string(i));
    ASSERT_TRUE(answers_.has(std::to_string(i)));
    EXPECT_EQ(answers_.at(std::to_string(i)).kind, CommandReply::Kind::value)
        << answers_.at(std::to_string(i)).body;
  }
  EXPECT_EQ(app_.operations.readers(), 0u);
}

TEST_F(CommandRouterTest, DestroyingTheRouterEndsTheWaitsForTheGateAndJoinsEveryTask) {
  // The drain holds the write side for the whole test, so the favorite_set task can only wait at
  // the gate.
  auto drain = app_.operations.write();
  ASSERT_TRUE(drain);
  {
    CommandRouter router(app_, handle_);
    router.dispatch("favorite_set", valid_arguments("favorite_set"), answers_.responder("waiting"));
    router.dispatch("catalog_state", nullptr, answers_.responder("query"));
  }
  // Leaving the scope destroyed the router: its stop ended the gate wait with app_closing and its
  // pools finished, so both answers are already in.
  ASSERT_TRUE(answers_.has("waiting"));
  EXPECT_EQ(error_of(answers_.at("waiting")), app_closing());
  EXPECT_EQ(answers_.at("query").kind, CommandReply::Kind::value);
  EXPECT_FALSE(is_favorite());
}

TEST_F(CommandRouterTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  // These two rows are synchronous: their answers arrive before dispatch returns, with no join.
  for (std::string_view command : {"update_state", "app_close"}) {
    SCOPED_TRACE(command);
    router_.dispatch(command, nullptr, answers_.responder(std::string(command)));
    EXPECT_TRUE(answers_.has(std::string(command)));
  }
  EXPECT_EQ(value_of(answers_.at("update_state"))["configured"], false);
  EXPECT_EQ(value_of(answers_.at("app_close")), nullptr);
}

TEST(Responder, AnswersOnceAndRejectsAResultThatIsNotText) {
  std::vector<CommandReply> heard;
  {
    Responder responder([&](CommandReply answer) { heard.push_back(std::move(answer)); });
    // The path's last byte is not valid UTF-8, so json::write fails and resolve answers with a
    // rejection instead of the value.
    json::Value result = json::Value::object();
    result["path"] = std::string("/home/ana/jogo\xff.iso");
    responder.resolve(result);
    // Both later calls are dropped, because the rejection was the one answer.
    responder.reject(app_closing());
    responder.resolve(nullptr);
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, CommandReply::Kind::rejection);
  EXPECT_EQ(heard[0].body.find("ana"), std::string::npos) << "the rejection carries none of the value";

  heard.clear();
  {
    // Dropped without any call, its destructor still rejects.
    Responder unanswered([&](CommandReply answer) { heard.push_back(std::move(answer)); });
  }
  ASSERT_EQ(heard.size(), 1u) << "a responder dropped unanswered still answers";
  EXPECT_EQ(heard[0].kind, CommandReply::Kind::rejection);

  heard.clear();
  {
    Responder withheld([&](CommandReply answer) { heard.push_back(std::move(answer)); });
    // Withholding marks it answered, and the move carries that over, so neither the source nor the
    // new responder answers.
    withheld.withhold();
    Responder moved = std::move(withheld);
  }
  EXPECT_TRUE(heard.empty());

  heard.clear();
  {
    // The move leaves first answered with no sink, so destroying it delivers nothing; second's
    // error arrives as the error's JSON text.
    Responder first([&](CommandReply answer) { heard.push_back(std::move(answer)); });
    Responder second = std::move(first);
    second.reject(app_closing());
  }
  ASSERT_EQ(heard.size(), 1u) << "a moved-from responder answers nothing";
  EXPECT_EQ(
      heard[0],
      (CommandReply{
          CommandReply::Kind::error,
          R"({"code":"APP_CLOSING","message":"O aplicativo está encerrando as operações em andamento."})"}));
}

}  // namespace
}  // namespace launcher
