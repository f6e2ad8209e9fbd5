/*
 * Tests the capture of emulator output into session logs and the creation of each session's log
 * folder. The copy_log tests feed a pipe from make_pipe into a file made by new_file, with a stop
 * signal from poll_signal, and compare the file with fake_output of the same length, plus the
 * limit and open-channel markers where expected_log and the test call for them. LogCapture runs
 * the same copy on its own thread and reports through join. The last test captures both streams of
 * a real fake emulator started through OwnedProcess, one of them held open by a process it left
 * behind.
 */
#include "sessions/session_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sessions/owned_process.hpp"
#include "sessions/session_protocol.hpp"
#include "testing/archive_builders.hpp"
#include "testing/fake_emulator.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::fake_output;

// A UUID, the only form of session id open_session_logs accepts; "../../etc" below is one it
// refuses.
constexpr std::string_view kSessionId = "6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
constexpr std::size_t kMebibyte = 1024 * 1024;

using fixtures::read_file;

// Each end is owned, so resetting or destroying the write end ends the pipe for the reader.
struct PipeEnds {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

// O_CLOEXEC keeps both ends out of any process spawned meanwhile, where an inherited write end
// would keep the pipe from ending.
PipeEnds make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return PipeEnds{fs::UniqueFd(ends[0]), fs::UniqueFd(ends[1])};
}

// O_EXCL makes the call fail on an existing file, as the session's log files are required to be
// new.
fs::UniqueFd new_file(const std::filesystem::path& path) {
  return fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// What a log holds after `written` bytes of the pattern went through it.
std::string expected_log(std::size_t written) {
  // With the limit of 4'194'304 bytes, 4'194'303 written gives the whole pattern and no marker;
  // exactly 4'194'304 already gives the full limit followed by the limit marker.
  if (written < kSessionLogLimit) return fake_output(written);
  return fake_output(kSessionLogLimit) + std::string(kLogLimitMarker);
}

// Pins the byte lengths of both markers, 34 and 56.
TEST(CopyLog, MarkersAreTheirStatedSizes) {
  EXPECT_EQ(kLogLimitMarker.size(), 34u);
  EXPECT_EQ(kLogOpenMarker.size(), 56u);
}

TEST(CopyLog, KeepsTheFirstFourMebibytesAndDrainsTheRest) {
  // An empty stream, one byte short of the limit, exactly the limit, and 10 MiB, far past it, so
  // most bytes must be read and dropped.
  for (std::size_t size : {std::size_t{0}, kSessionLogLimit - 1, kSessionLogLimit, 10 * kMebibyte}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    PipeEnds pipe = make_pipe();
    auto stop = poll_signal();
    ASSERT_TRUE(stop);
    // The writer ends on its own only if the capture never lets the pipe
    // stay full; the stop is never sent.
    std::thread writer([size, write_end = std::move(pipe.write)] {
      EXPECT_TRUE(fs::write_all(write_end.get(), fake_output(size)));
    });
    // Runs on this thread; it can only return once the writer thread has finished and its lambda,
    // owner of the write end, is destroyed.
    auto copied = copy_log(std::move(pipe.read), new_file(dir / "stdout.log"), stop->receiver, 1s);
    writer.join();
    ASSERT_TRUE(copied) << copied.error();
    // The stop was never raised, so the copy ended on the end of the pipe, not on a drain.
    EXPECT_FALSE(stop->receiver.raised());
    EXPECT_EQ(read_file(dir / "stdout.log"), expected_log(size));
  }
}

TEST(CopyLog, APipeStillOpenAfterTheDrainTimeIsMarkedAndReported) {
  // One size under the limit and one over it, so the open-channel marker is checked both alone and
  // after the limit marker.
  for (std::size_t size : {std::size_t{100}, 5 * kMebibyte}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    PipeEnds pipe = make_pipe();
    auto stop = poll_signal();
    ASSERT_TRUE(stop);
    auto capture =
        LogCapture::start(std::move(pipe.read), new_file(dir / "stderr.log"), stop->receiver, 50ms);
    ASSERT_TRUE(capture);
    // The test keeps the write end for the whole case, so the pipe never ends; 5 MiB only goes
    // through because the capture keeps reading and dropping.
    ASSERT_TRUE(fs::write_all(pipe.write.get(), fake_output(size)));
    // Raised while the pipe is still open: after the 50 ms drain the capture gives up on it.
    stop->sender.send();
    auto result = capture->join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), session_log_open());
    // Order in the file: kept output, the limit marker if any, then the open-channel marker.
    EXPECT_EQ(read_file(dir / "stderr.log"), expected_log(size) + std::string(kLogOpenMarker));
  }
}

