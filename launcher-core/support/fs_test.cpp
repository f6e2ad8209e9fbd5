/*
 * Exercises the fs primitives with GoogleTest, each test in a fresh temporary folder: ownership by
 * UniqueFd, open_at and open_entry_at, path_of, reads and writes over files and pipes, flushing,
 * atomic replacement and free space. FsTest owns the folder and offers path() and entries(); most
 * tests end by comparing entries() with an exact list, which is how they prove that no temporary
 * or stray file was left behind. Small helpers build files (spit, slurp), descriptors
 * (open_or_die, make_pipe) and payloads (sample_bytes). Process-wide state is changed only
 * idempotently (ignore_sigpipe) or inside a forked child (the file size limit).
 */
#include "support/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace launcher::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  stdfs::path path(std::string_view name) const { return dir_ / name; }

  // The listing holds only names directly in the folder, and it is sorted because directory
  // iteration order is unspecified; tests can then compare it with an exact vector.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Each test gets its own folder, so short names such as "f" and "target" never meet another
  // test's files.
  testing::TempDir dir_{"launcher-fs"};
};

// A file that cannot be opened reads as an empty string, because the failed stream yields no
// characters; callers compare the result instead of checking errors.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates without checking for errors; a failed write surfaces in the assertions that
// follow.
void spit(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// F_GETFD has no side effect and fails with EBADF on a closed number. The answer is only
// meaningful while nothing else opens a descriptor in between, since the kernel hands out the
// lowest free number again.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Not a repeating short pattern, so a chunk written twice or skipped shows.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The fixed seed gives the same bytes on every run. Each step wraps modulo 2^32 through unsigned
  // arithmetic, and only the top byte is kept because the low bits of such a step repeat with
  // short periods.
  std::uint32_t state = 0x12345678;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// ASSERT_* can only be used in functions returning void, so a failure is recorded with EXPECT and
// an empty UniqueFd is returned; the caller's later checks then fail on it.
UniqueFd open_or_die(const stdfs::path& path, int flags, mode_t mode = 0644) {
  auto fd = open_at(AT_FDCWD, path, flags, mode);
  EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().describe());
  return fd ? std::move(*fd) : UniqueFd();
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are owned, so a test can drop one end with reset() and so give the other end end of
// file or EPIPE.
Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// ---- UniqueFd ----

TEST_F(FsTest, UniqueFdClosesExactlyOnceAcrossMovesResetAndRelease) {
  UniqueFd first = open_or_die(path("a"), O_RDWR | O_CREAT);
  const int number = first.get();
  ASSERT_TRUE(first);

  // The move keeps the same number and leaves the source reporting empty through operator bool.
  UniqueFd moved(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(moved.get(), number);
  first.reset();  // an empty owner must not close anything
  EXPECT_TRUE(is_open(number));

  UniqueFd other = open_or_die(path("b"), O_RDWR | O_CREAT);
  const int other_number = other.get();
  other = std::move(moved);  // the overwritten descriptor is closed
  EXPECT_FALSE(is_open(other_number));
  EXPECT_TRUE(is_open(number));

  // release() hands the number out still open; the scoped block below takes it back so that it is
  // closed at the end of that block.
  const int released = other.release();
  EXPECT_EQ(released, number);
  EXPECT_FALSE(other);
  EXPECT_TRUE(is_open(number));

  { UniqueFd scoped(released); }
  EXPECT_FALSE(is_open(number));
}

TEST_F(FsTest, UniqueFdCloseReportsFailureAndLeavesTheOwnerEmpty) {
  // Above the kernel's largest possible descriptor table, so never open.
  UniqueFd bogus(1 << 30);
  auto closed = bogus.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().error_number(), EBADF);
  EXPECT_FALSE(bogus);
  // A second close() of the now empty owner succeeds, so an empty owner never reports an error.
  EXPECT_TRUE(bogus.close().has_value());
}

// ---- open_at ----

TEST_F(FsTest, EveryOpenedDescriptorIsCloseOnExec) {
  auto dirfd = open_or_die(dir_.path(), O_RDONLY | O_DIRECTORY);
  struct Case {
    int dirfd;
    stdfs::path path;
    int flags;
  };
  // Order matters: the first case creates "f", which the second case opens relative to the folder
  // descriptor. O_PATH is included because it opens without read access, yet FD_CLOEXEC must still
  // be set.
  for (const auto& c : std::initializer_list<Case>{{AT_FDCWD, path("f"), O_WRONLY | O_CREAT},
                                                   {dirfd.get(), "f", O_RDONLY},
                                                   {dirfd.get(), ".", O_RDONLY | O_DIRECTORY},
                                                   {AT_FDCWD, dir_.path(), O_PATH}}) {
    SCOPED_TRACE(c.path);
    auto fd = open_at(c.dirfd, c.path, c.flags, 0644);
    ASSERT_TRUE(fd) << fd.error().describe();
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(FsTest, OpenAtReportsTheErrnoAndRefusesEmbeddedNul) {
  // The link dangles, since "f" does not exist here. With O_NOFOLLOW the open fails with ELOOP all
  // the same.
  ASSERT_EQ(::symlink("f", path("link").c_str()), 0);
  struct Case {
    std::string name;
    int flags;
    int error_number;
  };
  // The third name is built with an explicit length so that it keeps its NUL byte. Cut short at
  // that byte, O_CREAT would create "f", and the entries() check at the end would show it.
  for (const auto& c : std::initializer_list<Case>{{"missing", O_RDONLY, ENOENT},
                                                   {"link", O_RDONLY | O_NOFOLLOW, ELOOP},
                                                   {std::string("f\0../x", 6), O_RDWR | O_CREAT, EINVAL}}) {
    SCOPED_TRACE(c.name);
    auto fd = open_at(AT_FDCWD, path("") / c.name, c.flags, 0644);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind(), IoError::Kind::os);
    EXPECT_EQ(fd.error().error_number(), c.error_number);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"link"});
}

TEST_F(FsTest, OpenEntryAtNeverFollowsNorWaitsAndSaysWhatItOpened) {
  spit(path("file"), "0123456789");
  ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  stdfs::create_directory(path("folder"));
  auto dir = open_or_die(dir_.path(), O_RDONLY | O_DIRECTORY);

  // The size of 10 comes from fstat of the opened descriptor, not from an earlier lookup of the
  // name.
  auto file = open_entry_at(dir.get(), "file", O_RDWR);
  ASSERT_TRUE(file) << file.error().describe();
  EXPECT_TRUE(file->is_regular());
  EXPECT_EQ(file->info.st_size, 10);
  // Blocking again, as every regular file the launcher reads.
  EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
  EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Without a writer, a plain read-only open of a FIFO would wait forever.
  auto fifo = open_entry_at(dir.get(), "fifo", O_RDONLY);
  ASSERT_TRUE(fifo) << fifo.error().describe();
  EXPECT_FALSE(fifo->is_regular());
  EXPECT_TRUE(S_ISFIFO(fifo->info.st_mode));

  auto folder = open_entry_at(dir.get(), "folder", O_RDONLY);
  ASSERT_TRUE(folder) << folder.error().describe();
  EXPECT_TRUE(S_ISDIR(folder->info.st_mode));

  // Even though this link leads to a real regular file, O_NOFOLLOW makes the open fail.
  auto link = open_entry_at(dir.get(), "link", O_RDONLY);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error_number(), ELOOP);

  auto created = open_entry_at(dir.get(), "new", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_TRUE(created->is_regular());
  EXPECT_EQ(created->info.st_size, 0);
}

TEST_F(FsTest, PathOfFollowsTheObjectNotTheName) {
  stdfs::create_directories(path("a/b"));
  auto folder = open_or_die(path("a/b"), O_RDONLY | O_DIRECTORY);
  // The expected path is canonicalised because the temporary folder may itself lie below a link,
  // while path_of resolves every link.
  EXPECT_EQ(path_of(folder.get()).value(), stdfs::canonical(path("a/b")));
  stdfs::rename(path("a"), path("moved"));
  EXPECT_EQ(path_of(folder.get()).value(), stdfs::canonical(path("moved/b")));
  // Removing the now empty folder leaves the descriptor open but nameless, so path_of fails with
  // ENOENT.
  stdfs::remove(path("moved/b"));
  auto gone = path_of(folder.get());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().error_number(), ENOENT);
}

