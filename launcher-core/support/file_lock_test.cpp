/*
 * Tests FileLock against raw open and flock. A second holder, in the same or another process, is
 * refused with EWOULDBLOCK until the first lets go by destruction, release or reassignment. A
 * moved lock stays held, and release unlocks even while a duplicate descriptor shares the
 * description. Symbolic links fail with ELOOP, and the lock file is close-on-exec, keeps its
 * content and is created without group or other write.
 */
#include "support/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// Each test gets a fresh temporary folder, and the lock file inside it is created by the first
// acquire.
class FileLockTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"launcher-lock"};
  stdfs::path lock_path_ = dir_ / "launcher.lock";
};

// Exit codes of the child that probes the lock with its own open and flock,
// independently of FileLock.
constexpr int child_got_lock = 10;
constexpr int child_was_refused = 11;
constexpr int child_failed = 12;

// Forks a child that tries the lock on its own descriptor and exits with one of the codes above.
// It returns -1 if the fork or the wait fails, or if the child did not exit normally.
int probe_from_child(const stdfs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // _exit skips the atexit handlers and the buffered output that the child inherited from the
    // test process.
    if (fd < 0) ::_exit(child_failed);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(child_got_lock);
    ::_exit(errno == EWOULDBLOCK ? child_was_refused : child_failed);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FileLockTest, SecondHolderInTheSameProcessIsRefusedUntilTheFirstLetsGo) {
  const stdfs::path other_path = dir_ / "other.lock";
  struct Case {
    const char* how;
    std::function<void(std::optional<FileLock>&)> let_go;
  };
  for (const auto& c :
       std::initializer_list<Case>{{"destroyed", [](std::optional<FileLock>& lock) { lock.reset(); }},
                                   {"released", [](std::optional<FileLock>& lock) { lock->release(); }},
                                   {"assigned another lock", [&](std::optional<FileLock>& lock) {
                                      // Move-assigning a lock on a different file into the holder
                                      // must release the lock on the first file.
                                      auto other = FileLock::try_acquire_path(other_path);
                                      ASSERT_TRUE(other);
                                      *lock = std::move(*other);
                                    }}}) {
    SCOPED_TRACE(c.how);
    auto first = FileLock::try_acquire_path(lock_path_);
    ASSERT_TRUE(first) << std::strerror(first.error());
    std::optional<FileLock> holder(std::move(*first));
    EXPECT_TRUE(holder->held());

    // A second open of the same file is a separate open file description, so flock refuses it even
    // within this process.
    auto second = FileLock::try_acquire_path(lock_path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), EWOULDBLOCK);

    c.let_go(holder);
    auto third = FileLock::try_acquire_path(lock_path_);
    // Whichever way the first lock let go, the file can be locked again.
    EXPECT_TRUE(third) << std::strerror(third.error());
  }
}

TEST_F(FileLockTest, MovingTheLockKeepsItHeld) {
  auto acquired = FileLock::try_acquire_path(lock_path_);
  ASSERT_TRUE(acquired);
  std::optional<FileLock> moved_from(std::move(*acquired));
  FileLock owner(std::move(*moved_from));
  // The moved-from lock no longer owns a descriptor.
  EXPECT_FALSE(moved_from->held());
  moved_from.reset();  // the emptied original must not unlock on its way out

  EXPECT_TRUE(owner.held());
  auto second = FileLock::try_acquire_path(lock_path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), EWOULDBLOCK);
}

TEST_F(FileLockTest, AnotherProcessIsRefusedWhileHeld) {
  std::optional<FileLock> holder;
  {
    auto acquired = FileLock::try_acquire_path(lock_path_);
    ASSERT_TRUE(acquired);
    holder.emplace(std::move(*acquired));
  }
  EXPECT_EQ(probe_from_child(lock_path_), child_was_refused);
  holder.reset();
  EXPECT_EQ(probe_from_child(lock_path_), child_got_lock);
}

