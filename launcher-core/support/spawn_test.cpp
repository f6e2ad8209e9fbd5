/*
 * Tests spawn_child by starting the fake emulator helper. With --dump, the tests expect it to
 * write what it received (arguments, environment, working folder, open descriptors, signal state)
 * into files in a temporary folder, which are then read back. Every child is reaped through
 * reaped_status before its results are trusted. Some tests change this process's environment,
 * signal dispositions or mask and restore them afterwards.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"

namespace launcher {
namespace {

using fixtures::read_file;
using testing::reaped_status;

// Splits NUL-terminated entries; bytes after the last NUL are dropped. "a\0\0b\0" gives {"a", "",
// "b"}, and an empty input gives an empty list.
std::vector<std::string> entries(const std::string& nul_separated) {
  std::vector<std::string> list;
  std::size_t start = 0;
  for (std::size_t end; (end = nul_separated.find('\0', start)) != std::string::npos; start = end + 1)
    list.push_back(nul_separated.substr(start, end - start));
  return list;
}

TEST(SpawnChild, PassesArgumentsEnvironmentAndFolderAsGiven) {
  testing::TempDir dir;
  ::setenv("LAUNCHER_SPAWN_INHERITED", "herdado", 1);
  ::setenv("LAUNCHER_SPAWN_REPLACED", "antigo", 1);
  SpawnRequest request;
  request.program = testing::fake_emulator();
  // Invalid UTF-8 bytes and an empty argument must arrive unchanged, the empty one still as its
  // own entry.
  request.args = {"--dump", dir.path().string(), "--note", std::string("arg \xff\x80 bytes"), "--note", ""};
  request.environment = {{"LAUNCHER_SPAWN_REPLACED", "novo\xfe"}, {"LAUNCHER_SPAWN_ADDED", "sim"}};
  request.working_directory = dir.path();
  auto child = spawn_child(request);
  ASSERT_TRUE(child) << child.error().describe();
  // Standard output defaults to inherit, so no pipe end comes back.
  EXPECT_FALSE(child->stdout_pipe);
  EXPECT_EQ(reaped_status(child->pid), 0);

  // The first entry is the program path, since spawn_child passes it as argv[0].
  EXPECT_EQ(entries(read_file(dir / "argv")),
            (std::vector<std::string>{testing::fake_emulator().string(), "--dump", dir.path().string(),
                                      "--note", "arg \xff\x80 bytes", "--note", ""}));
  const auto env = entries(read_file(dir / "env"));
  // Each entry must appear exactly once, so the replaced inherited value must be gone rather than
  // duplicated.
  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("LAUNCHER_SPAWN_INHERITED=herdado"), 1);
  EXPECT_EQ(count("LAUNCHER_SPAWN_REPLACED=novo\xfe"), 1);
  EXPECT_EQ(count("LAUNCHER_SPAWN_REPLACED=antigo"), 0);
  EXPECT_EQ(count("LAUNCHER_SPAWN_ADDED=sim"), 1);
  // The child's reported folder is compared with the canonical form of the temporary folder.
  EXPECT_EQ(read_file(dir / "cwd"), std::filesystem::canonical(dir.path()).string());
  ::unsetenv("LAUNCHER_SPAWN_INHERITED");
  ::unsetenv("LAUNCHER_SPAWN_REPLACED");
}

TEST(SpawnChild, ChildGetsOnlyItsStreamsAnEmptyMaskAndDefaultSignals) {
  testing::TempDir dir;
  // A descriptor someone forgot to mark close-on-exec, an ignored and a
  // blocked signal: none of them may reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  SpawnRequest request;
  request.program = testing::fake_emulator();
  request.args = {"--dump", dir.path().string()};
  auto child = spawn_child(request);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().describe();
  EXPECT_EQ(reaped_status(child->pid), 0);
  // Exactly descriptors 0, 1 and 2, so the leaked one did not reach the child.
  EXPECT_EQ(read_file(dir / "fds"), "0\n1\n2\n");
  const std::string signals = read_file(dir / "signals");
  // rfind from position 0 is a prefix test; an all-zero SigBlk means the child's mask is empty.
  ASSERT_EQ(signals.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << signals;
  // glibc's posix_spawn sets its own two internal signals (32 and 33, which
  // no program may use) to ignored where this process handles them; every
  // other signal must be at its default.
  const unsigned long long ignored = std::stoull(signals.substr(signals.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << signals;
}

TEST(SpawnChild, StreamsGoWhereAsked) {
  SpawnRequest request;
  request.program = testing::fake_emulator();
  // Standard output goes to a pipe whose content must equal fake_output(30), and standard error
  // goes to /dev/null.
  request.args = {"--stdout", "30", "--stderr", "5"};
  request.stdout_stream = ChildStream::pipe;
  request.stderr_stream = ChildStream::null;
  auto child = spawn_child(request);
  ASSERT_TRUE(child) << child.error().describe();
  EXPECT_FALSE(child->stdin_pipe);
  EXPECT_FALSE(child->stderr_pipe);
  ASSERT_TRUE(child->stdout_pipe);
  // The output is read before the child is reaped.
  auto output = fs::read_all(child->stdout_pipe.get(), 1000);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, testing::fake_output(30));
  EXPECT_EQ(reaped_status(child->pid), 0);
}

TEST(SpawnChild, ReportsWhatKeptTheChildFromStarting) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    SpawnRequest request;
    int error_number;
  };
  // Aggregate order is program, args, environment, working folder. ENOENT is expected from the
  // start itself, and EINVAL from validation before anything starts.
  SpawnRequest missing{dir / "nao-existe", {}, {}, std::nullopt};
  SpawnRequest bad_folder{testing::fake_emulator(), {}, {}, dir / "nao-existe"};
  // The explicit length keeps the embedded NUL, which a plain C string literal would end at.
  SpawnRequest nul_argument{testing::fake_emulator(), {std::string("a\0b", 3)}, {}, std::nullopt};
  SpawnRequest bad_name{testing::fake_emulator(), {}, {{"A=B", "c"}}, std::nullopt};
  for (const auto& [name, request, error_number] : std::initializer_list<Case>{
           {"missing program", missing, ENOENT},
           {"missing working folder", bad_folder, ENOENT},
           {"NUL in an argument", nul_argument, EINVAL},
           {"= in a variable name", bad_name, EINVAL},
       }) {
    SCOPED_TRACE(name);
    auto child = spawn_child(request);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().error_number(), error_number);
  }
}

TEST(SpawnChild, ANewSessionLeavesOurProcessGroupAndTerminal) {
  for (const bool new_session : {false, true}) {
    SCOPED_TRACE(new_session);
    SpawnRequest request;
    request.program = testing::fake_emulator();
    // --wait keeps the child alive, so its session and group can be read before it is killed and
    // reaped.
    request.args = {"--wait"};
    request.new_session = new_session;
    auto child = spawn_child(request);
    ASSERT_TRUE(child) << child.error().describe();
    // posix_spawn returns once the program runs, so the session is settled.
    const pid_t session = ::getsid(child->pid);
    const pid_t group = ::getpgid(child->pid);
    ::kill(child->pid, SIGKILL);
    reaped_status(child->pid);
    // Without a new session, the child must share this process's session and process group.
    EXPECT_EQ(session, new_session ? child->pid : ::getsid(0));
    EXPECT_EQ(group, new_session ? child->pid : ::getpgrp());
  }
}

}  // namespace
}  // namespace launcher