// ---- reading and writing ----

TEST_F(FsTest, WriteAllAndReadAllRoundTripSeveralMebibytes) {
  // 3 MiB plus 4099 bytes is an odd size, so no power-of-two chunking divides it evenly and a
  // final partial chunk is exercised.
  const std::string bytes = sample_bytes(3 * 1024 * 1024 + 4099);
  {
    auto fd = open_or_die(path("big"), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(write_all(fd.get(), bytes));
    // close() is called explicitly so that a write-back error is reported here rather than ignored
    // by the destructor.
    ASSERT_TRUE(fd.close());
  }
  auto fd = open_or_die(path("big"), O_RDONLY);
  // The cap equals the size, so this also checks that a file of exactly max_bytes is accepted.
  auto read = read_all(fd.get(), bytes.size());
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_TRUE(*read == bytes);
}

TEST_F(FsTest, ReadAllCollectsAStreamThatArrivesInPieces) {
  // A pipe hands over at most its buffer per read, so read_all must keep going
  // until the writer closes.
  const std::string bytes = sample_bytes(2 * 1024 * 1024 + 7);
  Pipe pipe = make_pipe();
  // written is filled in by the writer thread and read only after join(), which orders the two
  // threads' accesses.
  IoResult<void> written;
  // The payload exceeds a pipe's buffer. A single thread writing everything before reading would
  // block, so a second thread writes while read_all drains.
  std::thread writer([&] {
    written = write_all(pipe.write_end.get(), std::as_bytes(std::span(bytes)));
    // Closing the write end is what gives read_all its end of file; left open, read_all would wait
    // forever.
    pipe.write_end.reset();
  });
  auto read = read_all(pipe.read_end.get(), bytes.size());
  writer.join();
  ASSERT_TRUE(written);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_TRUE(*read == bytes);
}

TEST_F(FsTest, ReadAllRefusesMoreThanTheCap) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool ok;
  };
  // The cases straddle each cap by one byte: exactly the cap is accepted and one byte more is
  // refused with kind other. {0, 0} shows that an empty file fits a zero cap, and SIZE_MAX checks
  // a cap for which max_bytes + 1 would wrap to zero.
  for (auto [size, cap, ok] : std::initializer_list<Case>{{0, 0, true},
                                                          {1, 0, false},
                                                          {100, 100, true},
                                                          {101, 100, false},
                                                          {200 * 1024, 200 * 1024, true},
                                                          {200 * 1024 + 1, 200 * 1024, false},
                                                          {10, SIZE_MAX, true}}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes, cap " << cap);
    const std::string bytes = sample_bytes(size);
    spit(path("f"), bytes);
    auto fd = open_or_die(path("f"), O_RDONLY);
    auto read = read_all(fd.get(), cap);
    EXPECT_EQ(read.has_value(), ok);
    if (read) {
      EXPECT_TRUE(*read == bytes);
    } else {
      EXPECT_EQ(read.error().kind(), IoError::Kind::other);
    }
  }
}

