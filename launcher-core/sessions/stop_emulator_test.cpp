/*
 * Runs stop_owned_child against a fake emulator child that writes each signal it receives to a
 * file, one number per line. A fake application lookup counts how often it is asked. The cases
 * cover a process that quits after the request, one that ignores it and is killed, one that had
 * already ended, an application that refuses, a Wii game's second request, and a Wii configuration
 * session that gets only one request.
 */
#include "sessions/stop_emulator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "testing/fake_emulator.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// As on Linux, no process is an application, unless the test makes the
// lookup find one that refuses to terminate (a desktop this machine lacks).
class Applications final : public RunningApplications {
 public:
  // With refusing false, every lookup finds nothing, so stop_owned_child falls back to SIGTERM.
  explicit Applications(bool refusing = false) : refusing_(refusing) {}

  // Counts every lookup, including the one for a second request.
  std::unique_ptr<RunningApplication> find(pid_t) override {
    ++lookups;
    if (!refusing_) return nullptr;
    return std::make_unique<Refusing>();
  }
  bool can_activate() const override { return false; }

  std::atomic<int> lookups{0};

 private:
  struct Refusing final : RunningApplication {
    bool finished_launching() override { return true; }
    bool activate() override { return false; }
    // A false return makes request_process_exit fail, which leads to the immediate kill with
    // SESSION_CLOSE_FAILED.
    bool terminate() override { return false; }
  };
  bool refusing_;
};

// Only the id, profile and purpose are set, since stop_owned_child reads nothing else of the
// session.
Session session(std::string profile_id = "snes", std::string_view purpose = session_purpose::game) {
  Session value;
  value.id = "6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
  value.profile_id = std::move(profile_id);
  value.purpose = purpose;
  return value;
}

// Short enough for the suite, long enough that no step lands early.
SessionTimings timings(std::chrono::milliseconds exit_deadline, std::chrono::milliseconds wii_second = 5s) {
  // All other limits keep their defaults.
  SessionTimings value;
  value.exit_deadline = exit_deadline;
  value.wii_second_request = wii_second;
  return value;
}

class StopEmulator : public ::testing::Test {
 protected:
  // The fake records its signals, has its handlers in place when this
  // returns, and otherwise behaves as `behaviour` says.
  OwnedProcess start(std::vector<std::string> behaviour) {
    // The record path comes first, then the test's behaviour, then the flags that make the fake
    // announce itself and keep running.
    std::vector<std::string> args = {"--record-signals", record().string()};
    args.insert(args.end(), behaviour.begin(), behaviour.end());
    args.insert(args.end(), {"--announce", "--wait"});
    SpawnRequest request;
    request.program = testing::fake_emulator();
    request.args = args;
    auto started = OwnedProcess::spawn(request);
    if (!started) ADD_FAILURE() << started.error().describe();
    std::string said;
    char byte;
    while (said.size() < 6 && ::read(started->stdout_reader.get(), &byte, 1) == 1) said.push_back(byte);
    // Reading up to six bytes one at a time waits for the announcement, so no signal is sent
    // before the fake's handlers are in place. A short read ends the loop and fails this check.
    EXPECT_EQ(said, "ready\n");
    return std::move(started->process);
  }

  std::filesystem::path record() const { return dir_ / "signals"; }
  std::string received() const {
    std::ifstream in(record());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
};

TEST_F(StopEmulator, AnEmulatorThatQuitsAfterTheRequestEndsWithoutError) {
  OwnedProcess process = start({"--quit-after-term", "20"});
  Applications applications;
  auto stopped = stop_owned_child(process, session(), applications, timings(30s));
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_TRUE(WIFEXITED(stopped->status) && WEXITSTATUS(stopped->status) == 0) << stopped->status;
  EXPECT_FALSE(stopped->error);
  // 15 is SIGTERM on Linux, so exactly one signal request was sent.
  EXPECT_EQ(received(), "15\n");
  // One lookup means one request was sent, through the application path first.
  EXPECT_EQ(applications.lookups, 1);
}

TEST_F(StopEmulator, AnEmulatorThatIgnoresTheRequestIsKilledAtTheDeadline) {
  OwnedProcess process = start({"--ignore-term"});
  Applications applications;
  auto stopped = stop_owned_child(process, session(), applications, timings(100ms));
  ASSERT_TRUE(stopped) << stopped.error().describe();
  // The low seven bits of a wait status hold the terminating signal.
  EXPECT_EQ(stopped->status & 0x7f, SIGKILL);
  EXPECT_EQ(stopped->error, session_forced());
  EXPECT_EQ(received(), "15\n");
}

TEST_F(StopEmulator, AnEmulatorThatHadEndedIsNotAsked) {
  OwnedProcess process = start({"--quit-after-term", "0"});
  // The test ends and reaps the child itself, so stop_owned_child finds it already ended.
  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  auto status = process.wait();
  ASSERT_TRUE(status);
  Applications applications;
  auto stopped = stop_owned_child(process, session(), applications, timings(30s));
  ASSERT_TRUE(stopped);
  // The same status comes back after the earlier reap, and zero lookups show no request was made.
  EXPECT_EQ(stopped->status, *status);
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(applications.lookups, 0);
}

TEST_F(StopEmulator, AnApplicationThatRefusesIsKilledAtOnce) {
  OwnedProcess process = start({"--ignore-term"});
  Applications applications(/*refusing=*/true);
  // A one-hour deadline would hang the suite if the kill waited for it, so passing shows the kill
  // happens at once.
  auto stopped = stop_owned_child(process, session(), applications, timings(1h));
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_EQ(stopped->status & 0x7f, SIGKILL);
  EXPECT_EQ(stopped->error, session_close_failed());
  // It was asked through the desktop, never with a signal.
  EXPECT_EQ(received(), "");
}

TEST_F(StopEmulator, AWiiGameGetsASecondRequest) {
  OwnedProcess process = start({"--quit-after-term", "0", "2"});
  Applications applications;
  // A 50 ms second-request delay keeps the suite fast. The two recorded signals show both requests
  // went out as SIGTERM.
  auto stopped = stop_owned_child(process, session("wii"), applications, timings(30s, 50ms));
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_TRUE(WIFEXITED(stopped->status) && WEXITSTATUS(stopped->status) == 0) << stopped->status;
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(received(), "15\n15\n");
}

TEST_F(StopEmulator, TheWiiConfigurationGetsOneRequestLikeAnyOther) {
  OwnedProcess process = start({"--ignore-term"});
  Applications applications;
  auto stopped = stop_owned_child(process, session("wii", session_purpose::configuration), applications,
                                  timings(200ms, 20ms));
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_EQ(stopped->status & 0x7f, SIGKILL);
  EXPECT_EQ(stopped->error, session_forced());
  EXPECT_EQ(received(), "15\n");
}

}  // namespace
}  // namespace launcher
