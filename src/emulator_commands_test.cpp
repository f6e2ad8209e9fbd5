/*
 * Tests the emulator commands both through the router and by direct calls. Package preparation of
 * the nes profile runs against a local package host: a full run, the busy refusal, cancels during
 * a download and before a preparation has a thread, source selection, closing, the retry of a
 * failed package and the reuse of installed ones. push_issue, profile_states and the stop of the
 * two ungated checks are tested too. PackagePreparation builds a whole AppState per test, with
 * offline access and an in-memory vault. HeldVault blocks vault calls so gated commands keep their
 * threads. LongChecks enlarges registered cores so hashing lasts long enough to be stopped.
 */
#include "src/emulator_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "emulators/emulator_binary.hpp"
#include "emulators/package_download.hpp"
#include "src/app_state.hpp"
#include "src/command_router.hpp"
#include "src/command_test_support.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/package_host.hpp"
#include "testing/recording_app_handle.hpp"
#include "testing/session_bed.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testing::error_of;
using testing::Exchange;
using testing::value_of;

// The RetroArch profile `nes` on a Windows launcher: two packages, the
// emulator and its core, both served by a local HTTPS host.
class PackagePreparation : public ::testing::Test {
 protected:
  // Points the manager at the host's reviewed list and CA, makes the fetch's sleep return at once,
  // and answers every command run with the same fixed output.
  EmulatorOptions make_options() const {
    EmulatorOptions options;
    options.reviewed_packages = list_;
    options.package_fetch.client.extra_ca_pem = host_.ca_pem();
    options.package_fetch.sleep = [](std::chrono::nanoseconds, ControlReceiver&) -> Result<void> {
      return {};
    };
    // RetroArch's version probe, answered without a Windows program to run.
    options.run_command = [](const CommandRequest&) -> Result<CommandOutput> {
      return CommandOutput{0, "Version: 1.22.2\n", false, false};
    };
    return options;
  }

  // Opens the store under root and creates the manager over the store's path for a Windows x64
  // host, then moves both into the AppState with offline access over the shared vault.
  static std::unique_ptr<AppState> make_app(const stdfs::path& root, const EmulatorOptions& options,
                                            std::shared_ptr<testing::MemoryCredentialStore> vault) {
    auto store = CatalogStore::open(root / "library.sqlite").value();
    auto emulators = EmulatorManager::create(store.path(), root, HostTarget::windows_x64, options).value();
    return std::unique_ptr<AppState>(
        new AppState(testing::app_state(root, {.store = std::move(store),
                                               .access = testing::offline_access(std::move(vault)),
                                               .emulators = std::move(emulators)})));
  }

  // Arguments are parsed strictly; the default asks for the nes profile and gives no sources.
  CommandReply prepare(const std::string& args = R"({"profileId":"nes"})") {
    return router_.call("emulator_package_prepare", json::parse_strict(args).value());
  }

  // The emulator's download sends half its bytes, then waits for the test.
  void stall_emulator_download() {
    // Only the emulator archive's path is scripted; every other path returns false and is left to
    // the host.
    host_.set_script([this](Exchange& exchange) {
      if (exchange.request().path() != "/packages/" + emulator_.id) return false;
      // The announced length is the whole archive, so the client keeps waiting for the rest after
      // the first 500 bytes.
      exchange.begin(200, {}, emulator_.archive.size());
      exchange.write(std::string_view(emulator_.archive).substr(0, 500));
      // The exchange blocks here until the test releases the server; wait_for_stalled tells the
      // test the first part is out.
      exchange.stall();
      exchange.write(std::string_view(emulator_.archive).substr(500));
      return true;
    });
  }

  std::optional<EmulatorRegistration> registered() const {
    return app_->emulator_manager.registration("nes").value();
  }