TEST_F(FsTest, ReadAllCapsAStreamWithoutKnownSize) {
  Pipe pipe = make_pipe();
  // 1000 bytes fit in a pipe's buffer, so the write completes without a reader running; closing
  // the write end then marks the end of the stream.
  ASSERT_TRUE(write_all(pipe.write_end.get(), std::string(1000, 'x')));
  pipe.write_end.reset();
  // Refused after reading at most 1000 bytes, although a pipe's size is not known in advance.
  auto read = read_all(pipe.read_end.get(), 999);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), IoError::Kind::other);
}

TEST_F(FsTest, ReadSomeAndPreadExact) {
  spit(path("f"), "0123456789");
  auto fd = open_or_die(path("f"), O_RDONLY);

  std::array<std::byte, 4> window{};
  // The four bytes at offset 6 are the last four of the ten, "6789".
  ASSERT_TRUE(pread_exact(fd.get(), window, 6));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(window.data()), window.size()), "6789");
  // At offset 7 only three bytes, 7 to 9, remain for the four-byte window, so the read ends early.
  auto past_end = pread_exact(fd.get(), window, 7);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind(), IoError::Kind::unexpected_end);

  // pread must not have moved the offset read_some starts from.
  std::array<std::byte, 16> buffer{};
  auto count = read_some(fd.get(), buffer);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 10u);
  count = read_some(fd.get(), buffer);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
}

