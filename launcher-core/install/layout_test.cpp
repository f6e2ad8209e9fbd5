/*
 * Tests the installer's on-disk steps against real temporary folders: the per-game lock, existence
 * checks and descriptor walks, receipt reading with its size cap and strict keys, hashing with its
 * size and control checks, tree inventory with its entry limit and refusals, and no-replace
 * renames with link-safe removal. Each test builds its own TempDir, opens it through open_root and
 * compares results with error values or codes. The lock tests also use a second descriptor and a
 * forked child to show that the lock holds across open files and across processes.
 */
#include "install/layout.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "install/game_lock.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file_with_folders;

// A failed open is recorded as a test failure, but an empty ManagedDirectory is still returned, so
// the test carries on instead of stopping here.
ManagedDirectory open_root(const stdfs::path& path) {
  auto root = managed_root(path);
  EXPECT_TRUE(root) << root.error();
  return root ? std::move(*root) : ManagedDirectory{};
}

// ---- game_lock ----

// An id with letters, so its two spellings differ.
const std::string kLowerId = "abcdef01-2345-4678-89ab-cdef01234567";
const std::string kUpperId = "ABCDEF01-2345-4678-89AB-CDEF01234567";

class GameLock : public ::testing::Test {
 protected:
  // Even when a test locks with kUpperId, the file is expected under locks/ named by the
  // lower-case id plus ".lock".
  stdfs::path lock_file() const { return dir_ / "locks" / (kLowerId + ".lock"); }

  testing::TempDir dir_;
};

// The ids are empty, not a UUID, one digit short, and a valid id behind "../". Each one is refused
// and the data folder never appears, so the check runs before anything is made.
TEST_F(GameLock, AnIdThatIsNotAUuidIsRefusedBeforeAnythingIsMade) {
  const stdfs::path data = dir_ / "data";
  for (const char* id :
       {"", "game", "abcdef01-2345-4678-89ab-cdef0123456", "../abcdef01-2345-4678-89ab-cdef01234567"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(game_lock(data, id).error(), installation_changed());
  }
  EXPECT_FALSE(stdfs::exists(data));
}

TEST_F(GameLock, ASecondHolderIsBusyUntilTheFirstLetsGoAndTheFileStays) {
  {
    auto first = game_lock(dir_.path(), kLowerId);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(game_lock(dir_.path(), kLowerId).error(), installation_busy());
    // Another game is another lock.
    EXPECT_TRUE(game_lock(dir_.path(), testing::game_id(1)));
  }
  // Leaving the scope releases the lock, but the file stays behind with zero length.
  ASSERT_TRUE(stdfs::is_regular_file(lock_file()));
  EXPECT_EQ(stdfs::file_size(lock_file()), 0u);
  // The file an earlier holder left is opened again.
  auto again = game_lock(dir_.path(), kLowerId);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(GameLock, BothSpellingsOfOneIdMeetAtOneLowerCaseLockFile) {
  auto upper = game_lock(dir_.path(), kUpperId);
  ASSERT_TRUE(upper) << upper.error();
  // The upper-case holder blocks the lower-case attempt, and the listing shows a single file, so
  // the id is lower-cased before it names the file.
  EXPECT_EQ(game_lock(dir_.path(), kLowerId).error(), installation_busy());
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_ / "locks"))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kLowerId + ".lock"});
}

TEST_F(GameLock, AnotherDescriptorHoldingTheFileMakesItBusy) {
  ASSERT_TRUE(game_lock(dir_.path(), kLowerId));  // creates the file, then lets go
  const int other = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock locks belong to an open file description, so this separate open conflicts with game_lock
  // even within one process.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(game_lock(dir_.path(), kLowerId).error(), installation_busy());
  ::close(other);
  EXPECT_TRUE(game_lock(dir_.path(), kLowerId));
}