  testing::FixturePackage emulator_ =
      testing::make_fixture_package("retroarch-test", "RetroArch", "1.22.2", "ra");
  testing::FixturePackage core_ = testing::make_fixture_package("fceumm-test", "fceumm", "x", "core");
  // Members are initialised in declaration order, so the host and its list exist before
  // make_options reads them, and dir_, options_ and vault_ exist before make_app.
  testing::PackageHost host_{{emulator_, core_}};
  std::string list_ = host_.reviewed_list();
  EmulatorOptions options_ = make_options();
  testing::TempDir dir_;
  std::shared_ptr<testing::MemoryCredentialStore> vault_ = std::make_shared<testing::MemoryCredentialStore>();
  std::unique_ptr<AppState> app_ = make_app(dir_.path(), options_, vault_);
  testing::RecordingAppHandle handle_;
  // Declared last, the router is destroyed first, before the AppState it was built on.
  CommandRouter router_{*app_, handle_};
};

TEST_F(PackagePreparation, DownloadsBothPackagesAndRegistersThem) {
  // With sources null both packages come from the host, one request each, and the answer equals
  // the stored registration.
  const json::Value result = value_of(prepare(R"({"profileId":"nes","sources":null})"));
  const auto stored = registered();
  ASSERT_TRUE(stored);
  EXPECT_EQ(result, registration_to_json(*stored));
  EXPECT_EQ(stored->binary.filename(), "retroarch-test.exe");
  EXPECT_EQ(stored->core->filename(), "fceumm-test.exe");
  EXPECT_EQ(host_.requests_for(emulator_.id), 1u);
  EXPECT_EQ(host_.requests_for(core_.id), 1u);
}

TEST_F(PackagePreparation, ASecondRequestIsRefusedWhileTheFirstRuns) {
  stall_emulator_download();
  // std::launch::async puts the first preparation on its own thread, so the test can act while its
  // download stalls.
  auto first = std::async(std::launch::async, [&] { return prepare(); });
  ASSERT_TRUE(host_.server().wait_for_stalled(1));
  // The first preparation holds the lock, so this call is refused at once and sends nothing to the
  // control.
  const LauncherError busy = error_of(prepare());
  EXPECT_EQ(busy.code, "PACKAGE_BUSY");
  EXPECT_EQ(busy.message, "Aguarde a preparação do emulador em andamento.");
  // The refusal leaves in place the Run that the first preparation sent.
  EXPECT_EQ(app_->package_control.get(), DownloadControl::run);
  host_.server().release();
  value_of(first.get());
  EXPECT_TRUE(registered());
  // Only the first preparation's request reached the host; the refused one fetched nothing.
  EXPECT_EQ(host_.requests_for(emulator_.id), 1u);
}

TEST_F(PackagePreparation, ACancelStopsTheDownloadAndTheNextRequestRuns) {
  stall_emulator_download();
  auto first = std::async(std::launch::async, [&] { return prepare(); });
  ASSERT_TRUE(host_.server().wait_for_stalled(1));
  // The cancel answers null while the download is still stalled; the running preparation then ends
  // with its own DOWNLOAD_CANCELED.
  EXPECT_EQ(value_of(router_.call("emulator_package_cancel")), json::Value(nullptr));
  const LauncherError cancelled = error_of(first.get());
  EXPECT_EQ(cancelled.code, "DOWNLOAD_CANCELED");
  EXPECT_EQ(cancelled.message, "Download cancelado.");
  // The server is released only after the answer, then the script is dropped so the next
  // preparation downloads both packages normally.
  host_.server().release();
  host_.set_script(nullptr);
  EXPECT_FALSE(registered());

  // This preparation counts no cancel after its dispatch and sends Run again, so the earlier
  // Cancel does not stop it.
  value_of(prepare());
  EXPECT_TRUE(registered());
}

// Holds every call of the vault until opened, or until it goes: a gated
// command that reads the vault keeps its thread and its slot of the gate
// meanwhile.
class HeldVault {
 public:
  // The hook holds its own share of the state, so a call still waiting can finish safely after
  // this HeldVault is destroyed.
  explicit HeldVault(testing::MemoryCredentialStore& vault) : vault_(vault) {
    vault_.set_hook([state = state_]() -> Result<void> {
      std::unique_lock lock(state->mutex);
      // Each vault call waits until open is set; the predicate also covers spurious wakeups.
      state->changed.wait(lock, [&] { return state->open; });
      return {};
    });
  }
  HeldVault(const HeldVault&) = delete;
  HeldVault& operator=(const HeldVault&) = delete;
  // Opening before the hook is removed releases every waiter, so no vault call is left blocked
  // forever.
  ~HeldVault() {
    open();
    vault_.set_hook(nullptr);
  }

