/*
 * Drives FileSyncer over real files in a temporary folder and over a pipe whose sync fails. It
 * checks that submitting past the pending limit blocks until workers free slots, that the first
 * failure sticks to later submits and waits, and that dropping a syncer with files still queued
 * returns.
 */
#include "archive/file_syncer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

fs::UniqueFd written_file(const testing::TempDir& dir, const std::string& name) {
  // O_EXCL makes a reused name fail the expectation instead of reopening an old file.
  auto file = fs::open_at(AT_FDCWD, dir.path() / name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  EXPECT_TRUE(file);
  EXPECT_TRUE(fs::write_all(file->get(), name));
  return std::move(*file);
}

// A pipe cannot be synced (EINVAL), which stands in for a disk that fails.
fs::UniqueFd unsyncable() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  return fs::UniqueFd(ends[1]);
}

TEST(FileSyncer, SyncsEveryFileHandedOverWithFewSlots) {
  testing::TempDir dir;
  // Two threads and three slots against 50 files, so submit must block and resume many times.
  FileSyncer syncer(2, 3);
  EXPECT_TRUE(syncer.wait());  // nothing handed over yet
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(syncer.submit(written_file(dir, "f" + std::to_string(i))));
  EXPECT_TRUE(syncer.wait());
  // A syncer keeps accepting files after a successful wait.
  ASSERT_TRUE(syncer.submit(written_file(dir, "later")));
  EXPECT_TRUE(syncer.wait());
}

TEST(FileSyncer, FirstFailureIsKeptAndRefusesTheRest) {
  testing::TempDir dir;
  FileSyncer syncer(4, 8);
  ASSERT_TRUE(syncer.submit(written_file(dir, "good")));
  ASSERT_TRUE(syncer.submit(unsyncable()));
  EXPECT_EQ(syncer.wait().error(), errors::filesystem());
  EXPECT_EQ(syncer.submit(written_file(dir, "after")).error(), errors::filesystem());
  EXPECT_EQ(syncer.wait().error(), errors::filesystem());
}

TEST(FileSyncer, DroppedWithFilesStillQueued) {
  testing::TempDir dir;
  // One thread and 64 slots: all 64 submits fit without blocking, so the reset meets a full queue.
  auto syncer = std::make_unique<FileSyncer>(1, 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(syncer->submit(written_file(dir, "f" + std::to_string(i))));
  syncer.reset();  // joins without waiting for the queue
}

}  // namespace
}  // namespace launcher