// The child reports through `ready` whether it took the lock, then blocks reading `release`. When
// the parent closes its write end, that read gets end of file, the child exits, and its lock goes
// with it.
TEST_F(GameLock, AChildProcessHoldingItMakesItBusyUntilItEnds) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own copy of the write end would keep the release pipe open forever.
    ::close(release[1]);
    auto held = game_lock(dir_.path(), kLowerId);
    const char status = held ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    char done = 0;
    (void)!::read(release[0], &done, 1);
    ::_exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  EXPECT_EQ(game_lock(dir_.path(), kLowerId).error(), installation_busy());
  ::close(release[1]);
  int waited = 0;
  // Waiting makes sure the child has exited, and so let go of the lock, before the lock is tried
  // again.
  ASSERT_EQ(::waitpid(child, &waited, 0), child);
  EXPECT_TRUE(game_lock(dir_.path(), kLowerId));
  // Closes the pipe ends still open in the parent.
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
}

TEST_F(GameLock, ALinkInPlaceOfTheLockFileIsRefused) {
  stdfs::create_directories(dir_ / "locks");
  write_file_with_folders(dir_ / "elsewhere", "");
  stdfs::create_symlink(dir_ / "elsewhere", lock_file());
  // A link at the lock file's name is refused as unsafe_managed_path and left in place, not
  // followed to its target.
  EXPECT_EQ(game_lock(dir_.path(), kLowerId).error(), unsafe_managed_path());
  EXPECT_TRUE(stdfs::is_symlink(lock_file()));
}

// ---- exists and directory_at ----

TEST(Layout, ExistsSeesADanglingLinkButNotAMissingName) {
  testing::TempDir dir;
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  const ManagedDirectory root = open_root(dir.path());
  // The link points nowhere yet still counts as present; only a name with nothing at all gives
  // false.
  EXPECT_TRUE(exists(root, "dangling").value());
  EXPECT_FALSE(exists(root, "missing").value());
}

TEST(Layout, DirectoryAtWalksOnlyRealFolders) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "a/b");
  stdfs::create_directories(dir / "real/b");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  write_file_with_folders(dir / "a/file", "x");
  const ManagedDirectory root = open_root(dir.path());

  auto found = directory_at(root, "a/b");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, dir / "a/b");
  struct Case {
    const char* path;
    std::string code;
  };
  // A link on the way and a file where a folder should be give INSTALLATION_CHANGED, a missing
  // step gives FILESYSTEM_ERROR, and a path escaping with ".." gives the path rules' own code.
  for (const auto& [path, code] : std::initializer_list<Case>{{"link/b", "INSTALLATION_CHANGED"},
                                                              {"a/file", "INSTALLATION_CHANGED"},
                                                              {"a/missing", "FILESYSTEM_ERROR"},
                                                              {"../a", "INVALID_INSTALLATION_PATH"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(directory_at(root, path).error().code, code);
  }
  // None of the refused walks created or removed anything.
  EXPECT_TRUE(stdfs::exists(dir / "a/b"));
  EXPECT_FALSE(stdfs::exists(dir / "a/missing"));
}

// ---- read_receipt ----

Receipt sample_receipt() {
  Receipt receipt;
  receipt.job_id = testing::game_id(9);
  receipt.installation.game_id = testing::game_id(1);
  receipt.installation.manifest = testing::make_manifest(testing::game_id(1));
  // The revision and relative path are derived the same way the receipt checks compare them, so
  // the sample agrees with itself.
  receipt.installation.revision = receipt.installation.manifest.revision;
  receipt.installation.relative_path = installation_relative_path(testing::game_id(1), receipt.job_id);
  receipt.installation.files = {{"file-1.bin", 1000, std::string(64, 'c')}};
  receipt.installation.installed_at = "2024-05-02T03:04:05+00:00";
  receipt.directories = {"a", "a/b"};
  return receipt;
}

TEST(Layout, AReceiptIsReadUpTo16MiBAndNotAByteMore) {
  testing::TempDir dir;
  const ManagedDirectory root = open_root(dir.path());
  const Receipt receipt = sample_receipt();
  const std::string text = json::write(receipt.to_json()).value();
  // Trailing white space keeps the text valid JSON at any length.
  write_file_with_folders(dir / "receipt.json", text + std::string(kMaxReceiptBytes - text.size(), ' '));
  auto read = read_receipt(root);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, receipt);
  // One byte past the cap gives INSTALLATION_CHANGED, not INVALID_DATA, because size is judged
  // before any parsing.
  write_file_with_folders(dir / "receipt.json", text + std::string(kMaxReceiptBytes - text.size() + 1, ' '));
  EXPECT_EQ(read_receipt(root).error(), installation_changed());
}