  void open() {
    {
      // open is set under the mutex so a waiter cannot test it and then miss the notification.
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  testing::MemoryCredentialStore& vault_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Preparations and cancels dispatched while every thread of the gated
// commands is taken, so no preparation's body can start before the test lets
// the pool go: a cancel ends every preparation dispatched before it, though
// it was answered before any of them began, and none dispatched after it.
TEST_F(PackagePreparation, ACancelEndsThePreparationsDispatchedBeforeItThatWaitForAThread) {
  struct Case {
    std::string name;
    std::string order;                  // P a preparation, C a cancel, in the order dispatched
    std::vector<std::string> outcomes;  // of each preparation, in order
  };
  // Each row dispatches its steps in order and names what each preparation must answer once
  // threads are free.
  for (const Case& c : std::vector<Case>{
           {"a preparation, then a cancel", "PC", {"DOWNLOAD_CANCELED"}},
           {"two preparations, then a cancel", "PPC", {"DOWNLOAD_CANCELED", "DOWNLOAD_CANCELED"}},
           {"a cancel, then a preparation", "CP", {"ok"}},
           {"a preparation on each side of a cancel", "PCP", {"DOWNLOAD_CANCELED", "ok"}},
       }) {
    SCOPED_TRACE(c.name);
    // Requests are counted from here, since the rows before this one may already have fetched.
    const std::size_t requests = host_.server().request_count();
    // Every access_state holds a slot of the gate while it waits for the
    // vault (one in the vault, the others for the access manager).
    HeldVault held(*vault_);
    const auto send = [&](std::string_view name, const json::Value& args) {
      auto answered = std::make_shared<std::promise<CommandReply>>();
      std::future<CommandReply> answer = answered->get_future();
      router_.dispatch(name, args,
                       Responder([answered](CommandReply a) { answered->set_value(std::move(a)); }));
      return answer;
    };
    std::vector<std::future<CommandReply>> holders;
    // kGatedAtOnce access_state calls, each blocked in or behind the vault, take every gated
    // thread; the test waits until the gate shows that many readers.
    for (std::size_t i = 0; i < CommandRouter::kGatedAtOnce; ++i)
      holders.push_back(send("access_state", nullptr));
    ASSERT_TRUE(
        testing::eventually([&] { return app_->operations.readers() == CommandRouter::kGatedAtOnce; }));

    std::vector<std::future<CommandReply>> preparations;
    // Each cancel is waited for before the next step, so it is counted before any later
    // preparation is dispatched and after every earlier one.
    for (const char step : c.order) {
      if (step == 'P') {
        preparations.push_back(
            send("emulator_package_prepare", json::parse_strict(R"({"profileId":"nes"})").value()));
      } else {
        EXPECT_EQ(value_of(send("emulator_package_cancel", nullptr).get()), json::Value(nullptr));
      }
    }
    // wait_for with zero only polls the future; none may be ready yet.
    for (auto& preparation : preparations)
      EXPECT_NE(preparation.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "it had no thread";

    // Opening the vault lets every access_state call finish, which frees the threads for the
    // preparations.
    held.open();
    for (auto& holder : holders) EXPECT_EQ(holder.get().kind, CommandReply::Kind::value);
    ASSERT_EQ(preparations.size(), c.outcomes.size());
    for (std::size_t i = 0; i < preparations.size(); ++i) {
      const CommandReply answer = preparations[i].get();
      EXPECT_EQ(answer.kind == CommandReply::Kind::value ? "ok" : error_of(answer).code, c.outcomes[i])
          << "preparation " << i << ": " << answer.body;
    }
    // The rows where every preparation is canceled come first: nothing was
    // registered before them.
    if (std::find(c.outcomes.begin(), c.outcomes.end(), "ok") == c.outcomes.end()) {
      EXPECT_FALSE(registered());
      EXPECT_EQ(host_.server().request_count(), requests) << "a canceled one fetched nothing";
    }
  }
}

// The packages are written as local files and named by id; any list that is not exactly the
// emulator and the core, once each, is refused, and the order does not matter.
TEST_F(PackagePreparation, SourcesMustNameEachNeededPackageOnce) {
  const stdfs::path emulator_file = dir_.path() / "emulator.zip";
  const stdfs::path core_file = dir_.path() / "core.zip";
  fixtures::write_file(emulator_file, emulator_.archive);
  fixtures::write_file(core_file, core_.archive);
  const auto source = [](const std::string& id, const stdfs::path& file) {
    return R"({"packageId":")" + id + R"(","source":")" + file.string() + R"("})";
  };
  const std::string emulator = source(emulator_.id, emulator_file);
  const std::string core = source(core_.id, core_file);
  struct Case {
    std::string name, sources, code;
  };
  for (const Case& c : std::vector<Case>{
           {"only the emulator", "[" + emulator + "]", "PACKAGE_SELECTION"},
           {"the emulator twice", "[" + emulator + "," + emulator + "]", "PACKAGE_SELECTION"},
           {"another package for the core", "[" + emulator + "," + source("other", core_file) + "]",
            "PACKAGE_SELECTION"},
           {"none", "[]", "PACKAGE_SELECTION"},
           {"both, core first", "[" + core + "," + emulator + "]", "ok"},
       }) {
    SCOPED_TRACE(c.name);
    const CommandReply answer = prepare(R"({"profileId":"nes","sources":)" + c.sources + "}");
    if (c.code == "ok") {
      value_of(answer);
      EXPECT_TRUE(registered());
    } else {
      const LauncherError error = error_of(answer);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, "Selecione exatamente os pacotes indicados para este perfil.");
      EXPECT_FALSE(registered());
    }
  }
  // Every case, refused or not, read only local files, so the host saw no request.
  EXPECT_EQ(host_.server().request_count(), 0u);
}

TEST_F(PackagePreparation, ClosingAfterTheGateLeavesTheControlAtCancel) {
  // The test takes a gate slot itself and calls the body directly, as when a shutdown begins after
  // the gate has admitted the command.
  auto inside = app_->operation();
  ASSERT_TRUE(inside);
  // What shutdown does first, while this command already holds its slot.
  ASSERT_TRUE(app_->claim_closing());
  // This Cancel goes straight to the control and is not counted, so the preparation passes its
  // first check, takes the lock, sends Run, then sees closing and sends Cancel again.
  app_->package_control.send(DownloadControl::cancel);
  const auto refused = emulator_package_prepare(*app_, *inside, emulator_package_prepare_dispatched(*app_),
                                                "nes", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "APP_CLOSING");
  EXPECT_EQ(refused.error().message, "O aplicativo está encerrando as operações em andamento.");
  EXPECT_EQ(app_->package_control.get(), DownloadControl::cancel);
  // The lock was released when the refused call returned.
  EXPECT_FALSE(app_->package_lock.locked());
  EXPECT_EQ(host_.server().request_count(), 0u);
}

TEST_F(PackagePreparation, AFailedCoreIsTheOnlyPackageFetchedAgain) {
  // The shared flag fails only the first core request with 404; every later request falls to the
  // host.
  host_.set_script([this, failed = std::make_shared<bool>(false)](Exchange& exchange) {
    if (exchange.request().path() != "/packages/" + core_.id || *failed) return false;
    *failed = true;
    exchange.respond(404);
    return true;
  });
  EXPECT_EQ(error_of(prepare()).code, "PACKAGE_HTTP");
  EXPECT_FALSE(registered());
  // The emulator archive stays on disk under its id and hash, so the retry fetches only the core.
  EXPECT_TRUE(stdfs::exists(dir_.path() / "emulators/packages" / emulator_.id / emulator_.sha256));

  value_of(prepare());
  EXPECT_TRUE(registered());
  EXPECT_EQ(host_.requests_for(emulator_.id), 1u);
  EXPECT_EQ(host_.requests_for(core_.id), 2u);
}

TEST_F(PackagePreparation, InstalledPackagesNeedNoDownloadLock) {
  value_of(prepare());
  const auto first = registered();
  ASSERT_TRUE(first);
  // Something else in its place, so the new write shows.
  EmulatorRegistration other = *first;
  other.binary_sha256 = std::string(64, '0');
  ASSERT_TRUE(app_->emulator_manager.save_registration(other));
  // Another download holds the downloads folder the whole time.
  const auto held = reserve_downloads(dir_.path());
  ASSERT_TRUE(held);
  const std::size_t requests = host_.server().request_count();
  const json::Value again = value_of(prepare());
  // The answer and the stored registration equal the first again, so the changed hash was written
  // over.
  EXPECT_EQ(again, registration_to_json(*first));
  EXPECT_EQ(registered(), first);
  EXPECT_EQ(host_.server().request_count(), requests);
}

TEST(PushIssue, ListsEachIssueOnceAndTheStatusIsNeverReadyAfterIt) {
  const LauncherError listed = LauncherError::make("PACKAGE_UNAVAILABLE", "Sem pacote.");
  struct Case {
    LauncherError pushed;
    std::size_t issues;
  };
  // Starting from one listed issue, a duplicate of code and message adds nothing, while a change
  // to either one adds it.
  for (const Case& c : std::vector<Case>{{listed, 1u},
                                         {LauncherError::make("PACKAGE_UNAVAILABLE", "Outro texto."), 2u},
                                         {LauncherError::make("CORE_MISSING", "Sem pacote."), 2u}}) {
    SCOPED_TRACE(c.pushed.code + " " + c.pushed.message);
    // Each status starts ready, so each case also checks that ready is cleared even when the issue
    // is a duplicate.
    PreparationStatus status{"nes", true, {listed}};
    push_issue(status, c.pushed);
    EXPECT_FALSE(status.ready);
    ASSERT_EQ(status.issues.size(), c.issues);
    EXPECT_EQ(status.issues.back(), c.pushed);
  }
  PreparationStatus ready{"nes", true, {}};
  push_issue(ready, listed);
  EXPECT_EQ(ready, (PreparationStatus{"nes", false, {listed}}));
}

// The settings screen's list on a host the reviewed packages serve: a
// standalone emulator that is registered can be configured, RetroArch never
// can, and an unregistered profile has no registration.
TEST(ProfileStates, EveryProfileInTableOrderWithWhatTheSettingsShow) {
  testing::TempDir dir;
  testing::EmulatorBed bed(dir.path(), HostTarget::windows_x64);
  bed.register_profile("nes");
  bed.register_profile("nds");
  const auto states = profile_states(bed.manager()).value();
  // The bed's profile table holds 20 profiles, nes first and ps3 last.
  ASSERT_EQ(states.size(), 20u);
  EXPECT_EQ(states.front().profile.id, "nes");
  EXPECT_EQ(states.back().profile.id, "ps3");
  std::map<std::string, ProfileState> by_id;
  // States are copied into a map by profile id, so the checks below look profiles up by name
  // rather than by place.
  for (const ProfileState& state : states) by_id.emplace(std::string(state.profile.id), state);

  const ProfileState& nds = by_id.at("nds");
  EXPECT_TRUE(nds.registration.has_value());
  EXPECT_TRUE(nds.can_configure);
  EXPECT_FALSE(nds.packages.empty());
  const ProfileState& nes = by_id.at("nes");
  EXPECT_TRUE(nes.registration.has_value());
  EXPECT_FALSE(nes.can_configure) << "RetroArch has no configuration session";
  const ProfileState& psx = by_id.at("psx");
  EXPECT_FALSE(psx.registration.has_value());
  EXPECT_FALSE(psx.can_configure);
  EXPECT_FALSE(psx.status.ready);

  const json::Value written = nds.to_json();
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"profile", "registration", "status", "packages", "canConfigure"}));
  EXPECT_EQ(by_id.at("psx").to_json()["registration"], nullptr);
}

