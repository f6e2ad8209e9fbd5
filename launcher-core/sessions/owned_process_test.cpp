/*
 * Exercises OwnedProcess against the fake emulator. The tests check exit codes and ending signals
 * kept after the first wait, the release of a traced stop, and waits given up by deadline or stop
 * that lose nothing. They also cover a poll loop woken by the outcome hook, the kill on release, a
 * failed start that leaves no thread, and a kill after the end that never reaches a reused process
 * id. The helpers start the fake with flags, wait for its "ready\n" line and count this process's
 * threads.
 */
#include "sessions/owned_process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/poll_signal.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;

SpawnRequest fake(std::vector<std::string> args) {
  SpawnRequest request;
  request.program = testing::fake_emulator();
  request.args = std::move(args);
  return request;
}

// A failed spawn is recorded as a test failure, together with its description.
OwnedProcess::Started start(std::vector<std::string> args) {
  auto started = OwnedProcess::spawn(fake(std::move(args)));
  if (!started) ADD_FAILURE() << started.error().describe();
  return std::move(*started);
}

// Blocks until the fake has set up its handlers and said so.
void await_announcement(const fs::UniqueFd& output) {
  // Reads one byte at a time and stops after six, the length of "ready\n", so no later output is
  // consumed.
  std::string said;
  char byte;
  while (said.size() < 6 && ::read(output.get(), &byte, 1) == 1) said.push_back(byte);
  ASSERT_EQ(said, "ready\n");
}

// Counts the entries of /proc/self/task other than "." and "..", which is one per thread of this
// process.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

TEST(OwnedProcess, ReportsAnExitCodeAndKeepsIt) {
  auto started = start({"--exit", "3"});
  auto& process = started.process;
  auto status = process.wait();
  ASSERT_TRUE(status) << status.error().describe();
  // The low seven bits hold the ending signal and bits 8 to 15 the exit code; for exit 3 the
  // status is 0x0300, which gives 0 and 3.
  EXPECT_EQ(*status & 0x7f, 0);
  EXPECT_EQ((*status >> 8) & 0xff, 3);
  // The second wait cannot block: the outcome is cached, the child long gone.
  auto again = process.wait_until(rt::Clock::now());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, *status);
  auto asked = process.try_wait();
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ(**asked, *status);
}

TEST(OwnedProcess, ReportsTheSignalThatEndedIt) {
  auto started = start({"--kill-self", "9"});
  auto status = started.process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status & 0x7f, SIGKILL);
}

TEST(OwnedProcess, ATracedStopIsReleasedAndTheChildRunsOn) {
  auto started = start({"--trace-stop"});
  auto status = started.process.wait();
  ASSERT_TRUE(status);
  // The fake is expected to stop under tracing, then, once detached, run on and exit with code 7
  // rather than stay stopped.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(OwnedProcess, AnAbandonedWaitLosesNothing) {
  auto started = start({"--announce", "--wait"});
  auto& process = started.process;
  await_announcement(started.stdout_reader);
  // Three waits that give up while the fake still waits: a 10 ms deadline, a stop requested before
  // a one-hour deadline, and try_wait. All three return nothing, and the later SIGTERM status is
  // still delivered.
  auto early = process.wait_until(rt::deadline_after(10ms));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = process.wait_until(rt::deadline_after(1h), stop.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  auto asked = process.try_wait();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);

  ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
  auto status = process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status & 0x7f, SIGTERM);
}

TEST(OwnedProcess, TheEndWakesAPollLoop) {
  auto started = start({"--announce", "--wait"});
  auto& process = started.process;
  await_announcement(started.stdout_reader);
  auto signal = poll_signal();
  ASSERT_TRUE(signal);
  auto sender = std::make_shared<PollSignalSender>(std::move(signal->sender));
  // The hook is registered before start_kill, so the end cannot slip in between; the infinite poll
  // then returns only once the hook has sent.
  rt::WakeHook hook = process.on_outcome([sender] { sender->send(); });
  ASSERT_TRUE(process.start_kill());
  pollfd entry{signal->receiver.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, -1), 1);
  auto status = process.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status & 0x7f, SIGKILL);
}

TEST(OwnedProcess, ReleasingItKillsAChildThatStillRuns) {
  auto started = start({"--announce", "--wait"});
  await_announcement(started.stdout_reader);
  const pid_t pid = started.process.pid();
  { OwnedProcess released(std::move(started.process)); }
  // Reaped by the time the release returned: the pipe has reached its end
  // and the process id names nothing.
  char byte;
  EXPECT_EQ(::read(started.stdout_reader.get(), &byte, 1), 0);
  // Signal 0 only checks whether the process id names a process; ESRCH shows that nothing holds
  // it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(OwnedProcess, AMissingProgramLeavesNoThread) {
  testing::TempDir dir;
  const std::size_t before = thread_count();
  SpawnRequest request = fake({});
  // A name inside an empty temporary folder, so the start fails with ENOENT. The unchanged thread
  // count shows the wait thread was joined.
  request.program = dir / "nao-existe";
  auto started = OwnedProcess::spawn(request);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().error_number(), ENOENT);
  EXPECT_EQ(thread_count(), before);
}

// A kill after the end is known must never reach the process id again: by
// then it may name a newcomer. Where this process may steer the next process
// id (root can write ns_last_pid), the newcomer is made for real.
TEST(OwnedProcess, KillingAfterTheEndSendsNothing) {
  testing::TempDir dir;
  auto started = start({"--exit", "0"});
  auto& process = started.process;
  ASSERT_TRUE(process.wait());
  // With the status cached, neither call sends anything, and kill returns at once from the cached
  // status.
  EXPECT_TRUE(process.start_kill());
  EXPECT_TRUE(process.kill());

  const pid_t old_pid = process.pid();
  std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
  if (!last_pid) GTEST_SKIP() << "the next process id cannot be chosen here (needs root)";
  const std::filesystem::path record = dir / "signals";
  std::optional<SpawnedChild> newcomer;
  for (int attempt = 0; attempt < 50 && !newcomer; ++attempt) {
    // Writing old_pid - 1 to ns_last_pid makes old_pid the next id handed out, unless another
    // process takes it first. Up to 50 tries are made, and each child with the wrong id is killed
    // and reaped.
    last_pid << old_pid - 1 << std::flush;
    SpawnRequest request =
        fake({"--record-signals", record.string(), "--quit-after-term", "0", "--announce", "--wait"});
    request.stdout_stream = ChildStream::pipe;
    auto child = spawn_child(request);
    ASSERT_TRUE(child);
    if (child->pid == old_pid) {
      newcomer = std::move(*child);
    } else {
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, nullptr, 0);
    }
  }
  if (!newcomer) GTEST_SKIP() << "another process kept taking the process id";
  await_announcement(newcomer->stdout_pipe);

  // The old process's id now names the newcomer, so this start_kill must send nothing.
  EXPECT_TRUE(process.start_kill());
  // Only this TERM reaches the newcomer; had the kill gone out, it would
  // have died of SIGKILL first.
  ASSERT_EQ(::kill(newcomer->pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(newcomer->pid, &status, 0), newcomer->pid);
  // Exit code 0 after the TERM, rather than death by SIGKILL, shows that start_kill reached
  // nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace launcher
