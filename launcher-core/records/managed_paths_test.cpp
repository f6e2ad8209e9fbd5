/*
 * Tests the functions that create, open and remove files and folders below a managed root, and the
 * rules for relative path text. Each test gets a new fixture, so `dir_` is a fresh temporary
 * folder per test, and the umask is pinned for the test's length. Most tests check both the result
 * code and the filesystem afterwards, such as whether a link's target stayed empty or a bound
 * folder kept its files. The race test pairs a `PathSwapper` with a bounded loop on a second
 * thread. The mount tests run inside a mount namespace of their own and skip without one, and the
 * statx tests refuse the call for one folder through an interposer.
 */
#include "records/managed_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <thread>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/path_swapper.hpp"
#include "testing/result_code.hpp"
#include "testing/statx_interposer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// gtest builds a new fixture for each test, so `dir_` and the saved umask never carry over from
// one test to the next.
class ManagedPaths : public ::testing::Test {
 protected:
  // Pins the umask so the file modes checked below do not depend on the environment that runs the
  // tests.
  void SetUp() override { old_umask_ = ::umask(022); }
  // Puts the runner's umask back so later tests see it unchanged.
  void TearDown() override { ::umask(old_umask_); }
  void write_file(const stdfs::path& path, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the next line reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  testing::TempDir dir_{"managed-paths"};
  mode_t old_umask_ = 0;
};

// Whether the descriptor and the path name the same object.
bool same_object(int fd, const stdfs::path& path) {
  // Compares device and inode. A failed `fstat` or `stat` gives false. `stat` follows a symlink at
  // `path`, so a link to the descriptor's object also counts as the same object.
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

// Gives false when `fstat` fails, so a bad descriptor never counts as a FIFO.
bool is_fifo(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// An existing folder and a new one both succeed. A link to a folder and a regular file are
// refused, not followed or replaced. A missing parent is a filesystem error, so parents are not
// created.
TEST_F(ManagedPaths, EnsureDirectory) {
  stdfs::create_directory(dir_ / "real");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file(dir_ / "file", "x");
  struct Case {
    stdfs::path path;
    std::string expected;
  };
  for (const auto& [path, expected] : std::vector<Case>{
           {dir_ / "real", "ok"},
           {dir_ / "new", "ok"},
           {dir_ / "link", "UNSAFE_MANAGED_PATH"},
           {dir_ / "file", "UNSAFE_MANAGED_PATH"},
           {dir_ / "missing" / "child", "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(path.string());
    auto made = ensure_directory(path);
    // Reduces each result to "ok" or its error code, so one string comparison covers success and
    // failure.
    EXPECT_EQ(made ? "ok" : made.error().code, expected);
  }
  // Confirms that the "new" case really made the folder and did not merely report success.
  EXPECT_TRUE(stdfs::is_directory(dir_ / "new"));
}

TEST_F(ManagedPaths, ManagedDirectoryCreatesEveryFolder) {
  const auto root = dir_ / "root";
  // Neither the root nor any of a, b, c exists yet, so this single call has to create all four.
  auto made = managed_directory(root, "a/b/c");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->path, root / "a" / "b" / "c");
  EXPECT_TRUE(stdfs::is_directory(root / "a" / "b" / "c"));
  // The handle's descriptor must be the folder now at that path, not merely report the same text.
  EXPECT_TRUE(same_object(made->get(), root / "a" / "b" / "c"));
  // A second call over folders that already exist still succeeds.
  EXPECT_TRUE(managed_directory(root, "a/b/c").has_value());

  // A walked folder can itself serve as the base: its path is joined with the new text and the
  // walk starts from its descriptor.
  auto below = managed_directory(*made, "d/e");
  ASSERT_TRUE(below.has_value()) << below.error();
  EXPECT_EQ(below->path, root / "a" / "b" / "c" / "d" / "e");
  EXPECT_TRUE(same_object(below->get(), root / "a" / "b" / "c" / "d" / "e"));
  // ".." is refused as text with `INVALID_INSTALLATION_PATH`, even when it starts from a walked
  // folder.
  EXPECT_EQ(managed_directory(*made, "../x").error().code, "INVALID_INSTALLATION_PATH");

  // `dir_/other` does not exist yet, so `managed_root` has to create it and return a descriptor
  // for it.
  auto opened_root = managed_root(dir_ / "other");
  ASSERT_TRUE(opened_root.has_value()) << opened_root.error();
  EXPECT_TRUE(same_object(opened_root->get(), dir_ / "other"));
  stdfs::create_directory_symlink(root, dir_ / "root-link");
  // A symlink given as the root is refused even though it points at a real managed folder.
  EXPECT_EQ(managed_root(dir_ / "root-link").error().code, "UNSAFE_MANAGED_PATH");
}

TEST_F(ManagedPaths, ManagedDirectoryRefusesLinksBelowTheRoot) {
  const auto root = dir_ / "root";
  stdfs::create_directories(root / "a");
  stdfs::create_directory(dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", root / "a" / "b");
  EXPECT_EQ(managed_directory(root, "a/b/c").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));

  stdfs::create_symlink(dir_ / "nowhere", root / "dangling");
  // A dangling link is refused as well, and its missing target is never created.
  EXPECT_EQ(managed_directory(root, "dangling/x").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));

  write_file(root / "plain", "x");
  // A regular file where a folder is needed is refused with the same code as a link.
  EXPECT_EQ(managed_directory(root, "plain/x").error().code, "UNSAFE_MANAGED_PATH");

  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root-link");
  // With `managed_directory` too, a root given as a link is refused before any child is made.
  EXPECT_EQ(managed_directory(dir_ / "root-link", "x").error().code, "UNSAFE_MANAGED_PATH");
}

// The folder checked before is replaced by a link before the walk reaches its
// child: the walk goes through descriptors, so the swap is still refused.
TEST_F(ManagedPaths, SwappedIntermediateFolderIsRefused) {
  const auto root = dir_ / "root";
  ASSERT_TRUE(managed_directory(root, "a/b").has_value());
  stdfs::create_directory(dir_ / "elsewhere");
  // Renaming keeps the old folder, with b inside, alive at moved, so only the name a is swapped
  // for a link.
  stdfs::rename(root / "a", dir_ / "moved");
  stdfs::create_directory_symlink(dir_ / "elsewhere", root / "a");
  EXPECT_EQ(managed_directory(root, "a/b/c").error().code, "UNSAFE_MANAGED_PATH");
  // `create_regular` walks the same way, so the new link at a is refused for files too.
  EXPECT_EQ(create_regular(root, "a/file").error().code, "UNSAFE_MANAGED_PATH");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "elsewhere"));
}

TEST_F(ManagedPaths, InvalidRelativeTextCreatesNothing) {
  const auto root = dir_ / "root";
  EXPECT_EQ(managed_directory(root, "a/../b").error().code, "INVALID_INSTALLATION_PATH");
  EXPECT_EQ(create_regular(root, "/abs").error().code, "INVALID_INSTALLATION_PATH");
  EXPECT_FALSE(stdfs::exists(root));
}

TEST_F(ManagedPaths, CreateRegular) {
  const auto root = dir_ / "root";
  // Creates root, sub and dir on the way, then the file itself.
  auto file = create_regular(root, "sub/dir/new.bin");
  ASSERT_TRUE(file.has_value()) << file.error();
  struct stat info {};
  ASSERT_EQ(::fstat(file->get(), &info), 0);
  // Masks with 07777 so the setuid, setgid and sticky bits must also be clear. Only 0600 passes.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The descriptor handed back is open for writing only.
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_ACCMODE, O_WRONLY);