TEST(Layout, AReceiptWithAnUnknownOrMissingKeyIsInvalidData) {
  testing::TempDir dir;
  const ManagedDirectory root = open_root(dir.path());
  const json::Value good = sample_receipt().to_json();
  json::Value extra = good;
  extra["extra"] = true;
  json::Value missing = good;
  missing.erase("directories");
  json::Value nested = good;
  nested["installation"]["unknown"] = 1;
  // An extra top-level key, a missing key and an unknown key inside `installation` are all
  // refused, so strictness reaches nested objects.
  for (const json::Value& value : {extra, missing, nested}) {
    write_file_with_folders(dir / "receipt.json", json::write(value).value());
    EXPECT_EQ(read_receipt(root).error(), errors::invalid_data());
  }
  // Text that is not complete JSON is INVALID_DATA as well.
  write_file_with_folders(dir / "receipt.json", "{");
  EXPECT_EQ(read_receipt(root).error(), errors::invalid_data());
  stdfs::remove(dir / "receipt.json");
  // A missing receipt fails when it is opened, which is a filesystem error rather than a data
  // error.
  EXPECT_EQ(read_receipt(root).error(), errors::filesystem());
}

// ---- hash_file ----

TEST(Layout, HashFileReadsOnlyAFileOfTheExpectedSize) {
  testing::TempDir dir;
  write_file_with_folders(dir / "sub/dir/game.bin", "abcdef");
  write_file_with_folders(dir / "empty.bin", "");
  const ManagedDirectory root = open_root(dir.path());
  auto run = rt::watch(DownloadControl::run);

  // The file is two folders deep, so hash_file first opens its parent through directory_at.
  auto digest = hash_file(root, "sub/dir/game.bin", 6, run.receiver);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->size, 6u);
  EXPECT_EQ(digest->sha256, sha256_hex("abcdef"));
  auto empty = hash_file(root, "empty.bin", 0, run.receiver);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A wrong length is refused before the first read, where a pause would
  // have been seen.
  auto paused = rt::watch(DownloadControl::pause);
  for (std::uint64_t size : {5u, 7u})
    EXPECT_EQ(hash_file(root, "sub/dir/game.bin", size, paused.receiver).error(), installation_changed());
  // With the right size, the first control check is reached and reports the pause.
  EXPECT_EQ(hash_file(root, "sub/dir/game.bin", 6, paused.receiver).error().code, "DOWNLOAD_PAUSED");
  auto canceled = rt::watch(DownloadControl::cancel);
  // The empty file has no bytes, yet the control is checked once before the first read, so the
  // cancel is still seen.
  EXPECT_EQ(hash_file(root, "empty.bin", 0, canceled.receiver).error().code, "DOWNLOAD_CANCELED");

  stdfs::create_symlink(dir / "empty.bin", dir / "link.bin");
  // A link in place of the file is refused rather than hashed through.
  EXPECT_EQ(hash_file(root, "link.bin", 0, run.receiver).error(), unsafe_managed_path());
  // A missing name fails at open, as a filesystem error.
  EXPECT_EQ(hash_file(root, "missing.bin", 0, run.receiver).error(), errors::filesystem());
}

// ---- inventory_tree ----

TEST(Layout, InventoryListsPlainFilesAndFoldersInByteOrder) {
  testing::TempDir dir;
  const ManagedDirectory root = open_root(dir.path());
  auto empty = inventory_tree(root);
  ASSERT_TRUE(empty) << empty.error();
  // An empty folder gives empty file and folder sets, not an error.
  EXPECT_TRUE(empty->files.empty() && empty->directories.empty());

  write_file_with_folders(dir / "b/z.bin", "1");
  write_file_with_folders(dir / "b/a.bin", "2");
  write_file_with_folders(dir / "B.bin", "3");
  stdfs::create_directories(dir / "a/empty");
  auto tree = inventory_tree(root);
  ASSERT_TRUE(tree) << tree.error();
  // 'B' (0x42) sorts before 'b' (0x62), so "B.bin" comes first. Folders are listed separately from
  // files, with a folder that holds only another folder, such as "a", included.
  EXPECT_EQ(tree->files, (std::set<std::string>{"B.bin", "b/a.bin", "b/z.bin"}));
  EXPECT_EQ(tree->directories, (std::set<std::string>{"a", "a/empty", "b"}));
}