// Where no reviewed package serves the host, the package choice's refusal is
// an issue, listed once even when the readiness check already named it.
TEST(ProfileStates, AHostWithoutPackagesListsItsRefusalOnce) {
  testing::TempDir dir;
  // No reviewed package serves an unsupported host, so every profile must list PACKAGE_UNAVAILABLE
  // at least once.
  testing::EmulatorBed bed(dir.path(), HostTarget::unsupported);
  const std::vector<ProfileState> states = profile_states(bed.manager()).value();
  for (const ProfileState& state : states) {
    SCOPED_TRACE(std::string(state.profile.id));
    EXPECT_FALSE(state.status.ready);
    EXPECT_TRUE(state.packages.empty());
    std::size_t unavailable = 0;
    for (const LauncherError& issue : state.status.issues) unavailable += issue.code == "PACKAGE_UNAVAILABLE";
    EXPECT_GE(unavailable, 1u);
    // Comparing every pair shows that no issue was listed twice.
    for (std::size_t i = 0; i < state.status.issues.size(); ++i)
      for (std::size_t j = i + 1; j < state.status.issues.size(); ++j)
        EXPECT_FALSE(state.status.issues[i] == state.status.issues[j]) << state.status.issues[i].code;
  }
}

// Registered RetroArch profiles on a Windows launcher whose cores have grown
// a long (sparse) tail, so every check of them hashes for a good while.
class LongChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"nes", "snes", "psx", "fds"}) {
      const EmulatorRegistration registration = bed_.register_profile(id);
      ASSERT_TRUE(registration.core);
      // Each core grows to one MiB below kBinaryHashLimit, so a hash of it reads a long file
      // without passing the limit.
      stdfs::resize_file(*registration.core, kBinaryHashLimit - 1024 * 1024);
      cores_.push_back(*registration.core);
    }
    // One nes game in the store gives game_prepare a game to check.
    auto store = CatalogStore::open(bed_.root() / "library.sqlite").value();
    ASSERT_TRUE(store.apply_snapshot(testing::make_snapshot({testing::make_game(kGame, "Jogo", "nes", 2048)}),
                                     "2024-01-01T00:00:00Z"));
    app_.reset(new AppState(
        testing::app_state(bed_.root(), {.store = std::move(store), .emulators = bed_.manager()})));
  }

  // One of the cores is open in this process: a check is reading it.
  bool reading_a_core() const {
    std::error_code error;
    // Each entry under /proc/self/fd links to a file this process holds open; errors are ignored,
    // so a descriptor closed meanwhile simply does not match.
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd", error)) {
      const stdfs::path target = stdfs::read_symlink(entry.path(), error);
      if (!error && std::find(cores_.begin(), cores_.end(), target) != cores_.end()) return true;
    }
    return false;
  }

  const std::string kGame = testing::game_id(7);
  testing::TempDir dir_;
  testing::EmulatorBed bed_{dir_.path(), HostTarget::windows_x64};
  std::vector<stdfs::path> cores_;
  std::unique_ptr<AppState> app_;
};