TEST(CopyLog, AStopAfterThePipeEndedChangesNothing) {
  testing::TempDir dir;
  PipeEnds pipe = make_pipe();
  auto stop = poll_signal();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(fs::write_all(pipe.write.get(), "fim\n"));
  pipe.write.reset();
  // A dropped sender counts as a stop.
  { PollSignalSender dropped(std::move(stop->sender)); }
  // A drain of one hour: the test finishing shows a pipe that has ended returns at once, stop
  // raised or not.
  auto copied = copy_log(std::move(pipe.read), new_file(dir / "stdout.log"), stop->receiver, 1h);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_file(dir / "stdout.log"), "fim\n");
}

TEST(CopyLog, AFailedWriteIsAFileSystemErrorWithoutMarker) {
  testing::TempDir dir;
  PipeEnds pipe = make_pipe();
  auto stop = poll_signal();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(fs::write_all(pipe.write.get(), "x"));
  pipe.write.reset();
  // Opened read-only, so the first write into it fails.
  fs::UniqueFd read_only(::open((dir / "log").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  auto copied = copy_log(std::move(pipe.read), std::move(read_only), stop->receiver, 1s);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, "FILESYSTEM_ERROR");
  // Empty: the failure returns at once and appends no marker.
  EXPECT_EQ(read_file(dir / "log"), "");
}

TEST(SessionLogs, AreNewFilesInTheSessionsFolder) {
  testing::TempDir dir;
  auto logs = open_session_logs(dir.path(), kSessionId);
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(logs->folder, dir / "logs" / "sessions" / std::string(kSessionId));
  for (const char* name : {"stdout.log", "stderr.log"}) {
    struct stat info {};
    ASSERT_EQ(::stat((logs->folder / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Mode 0600 and size 0, as open_session_logs promises.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
  }

  // The same session again: the files exist, and the first failure stops it.
  auto again = open_session_logs(dir.path(), kSessionId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "FILESYSTEM_ERROR");

  // An id shaped like a path climb is rejected with the supervisor protocol's error.
  auto not_an_id = open_session_logs(dir.path(), "../../etc");
  ASSERT_FALSE(not_an_id);
  EXPECT_EQ(not_an_id.error(), supervisor::protocol_error());
}

TEST(SessionLogs, ALinkOnTheWayIsRefused) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  std::filesystem::create_directory(dir / "logs");
  // The sessions folder is a link to a directory outside the data root.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "logs" / "sessions");
  auto logs = open_session_logs(dir.path(), kSessionId);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().code, "UNSAFE_MANAGED_PATH");
  // Nothing was created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Both streams of a real emulator, one of them held open by a process the
// emulator started and left behind.
TEST(SessionLogs, CaptureARealEmulatorWhoseChildKeepsStandardErrorOpen) {
  testing::TempDir dir;
  auto logs = open_session_logs(dir.path(), kSessionId);
  ASSERT_TRUE(logs) << logs.error();
  SpawnRequest request;
  request.program = testing::fake_emulator();
  request.args = {"--stdout", "100", "--stderr", "50", "--grandchild-holds-stderr", "60000", "--exit", "0"};
  auto started = OwnedProcess::spawn(request);
  ASSERT_TRUE(started) << started.error().describe();
  auto out_stop = poll_signal();
  auto err_stop = poll_signal();
  ASSERT_TRUE(out_stop && err_stop);
  // One capture per stream, each with a stop of its own and a 100 ms drain.
  auto out = LogCapture::start(std::move(started->stdout_reader), std::move(logs->stdout_log),
                               out_stop->receiver, 100ms);
  auto err = LogCapture::start(std::move(started->stderr_reader), std::move(logs->stderr_log),
                               err_stop->receiver, 100ms);
  ASSERT_TRUE(out && err);

  // The emulator is waited for first, since raising a stop tells the capture the emulator has
  // ended.
  auto status = started->process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  out_stop->sender.send();
  err_stop->sender.send();
  // Standard output ends with the emulator; standard error, still held by the grandchild, is
  // abandoned after the drain and reported as SESSION_LOG_OPEN.
  auto out_result = out->join();
  auto err_result = err->join();
  EXPECT_TRUE(out_result) << out_result.error();
  ASSERT_FALSE(err_result);
  EXPECT_EQ(err_result.error(), session_log_open());
  EXPECT_EQ(read_file(logs->folder / "stdout.log"), fake_output(100));
  EXPECT_EQ(read_file(logs->folder / "stderr.log"), fake_output(50) + std::string(kLogOpenMarker));
}

}  // namespace
}  // namespace launcher