TEST_F(FileLockTest, ReleaseUnlocksEvenWhenTheDescriptionIsShared) {
  // A copy of the descriptor (as a forked child would inherit) keeps the open
  // file description alive; only an explicit unlock lets the next holder in.
  auto acquired = FileLock::try_acquire_path(lock_path_);
  ASSERT_TRUE(acquired);
  // F_DUPFD_CLOEXEC shares the open file description, just as a forked child's copy would. The
  // copy stays open through the next acquire.
  fs::UniqueFd copy(::fcntl(acquired->fd(), F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(copy);
  acquired->release();
  EXPECT_FALSE(acquired->held());
  auto next = FileLock::try_acquire_path(lock_path_);
  EXPECT_TRUE(next) << std::strerror(next.error());
}

TEST_F(FileLockTest, RefusedWhileAnotherProcessHoldsIt) {
  int locked[2];
  int finish[2];
  // The locked pipe carries the child's outcome to the parent. The finish pipe keeps the child
  // alive until the parent closes its write end.
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(finish, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(finish[1]);
    const int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const char outcome = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    if (::write(locked[1], &outcome, 1) != 1) ::_exit(1);
    char ignored;
    // read returns 0 once the parent closes finish[1], which ends the loop.
    while (::read(finish[0], &ignored, 1) > 0) {
    }
    ::_exit(0);  // holds the lock until the parent closes its end of `finish`
  }
  ::close(locked[1]);
  ::close(finish[0]);
  char outcome = 0;
  ASSERT_EQ(::read(locked[0], &outcome, 1), 1);
  ::close(locked[0]);
  ASSERT_EQ(outcome, 'y');

  // The lock is tried while the child still holds it. The assertions come only after the child is
  // reaped, so a failing check does not leave the child running.
  auto refused = FileLock::try_acquire_path(lock_path_);
  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);

  // The child's exit closed its descriptor, and that freed the lock.
  auto after_exit = FileLock::try_acquire_path(lock_path_);
  EXPECT_TRUE(after_exit) << std::strerror(after_exit.error());
}

TEST_F(FileLockTest, SymbolicLinkInPlaceOfTheLockFileIsRefused) {
  const stdfs::path real = dir_ / "real";
  { std::ofstream(real) << "x"; }
  struct Case {
    const char* name;
    stdfs::path points_to;
  };
  for (const auto& c :
       std::initializer_list<Case>{{"to-existing", real}, {"dangling", dir_ / "never-made"}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path link = dir_ / c.name;
    stdfs::create_symlink(c.points_to, link);
    auto lock = FileLock::try_acquire_path(link);
    ASSERT_FALSE(lock);
    // O_NOFOLLOW refuses the link whether its target exists or not.
    EXPECT_EQ(lock.error(), ELOOP);
  }
  // With O_CREAT, opening through the dangling link would have created its target, so this checks
  // that it was not created.
  EXPECT_FALSE(stdfs::exists(dir_ / "never-made"));
}

TEST_F(FileLockTest, LockFileIsCloseOnExecAndKeepsItsContent) {
  { std::ofstream(lock_path_) << "4242\n"; }
  auto lock = FileLock::try_acquire_path(lock_path_);
  ASSERT_TRUE(lock);
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
  std::ifstream in(lock_path_);
  // There is no O_TRUNC, so an existing lock file keeps what it held.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4242\n");

  auto created = FileLock::try_acquire_path(dir_ / "fresh.lock");
  ASSERT_TRUE(created);
  struct stat info {};
  ASSERT_EQ(::fstat(created->fd(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0022, 0u);  // never writable by others, whatever the umask
}

TEST_F(FileLockTest, TryAcquireTakesTheCallersDescriptor) {
  struct Case {
    const char* what;
    int flags;         // -1: no descriptor at all
    int error_number;  // 0: locks
  };
  // flock needs no write access, so a read-only descriptor can be locked, while an O_PATH
  // descriptor is refused with EBADF.
  for (const auto& c : std::initializer_list<Case>{{"read-only", O_RDONLY, 0},
                                                   {"read-write", O_RDWR, 0},
                                                   {"path only", O_PATH, EBADF},
                                                   {"empty", -1, EBADF}}) {
    SCOPED_TRACE(c.what);
    fs::UniqueFd fd;
    if (c.flags != -1) {
      auto opened = fs::open_at(AT_FDCWD, lock_path_, c.flags | O_CREAT, 0644);
      ASSERT_TRUE(opened);
      fd = std::move(*opened);
    }
    // Read before the move, so the number can still be checked after the lock owns the descriptor
    // or has closed it.
    const int number = fd.get();
    auto lock = FileLock::try_acquire(std::move(fd));
    if (c.error_number == 0) {
      ASSERT_TRUE(lock) << std::strerror(lock.error());
      // The lock keeps the very descriptor it was given.
      EXPECT_EQ(lock->fd(), number);
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(), c.error_number);
      if (number >= 0) {
        EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the refused descriptor must be closed";
      }
    }
  }
}

}  // namespace
}  // namespace launcher