TEST_F(LongChecks, AStopEndsTheHashingOfBothUngatedChecks) {
  std::stop_source stop;
  // The stop is requested before either call, so both end on their first look at the token.
  stop.request_stop();
  const auto profiles = emulator_profiles(*app_, stop.get_token());
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error(), hash_interrupted()) << "an error, not an issue of the profile";
  const auto prepared = game_prepare(*app_, kGame, stop.get_token());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), hash_interrupted());
}

// The window has closed and the router goes while emulator_profiles hashes:
// the check ends at its next chunk instead of holding the process (and its
// session lock) until every core is hashed.
TEST_F(LongChecks, TheRouterGoingEndsAnEmulatorListThatIsHashing) {
  std::promise<CommandReply> answered;
  std::future<CommandReply> answer = answered.get_future();
  testing::RecordingAppHandle handle;
  // The router is on the heap so the test can destroy it while the check is running.
  auto router = std::make_unique<CommandRouter>(*app_, handle);
  router->dispatch("emulator_profiles", nullptr,
                   Responder([&answered](CommandReply a) { answered.set_value(std::move(a)); }));
  // Waits until a core is open or the answer has come; the next assertion rejects the second.
  ASSERT_TRUE(testing::eventually([&] {
    return reading_a_core() || answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the check was seen reading a core before it answered";
  // Destroying the router stops its token; by the time reset returns, the check has answered with
  // hash_interrupted.
  router.reset();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "answered before the router was gone";
  EXPECT_EQ(error_of(answer.get()), hash_interrupted());
}

}  // namespace
}  // namespace launcher
