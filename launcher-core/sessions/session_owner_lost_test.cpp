// A launcher that dies with a session running: its supervisor ends the
// emulator and records the loss, and the next launcher starts at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sessions/session_history.hpp"
#include "sessions/session_manager.hpp"
#include "support/file_lock.hpp"
#include "support/uuid.hpp"
#include "testing/archive_builders.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/session_bed.hpp"
#include "testing/supervisor_client.hpp"
#include "testing/supervisor_host.hpp"

namespace launcher {
namespace {

using fixtures::read_file;
using fixtures::read_file_if_present;

// The supervisor, orphaned by the launcher's death, becomes our child, so
// its end can be seen and reaped here.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(SessionOwnerLost, TheSupervisorEndsTheSessionOfAKilledLauncher) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::SessionBed bed;
  const std::string marker = "marker-" + uuid::generate_v4().text();
  testing::SupervisorClient launcher_process(
      LAUNCHER_SESSION_LAUNCHER_CHILD, {bed.data().string(), bed.counted(testing::supervisor_host()).string(),
                                        testing::fake_emulator().string(), testing::SessionBed::nes_game(0),
                                        "--note", marker, "--announce", "--wait"});
  ASSERT_TRUE(launcher_process.started());
  const auto line = launcher_process.read_line();
  ASSERT_TRUE(line && line->starts_with("launched "));
  Session launched;
  launched.id = line->substr(9);
  launched.game_id = testing::SessionBed::nes_game(0);
  ASSERT_EQ(bed.starts().size(), 1u);
  const pid_t supervisor = bed.starts()[0];
  ASSERT_TRUE(testing::eventually([&] {
    return read_file_if_present(bed.data() / "logs/sessions" / launched.id / "stdout.log") == "ready\n";
  }));

  ASSERT_EQ(::kill(launcher_process.pid(), SIGKILL), 0);
  EXPECT_EQ(launcher_process.wait(), 128 + SIGKILL);

  // The lock went with the process: free at once, and a new manager starts.
  {
    auto lock = FileLock::try_acquire_path(bed.data() / "locks/sessions.lock");
    EXPECT_TRUE(lock.has_value());
  }
  SessionManagerOptions options;
  options.builder = testing::stand_in_builder(testing::fake_emulator(), {"--wait"}, bed.temp().path());
  auto next = bed.start(options, testing::supervisor_host());
  ASSERT_TRUE(next) << next.error();

  ASSERT_TRUE(testing::eventually([&] { return reaped(supervisor); }));
  EXPECT_FALSE(testing::process_with_marker(marker));
  const auto row = bed.row(launched);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, session_status::stopped);
  ASSERT_TRUE(row->error);
  EXPECT_EQ(row->error->code, "SESSION_OWNER_LOST");
  EXPECT_TRUE(row->ended_at);
  EXPECT_TRUE(next->active_sessions().empty());
}

}  // namespace
}  // namespace launcher