TEST(Layout, InventoryRefusesLinksSpecialFilesAndNamesThatAreNotUtf8) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> make;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"link", [](const stdfs::path& d) { stdfs::create_symlink("x", d / "deep/link"); }},
           {"folder link", [](const stdfs::path& d) { stdfs::create_directory_symlink(d, d / "deep/up"); }},
           {"fifo", [](const stdfs::path& d) { ASSERT_EQ(::mkfifo((d / "deep/pipe").c_str(), 0600), 0); }},
           {"not utf-8", [](const stdfs::path& d) { write_file_with_folders(d / "deep/\xff\xfe.bin", "x"); }},
       }) {
    // Each case gets a fresh folder that also holds an ordinary file one level down, so the
    // refusal can only come from the single odd entry beside it.
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    write_file_with_folders(dir / "deep/ok.bin", "x");
    c.make(dir.path());
    EXPECT_EQ(inventory_tree(open_root(dir.path())).error(), installation_changed());
  }
  testing::TempDir dir;
  write_file_with_folders(dir / "CON.txt", "x");
  // A plain file whose name the path rules refuse gives their code rather than
  // INSTALLATION_CHANGED.
  EXPECT_EQ(inventory_tree(open_root(dir.path())).error().code, "INVALID_INSTALLATION_PATH");
}

TEST(Layout, InventoryTakesTwentyThousandEntriesAndNotOneMore) {
  testing::TempDir dir;
  // 100 folders of 199 files: 20,000 entries.
  for (int f = 0; f < 100; ++f) {
    const stdfs::path folder = dir / ("d" + std::to_string(f));
    stdfs::create_directory(folder);
    for (int i = 0; i < 199; ++i) write_file_with_folders(folder / std::to_string(i), "");
  }
  const ManagedDirectory root = open_root(dir.path());
  auto full = inventory_tree(root);
  ASSERT_TRUE(full) << full.error();
  // 100 folders plus 19,900 files reach exactly kMaxTreeEntries, which is still accepted.
  EXPECT_EQ(full->files.size() + full->directories.size(), kMaxTreeEntries);
  write_file_with_folders(dir / "one-more", "");
  // One more file at the root tips the count over, and the whole inventory is refused.
  EXPECT_EQ(inventory_tree(root).error(), installation_changed());
}

// ---- renames and removals ----

TEST(Layout, ARenameNeverReplacesWhatIsAtTheTarget) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "from/game");
  write_file_with_folders(dir / "from/game/file", "x");
  stdfs::create_directories(dir / "to/game");  // empty: a plain rename would replace it
  const ManagedDirectory root = open_root(dir.path());
  const ManagedDirectory from = directory_at(root, "from").value();
  const ManagedDirectory to = directory_at(root, "to").value();
  // The no-replace rename fails and leaves the source and its file where they were.
  EXPECT_EQ(rename_no_replace(from, "game", to, "game").error(), errors::filesystem());
  EXPECT_TRUE(stdfs::exists(dir / "from/game/file"));
  // To a free name, the same call moves the whole folder with its contents.
  ASSERT_TRUE(rename_no_replace(from, "game", to, "moved"));
  EXPECT_TRUE(stdfs::exists(dir / "to/moved/file"));
}

TEST(Layout, RemoveTreeDeletesThroughTheOpenedFolderWithoutFollowingLinks) {
  testing::TempDir dir;
  write_file_with_folders(dir / "keep/precious", "mine");
  write_file_with_folders(dir / "gone/a/b/file", "x");
  // The link inside the tree points at a folder outside it whose file must survive the removal.
  stdfs::create_directory_symlink(dir / "keep", dir / "gone/a/link");
  const ManagedDirectory root = open_root(dir.path());
  const ManagedDirectory gone = directory_at(root, "gone").value();
  ASSERT_TRUE(remove_tree(root, "gone", gone));
  // symlink_status does not follow links, so even a leftover link named "gone" would still count
  // as present.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "gone")));
  // The file in the link's target still holds its first byte, so the removal deleted the link
  // rather than what it points to.
  EXPECT_EQ(std::ifstream(dir / "keep/precious").get(), 'm');
}

}  // namespace
}  // namespace launcher