TEST_F(FsTest, WriteToAPipeWithoutReaderFailsWithEpipeOnceSigpipeIsIgnored) {
  ignore_sigpipe();
  // The second call checks that repeating it is harmless.
  ignore_sigpipe();
  Pipe pipe = make_pipe();
  // Once the only read end is closed, the next write raises SIGPIPE; that would kill the test
  // process if the signal were not ignored.
  pipe.read_end.reset();
  auto written = write_all(pipe.write_end.get(), "lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error_number(), EPIPE);
}

// ---- flushing ----

TEST_F(FsTest, FullSyncAndSyncDirectory) {
  auto file = open_or_die(path("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(write_all(file.get(), "data"));
  EXPECT_TRUE(full_sync(file.get()));

  auto dirfd = open_or_die(dir_.path(), O_PATH | O_DIRECTORY);
  EXPECT_TRUE(sync_directory(dir_.path()));
  EXPECT_TRUE(sync_directory(dirfd.get()));  // reopened, so O_PATH is enough

  auto missing = sync_directory(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  // Opening with O_DIRECTORY fails with ENOTDIR on the regular file "f".
  auto not_a_folder = sync_directory(path("f"));
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().error_number(), ENOTDIR);
  EXPECT_FALSE(full_sync(-1));
}

TEST_F(FsTest, DataSyncAndWritebackOfAGrowingFile) {
  auto file = open_or_die(path("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(write_all(file.get(), "data"));
  // Only a hint: nothing to check but that it neither fails nor blocks.
  start_writeback(file.get(), 0, 4);
  // A bad descriptor must pass quietly, since start_writeback reports nothing.
  start_writeback(-1, 0, 4);
  EXPECT_TRUE(data_sync(file.get()));
  auto bad = data_sync(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_number(), EBADF);
}

// ---- atomic replacement ----

TEST_F(FsTest, AtomicReplaceWritesNewOrReplacesOldAndLeavesNothingBehind) {
  struct Case {
    std::string_view before;  // empty: no target yet
    std::string after;
  };
  // The cases cover a fresh target, shrinking (nothing of the old tail may remain), emptying to
  // zero bytes, and growing past 1 MiB.
  for (const auto& c : std::initializer_list<Case>{{"", "first"},
                                                   {"old content that is longer", "short"},
                                                   {"x", ""},
                                                   {"small", sample_bytes(1024 * 1024 + 3)}}) {
    SCOPED_TRACE(c.before);
    std::error_code ignored;
    // The error_code overload keeps the first iteration, which has no target yet, from throwing.
    stdfs::remove(path("target"), ignored);
    if (!c.before.empty()) spit(path("target"), c.before);
    auto replaced = atomic_replace(path("target"), c.after);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(slurp(path("target")) == c.after);
    // Only "target" remains, so no hidden temporary was left beside it.
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  }
}

TEST_F(FsTest, AtomicReplaceAtAppliesTheModeThroughTheDescriptorForm) {
  auto dirfd = open_or_die(dir_.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(atomic_replace_at(dirfd.get(), "secret", "s3", 0600));
  EXPECT_EQ(slurp(path("secret")), "s3");
  struct stat info {};
  ASSERT_EQ(::stat(path("secret").c_str(), &info), 0);
  // The mask 07777 drops the file-type bits so that only permission bits are compared. st_nlink of
  // 1 shows that the target is the sole name of the renamed file.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_nlink, 1u);
}

TEST_F(FsTest, AtomicReplaceReplacesALinkInsteadOfWritingThroughIt) {
  spit(path("elsewhere"), "keep me");
  ASSERT_EQ(::symlink("elsewhere", path("target").c_str()), 0);
  ASSERT_TRUE(atomic_replace(path("target"), "new"));
  EXPECT_FALSE(stdfs::is_symlink(path("target")));
  EXPECT_EQ(slurp(path("target")), "new");
  // The link's former target keeps its content, because the rename replaced the link entry itself.
  EXPECT_EQ(slurp(path("elsewhere")), "keep me");
  EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere", "target"}));
}

TEST_F(FsTest, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  // Root ignores permission bits, so force the failure with a folder in the
  // target's place: the temporary is written, but renaming over it fails.
  stdfs::create_directory(path("target"));
  // The file inside keeps the folder non-empty, so the rename fails with the folder's contents
  // untouched.
  spit(path("target") / "inside", "untouched");
  auto replaced = atomic_replace(path("target"), "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, "FILESYSTEM_ERROR");
  EXPECT_TRUE(stdfs::is_directory(path("target")));
  EXPECT_EQ(slurp(path("target") / "inside"), "untouched");
  // Only the folder is left, so the written temporary was removed after the rename failed.
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FsTest, FailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
  spit(path("target"), "old");
  auto dirfd = open_or_die(dir_.path(), O_RDONLY | O_DIRECTORY);
  // The file size limit cuts the first write short and makes the next fail with
  // EFBIG, even for root. It is process-wide, so the replacement runs in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      // Soft and hard limit of 16 bytes: the 4096-byte payload gets 16 bytes written, then
      // write_all's next attempt fails.
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto replaced = atomic_replace_at_io(dirfd.get(), "target", std::string(4096, 'n'));
    ::_exit(replaced ? 0 : replaced.error().error_number() == EFBIG ? 42 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The parent checks that the target kept its old content and that the temporary is gone.
  EXPECT_EQ(slurp(path("target")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FsTest, AtomicReplaceRefusesNamesThatAreNotOneComponent) {
  auto dirfd = open_or_die(dir_.path(), O_RDONLY | O_DIRECTORY);
  stdfs::create_directory(path("sub"));
  for (std::string_view name :
       std::initializer_list<std::string_view>{"", ".", "..", "sub/x", "/abs", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto replaced = atomic_replace_at_io(dirfd.get(), name, "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().error_number(), EINVAL);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(stdfs::is_empty(path("sub")));
  // The path form fails both when the parent folder is missing and for "sub/", whose last
  // component is empty.
  for (const stdfs::path& target : {path("missing") / "x", path("sub") / ""}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(atomic_replace(target, "x"));
  }
  EXPECT_TRUE(stdfs::is_empty(path("sub")));
}

TEST_F(FsTest, AtomicReplaceAcceptsTheLongestNames) {
  // The hidden temporary adds to the name, and must still fit the 255-byte cap.
  std::string accented;
  // 127 two-byte sequences make 254 bytes, one below the cap, next to the 255-byte ASCII name.
  for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // é
  for (const std::string& name : {std::string(255, 'a'), accented}) {
    SCOPED_TRACE(name.size());
    ASSERT_TRUE(atomic_replace(path(name), "long"));
    EXPECT_EQ(slurp(path(name)), "long");
    std::error_code ignored;
    stdfs::remove(path(name), ignored);
  }
  EXPECT_TRUE(entries().empty());
}

// ---- free space ----

TEST_F(FsTest, AvailableBytesReportsSpaceOrTheErrno) {
  // /tmp is assumed to exist on the test machine and to have some free space.
  auto space = available_bytes("/tmp");
  ASSERT_TRUE(space) << space.error().describe();
  EXPECT_GT(*space, 0u);
  // A missing folder passes statvfs's ENOENT through unchanged.
  auto missing = available_bytes("/nonexistent-launcher-folder/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number(), ENOENT);
}

}  // namespace
}  // namespace launcher::fs