  // A name that already exists is reported as `FILESYSTEM_ERROR`; the existing file is not opened
  // in its place.
  EXPECT_EQ(create_regular(root, "sub/dir/new.bin").error().code, "FILESYSTEM_ERROR");
  stdfs::create_symlink(dir_ / "target", root / "dangling");
  EXPECT_EQ(create_regular(root, "dangling").error().code, "FILESYSTEM_ERROR");
  EXPECT_FALSE(stdfs::exists(dir_ / "target"));
  // A file directly under the root, with no folders to create, also works.
  EXPECT_TRUE(create_regular(root, "top.bin").has_value());
}

TEST_F(ManagedPaths, OpenChecked) {
  write_file(dir_ / "ten", "0123456789");
  write_file(dir_ / "linked", "x");
  // The second hard link raises `linked`'s link count to two, which is what gets it refused below.
  stdfs::create_hard_link(dir_ / "linked", dir_ / "second-name");
  stdfs::create_symlink(dir_ / "ten", dir_ / "symlink");
  stdfs::create_directory(dir_ / "folder");
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const auto& [name, expected] : std::vector<Case>{
           {"ten", "ok"},
           {"linked", "UNSAFE_MANAGED_PATH"},
           {"symlink", "UNSAFE_MANAGED_PATH"},
           {"folder", "UNSAFE_MANAGED_PATH"},
           {"fifo", "UNSAFE_MANAGED_PATH"},
           {"missing", "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(name);
    // Opens by full path, read-only. Every kind of object other than a regular file with a single
    // link is refused as `UNSAFE_MANAGED_PATH`, while a missing file is `FILESYSTEM_ERROR`.
    auto opened = open_checked(dir_ / name, false);
    EXPECT_EQ(opened ? "ok" : opened.error().code, expected);
  }
  auto writable = open_checked(dir_ / "ten", true);
  ASSERT_TRUE(writable.has_value());
  // With `true` the descriptor is read-write.
  EXPECT_EQ(::fcntl(writable->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  writable->reset();
  // The size is still 10, so opening for writing left the contents alone.
  EXPECT_EQ(stdfs::file_size(dir_ / "ten"), 10u);
}

// Once walked, a folder is worked in through its descriptor: swapping it for a
// link afterwards sends nothing to the link's target.
TEST_F(ManagedPaths, WorkInAWalkedFolderStaysThereWhenItIsSwappedForALink) {
  const auto root = dir_ / "root";
  auto walked = managed_directory(root, "a/b");
  ASSERT_TRUE(walked.has_value()) << walked.error();
  write_file(root / "a" / "b" / "victim", "ours");
  write_file(root / "a" / "b" / "kept", "0123456789");

  const auto elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere / "b");
  write_file(elsewhere / "b" / "victim", "theirs");
  write_file(elsewhere / "b" / "kept", "theirs");
  // After this rename, `walked`'s descriptor names `dir_/moved/b`, while the path root/a/b will
  // soon lead into elsewhere.
  stdfs::rename(root / "a", dir_ / "moved");
  // elsewhere holds a b with the same two names, so any step that went by path would hit those
  // files instead.
  stdfs::create_directory_symlink(elsewhere, root / "a");
  const auto moved = dir_ / "moved" / "b";

  ASSERT_TRUE(create_regular(*walked, "new/file.bin").has_value());
  ASSERT_TRUE(managed_directory(*walked, "folder").has_value());
  ASSERT_TRUE(create_link(*walked, "link", "kept").has_value());
  auto opened = open_checked(*walked, "kept", false);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(same_object(opened->get(), moved / "kept"));
  // `remove_checked` reports `true` when it really removed the file.
  EXPECT_EQ(remove_checked(*walked, "victim"), Result<bool>(true));

  EXPECT_TRUE(stdfs::exists(moved / "new" / "file.bin"));
  EXPECT_TRUE(stdfs::is_directory(moved / "folder"));
  EXPECT_EQ(stdfs::read_symlink(moved / "link"), "kept");
  EXPECT_FALSE(stdfs::exists(moved / "victim"));
  EXPECT_TRUE(stdfs::exists(elsewhere / "b" / "victim"));
  EXPECT_EQ(std::vector<stdfs::path>(stdfs::directory_iterator(elsewhere / "b"), {}).size(), 2u);
}

TEST_F(ManagedPaths, OpenCheckedInAFolder) {
  auto folder = managed_directory(dir_ / "root", "f");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto path = folder->path;
  write_file(path / "ten", "0123456789");
  write_file(path / "linked", "x");
  // The second name lies outside the folder, yet the link count alone still gets `linked` refused.
  stdfs::create_hard_link(path / "linked", dir_ / "second-name");
  stdfs::create_symlink(path / "ten", path / "symlink");
  stdfs::create_directory(path / "folder");
  ::mkfifo((path / "fifo").c_str(), 0600);
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const auto& [name, expected] : std::vector<Case>{
           {"ten", "ok"},
           {"linked", "UNSAFE_MANAGED_PATH"},
           {"symlink", "UNSAFE_MANAGED_PATH"},
           {"folder", "UNSAFE_MANAGED_PATH"},
           {"fifo", "UNSAFE_MANAGED_PATH"},
           {"missing", "FILESYSTEM_ERROR"},
           {"folder/x", "INVALID_INSTALLATION_PATH"},
           {"..", "INVALID_INSTALLATION_PATH"},
           {"", "INVALID_INSTALLATION_PATH"},
       }) {
    SCOPED_TRACE(name);
    // Takes a single name inside the walked folder. A name with a slash, "..", or the empty name
    // is refused as text with `INVALID_INSTALLATION_PATH`.
    auto opened = open_checked(*folder, name, false);
    EXPECT_EQ(opened ? "ok" : opened.error().code, expected);
  }
  auto writable = open_checked(*folder, "ten", true);
  ASSERT_TRUE(writable.has_value());
  // The mask includes `O_NONBLOCK`, so the returned descriptor must be read-write with
  // non-blocking mode switched off.
  EXPECT_EQ(::fcntl(writable->get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
}

TEST_F(ManagedPaths, RemoveCheckedDeletesOnlyPlainFilesOfTheirOwn) {
  auto folder = managed_directory(dir_ / "root", "f");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto path = folder->path;
  write_file(path / "plain", "x");
  write_file(dir_ / "target", "mine");
  stdfs::create_symlink(dir_ / "target", path / "symlink");
  write_file(path / "linked", "x");
  stdfs::create_hard_link(path / "linked", dir_ / "second-name");
  ::mkfifo((path / "fifo").c_str(), 0600);
  struct Case {
    std::string name;
    std::string expected;
    bool gone;
  };
  for (const auto& [name, expected, gone] : std::vector<Case>{
           {"plain", "removed", true},
           {"missing", "absent", true},
           {"symlink", "UNSAFE_MANAGED_PATH", false},
           {"linked", "UNSAFE_MANAGED_PATH", false},
           {"fifo", "UNSAFE_MANAGED_PATH", false},
           {"a/b", "INVALID_INSTALLATION_PATH", true},
       }) {
    SCOPED_TRACE(name);
    auto removed = remove_checked(*folder, name);
    // Maps the three outcomes: `true` means removed, `false` means nothing was there, and an error
    // gives its code.
    EXPECT_EQ(removed ? (*removed ? "removed" : "absent") : removed.error().code, expected);
    // `symlink_status` does not follow links, so a symlink still counts as present. The `a/b` case
    // is refused, and nothing was ever at that name.
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(path / name)), gone);
  }
  EXPECT_TRUE(stdfs::exists(dir_ / "target"));
}

TEST_F(ManagedPaths, RemoveEmptyDirectoryLeavesAFolderThatHoldsSomething) {
  auto folder = managed_directory(dir_ / "root", "f");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  stdfs::create_directory(folder->path / "empty");
  stdfs::create_directory(folder->path / "full");
  write_file(folder->path / "full" / "x", "x");
  // The first call removes the empty folder, and a non-empty folder yields `false` with its
  // content kept. Repeating the call on the now-missing folder also yields `false`, not an error.
  EXPECT_EQ(remove_empty_directory(*folder, "empty"), Result<bool>(true));
  EXPECT_EQ(remove_empty_directory(*folder, "full"), Result<bool>(false));
  EXPECT_EQ(remove_empty_directory(*folder, "empty"), Result<bool>(false));
  EXPECT_FALSE(stdfs::exists(folder->path / "empty"));
  EXPECT_TRUE(stdfs::exists(folder->path / "full" / "x"));
}

TEST_F(ManagedPaths, CreateLinkStoresTheTextAndNeverReplaces) {
  auto folder = managed_directory(dir_ / "root", "f");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The target text names nothing that exists, so the link is created without resolving it.
  ASSERT_TRUE(create_link(*folder, "current", "A/b"));
  // `read_symlink` returns exactly the stored text, "A/b", unchanged.
  EXPECT_EQ(stdfs::read_symlink(folder->path / "current"), "A/b");
  EXPECT_EQ(create_link(*folder, "current", "B").error().code, "FILESYSTEM_ERROR");
  // As with the other calls inside a folder, a name containing a slash is refused as text.
  EXPECT_EQ(create_link(*folder, "x/y", "B").error().code, "INVALID_INSTALLATION_PATH");
  EXPECT_EQ(stdfs::read_symlink(folder->path / "current"), "A/b");
}

// A FIFO swapped in for the file between the first look and the open, over
// and over: the open never waits on it and never hands it out. A swap can only
// fall into that gap now and then, so the loop runs for a bounded time.
TEST_F(ManagedPaths, OpenCheckedNeverWaitsForAFifoSwappedIn) {
  auto folder = managed_directory(dir_ / "root", "f");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto file = folder->path / "data";
  const auto fifo = folder->path / "pipe";
  write_file(file, "0123456789");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // These are shared between the opener thread and this thread, so they are atomics.
  std::atomic<bool> done = false;
  std::atomic<int> handed_a_fifo = 0;
  std::atomic<int> opened = 0;
  std::atomic<int> unexpected = 0;
  {
    // The swapper lives only for this block, so its work has ended before the counts below are
    // checked.
    testing::PathSwapper swapper(file, fifo);
    std::thread opener([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Even turns use the full-path form and odd turns use the walked-folder form, so both are
        // raced.
        auto result = i % 2 == 0 ? open_checked(file, false) : open_checked(*folder, "data", false);
        if (result) {
          ++opened;
          if (is_fifo(result->get())) ++handed_a_fifo;
        } else if (result.error().code != "UNSAFE_MANAGED_PATH" &&
                   result.error().code != "FILESYSTEM_ERROR") {
          ++unexpected;
        }
      }
      done = true;
    });
    // An open stuck on the FIFO only ends when a writer comes: be that writer,
    // so a broken build fails here instead of hanging.
    const bool finished = testing::eventually([&] { return done.load(); }, std::chrono::seconds(20));
    // Runs until `done`, whether or not the wait timed out. Opening a FIFO write-only with
    // `O_NONBLOCK` fails when it has no reader, but succeeds and releases an open that is stuck
    // reading it.
    while (!done.load()) {
      for (const auto& name : {file, fifo}) {
        const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The writer is closed at once: it exists only to end a stuck open.
        if (writer >= 0) ::close(writer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    opener.join();
    EXPECT_TRUE(finished) << "an open waited on the FIFO";
    EXPECT_FALSE(swapper.failed());
    // The swapper must have swapped at least once, or the race never happened.
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_EQ(handed_a_fifo, 0);
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(opened, 0);
}

// A file the launcher only reads: a second hard link is the user's affair
// outside the data root, and still refused below it, by whatever path the
// folder holding it is reached.
TEST_F(ManagedPaths, OpenForReadingAllowsASecondLinkOnlyOutsideTheDataRoot) {
  // `root` is the data root, and `dir_/user` stands for files outside it.
  const stdfs::path root = dir_ / "data";
  stdfs::create_directories(root / "emulators");
  stdfs::create_directories(dir_ / "user");
  write_file(dir_ / "user/bios", "the user's");
  // A user's file with two names, both outside the data root.
  stdfs::create_hard_link(dir_ / "user/bios", dir_ / "user/bios-backup");
  write_file(root / "emulators/core", "the launcher's");
  // The launcher's file inside the data root also gets a second name outside it, with the same
  // inode.
  stdfs::create_hard_link(root / "emulators/core", dir_ / "user/core-elsewhere");
  write_file(root / "emulators/single", "one name");
  // Two links that lead into the data root from outside: `shortcut` points at a folder inside it,
  // and `data-link` is given as the data root itself.
  stdfs::create_directory_symlink(root / "emulators", dir_ / "user/shortcut");
  stdfs::create_directory_symlink(root, dir_ / "data-link");
  stdfs::create_symlink(dir_ / "user/bios", dir_ / "user/link");
  stdfs::create_directory(dir_ / "user/folder");
  ::mkfifo((dir_ / "user/fifo").c_str(), 0600);
  struct Case {
    stdfs::path root, path;
    std::string expected;
  };
  for (const auto& [data_root, path, expected] : std::vector<Case>{
           {root, dir_ / "user/bios", "ok"},
           {root, dir_ / "user/core-elsewhere", "ok"},
           {root, root / "emulators/single", "ok"},
           {root, root / "emulators/core", "UNSAFE_MANAGED_PATH"},
           {root, dir_ / "user/shortcut/core", "UNSAFE_MANAGED_PATH"},
           {dir_ / "data-link", root / "emulators/core", "UNSAFE_MANAGED_PATH"},
           {root, dir_ / "user/link", "UNSAFE_MANAGED_PATH"},
           {root, dir_ / "user/folder", "UNSAFE_MANAGED_PATH"},
           {root, dir_ / "user/fifo", "UNSAFE_MANAGED_PATH"},
           {root, dir_ / "user/missing", "FILESYSTEM_ERROR"},
           {root, dir_ / "user/bios/inside", "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(path.string() + " below " + data_root.string());
    // A second link passes only when the path given lies outside the data root. `core-elsewhere`
    // is allowed although it is the same inode as `emulators/core`. Reaching `core` through
    // `shortcut`, or by the real path while the data root is given as `data-link`, is still
    // refused. A path through a regular file is `FILESYSTEM_ERROR`.
    auto opened = open_for_reading(data_root, path);
    EXPECT_EQ(opened ? "ok" : opened.error().code, expected);
    if (opened) {
      // The returned descriptor must be the object at `path` and open read-only.
      EXPECT_TRUE(same_object(opened->get(), path));
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    }
  }
}

TEST_F(ManagedPaths, RemoveContentsEmptiesTheFolderWithoutFollowingLinks) {
  write_file(dir_ / "precious", "mine");
  stdfs::create_directories(dir_ / "attempts/a/content/deep");
  write_file(dir_ / "attempts/a/content/deep/file", "x");
  write_file(dir_ / "attempts/loose", "y");
  stdfs::create_symlink(dir_ / "precious", dir_ / "attempts/a/link");
  // A link from deep inside back up to `dir_` itself. Following it would empty the whole test
  // folder, `precious` included.
  stdfs::create_directory_symlink(dir_.path(), dir_ / "attempts/a/content/up");
  const auto attempts = managed_directory(dir_.path(), "attempts");
  ASSERT_TRUE(attempts);
  // Removes the folder's contents, not the folder itself: the folder stays and ends up empty.
  ASSERT_TRUE(remove_contents(*attempts));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "attempts"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "attempts"));
  // `precious` still starts with 'm', so neither the file link nor the `up` link was followed.
  EXPECT_EQ(std::ifstream(dir_ / "precious").get(), 'm');
}

// A folder of the same disk bound inside a tree being removed shows no other
// device: the removal must still stop at it, and leave everything the bound
// folder holds, whichever removal meets it and wherever it is bound.
TEST_F(ManagedPaths, RemovalStopsAtAFolderBoundFromElsewhereAndLeavesItsFiles) {
  struct Case {
    const char* name;
    bool whole_tree;  // remove_tree of attempts/, else remove_contents
    const char* bound;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"emptied, bound deep inside", false, "attempts/a/content/bound"},
           {"emptied, bound right inside", false, "attempts/bound"},
           {"emptied, bound at the folder itself", false, "attempts"},
           {"removed, bound deep inside", true, "attempts/a/content/bound"},
           {"removed, bound at the folder itself", true, "attempts"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case builds its own tree, because the bind mount and the removals change it.
    testing::TempDir dir("managed-paths");
    stdfs::create_directories(dir / "elsewhere/sub");
    write_file(dir / "elsewhere/keep.txt", "mine");
    write_file(dir / "elsewhere/sub/deep.txt", "mine too");
    // Makes the folder that `elsewhere` will be bound onto. For the "attempts" cases, that folder
    // is attempts itself.
    stdfs::create_directories(dir / c.bound);
    write_file(dir / "attempts/loose", "y");
    const auto kept = testing::snapshot_tree(dir / "elsewhere");
    // The lambda's value reports back: 0 means the expected filesystem error, 1 means the removal
    // succeeded, 2 means another error, and 3 means the folders could not be opened.
    const int code = testing::run_with_mounts({{dir / c.bound, dir / "elsewhere"}}, [&] {
      const auto root = managed_root(dir.path());
      const auto attempts = managed_directory(dir.path(), "attempts");
      if (!root || !attempts) return 3;
      const Result<void> removed =
          c.whole_tree ? remove_tree(*root, "attempts", *attempts) : remove_contents(*attempts);
      if (removed) return 1;
      // Only the plain filesystem error counts as stopping at the bound folder. Any other error
      // returns 2.
      return removed.error() == errors::filesystem() ? 0 : 2;
    });
    // With no mount namespace available, nothing was tested, so the test is skipped instead of
    // failing.
    if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs a mount namespace of its own (root)";
    EXPECT_EQ(code, 0) << "1: removed; 2: another error";
    // After every kind of removal, the bound folder's files, down to `sub/deep.txt`, are exactly
    // as before.
    EXPECT_EQ(testing::snapshot_tree(dir / "elsewhere"), kept);
  }
}

// A folder whose mount cannot be looked at (statx refused, as a sandbox that
// filters the call refuses it) may be where a volume is mounted: the removal
// stops there as it would at a mount, and what the folder holds stays.
TEST_F(ManagedPaths, RemovalStopsAtAFolderWhoseMountCannotBeLookedAt) {
  struct Case {
    const char* name;
    bool whole_tree;      // remove_tree of attempts/, else remove_contents
    const char* refused;  // the folder whose look fails, below the test's folder
    const char* kept;     // what stays as it was
  };
  for (const Case& c : std::initializer_list<Case>{
           {"emptied, the folder itself", false, "attempts", "attempts"},
           {"emptied, the folder's parent", false, "", "attempts"},
           {"emptied, a folder inside", false, "attempts/a/content", "attempts/a/content"},
           {"removed, the folder itself", true, "attempts", "attempts"},
           {"removed, a folder inside", true, "attempts/a/content", "attempts/a/content"},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("managed-paths");
    stdfs::create_directories(dir / "attempts/a/content/deep");
    write_file(dir / "attempts/a/content/deep/file", "x");
    write_file(dir / "attempts/loose", "y");
    // Snapshots the part that must survive: attempts itself, or the inner folder whose look is
    // refused.
    const auto kept = testing::snapshot_tree(dir / c.kept);
    const auto root = managed_root(dir.path());
    const auto attempts = managed_directory(dir.path(), "attempts");
    ASSERT_TRUE(root && attempts);
    // While `refusal` lives, statx on that one folder fails with `EPERM`. The empty name refuses
    // the test folder, which is attempts' parent.
    const testing::RefusedStatx refusal(dir / c.refused, EPERM);
    const Result<void> removed =
        c.whole_tree ? remove_tree(*root, "attempts", *attempts) : remove_contents(*attempts);
    // The refusal must actually have been met, or the case would pass without testing anything.
    EXPECT_GT(refusal.refused(), 0) << "the folder was never looked at";
    // The refused look must end the removal with a filesystem error, not a success.
    EXPECT_EQ(testing::code_of(removed), "FILESYSTEM_ERROR");
    EXPECT_EQ(testing::snapshot_tree(dir / c.kept), kept);
  }
}

TEST(RelativeText, FollowsThePathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> text;
  };
  for (const auto& [path, text] : std::vector<Case>{
           {"a//b/", "a/b"},
           {"a/./b", "a/b"},
           {"a/.", "a"},
           {"/a", std::nullopt},
           {"./a", std::nullopt},
           {"a/../b", std::nullopt},
           {"", ""},
           {"saves/psx/\xff", std::nullopt},
           {"emuladores/ação", "emuladores/ação"},
       }) {
    SCOPED_TRACE(path);
    // Doubled and trailing slashes and inner "." parts collapse, and the empty text stays empty.
    // An absolute path, a leading "./" and any ".." give no text. The `\xff` case must give no
    // text, while "emuladores/ação" is kept unchanged.
    EXPECT_EQ(relative_text(path), text);
  }
}

TEST(Canonicalize, ResolvesOrReportsTheSystemError) {
  // ".." and "." are resolved against the real filesystem. A missing path reports the system error
  // as an `std::errc`, not as a launcher error code.
  EXPECT_EQ(canonicalize("/tmp/../tmp/.").value(), stdfs::path("/tmp"));
  auto missing = canonicalize("/definitely/not/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace launcher
