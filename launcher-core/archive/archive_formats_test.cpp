/*
 * Tests that packages in every supported format either extract in full below the extractor's root
 * or fail with a specific error code, leaving nothing outside it. The Packages fixture builds each
 * package with the zip, xz and 7zz tools or with hand-written byte builders, calls fresh() before
 * each extraction, and flattens each Result into "ok" or the error code so that cases compare as
 * plain strings. Other tests cover the ZIP end-record checks on their own, the mapping of 7z
 * reader errors to codes, stopping on pause or cancel, extraction killed part-way in a child
 * process, and reviewed links made while another thread swaps folders.
 */
#include "archive/archive_formats.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "archive/archive_sevenz.hpp"
#include "archive/archive_tar.hpp"
#include "brenta/error.hpp"
#include "brenta/test_support.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "testing/archive_builders.hpp"
#include "testing/copy_interposer.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/path_swapper.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::write_file;

class Packages : public fixtures::ExtractionTest {
 protected:
  // Checks the required tools before the base SetUp, so a machine without one fails here with a
  // message naming the tool rather than at some later run_tool call.
  void SetUp() override {
    for (const char* tool : {"zip", "tar", "xz"})
      ASSERT_TRUE(fixtures::tool_exists(tool)) << fixtures::missing_tool(tool);
    ExtractionTest::SetUp();
  }

  // Reduces the Result to a string: "ok" on success, otherwise the error's code. A failed
  // EXPECT_EQ then prints a readable code. `target` only matters for raw packages.
  std::string extract(const stdfs::path& package, ArtifactFormat format, const ReviewedLinks* links = nullptr,
                      std::string_view target = "game.bin") {
    auto done = extract_with_reviewed_links(*extractor_, package, format, target, links);
    return done ? "ok" : done.error().code;
  }

  // Writes the bytes as package.zip and extracts them. fresh() comes first, so each hand-built
  // case starts over.
  std::string extract_zip(const std::string& bytes, const ReviewedLinks* links = nullptr) {
    fresh();
    write_file(dir_ / "package.zip", bytes);
    return extract(dir_ / "package.zip", ArtifactFormat::zip, links);
  }

  // Runs `zip` in the work folder and returns the package's path.
  stdfs::path zip(std::vector<std::string> args) {
    // `args` is taken by value, so the insertion leaves the caller's vector untouched. After it,
    // args[2] is the caller's first argument, the package name: {"pkg.zip", "-r", "Jogo"} becomes
    // {"zip", "-q", "pkg.zip", "-r", "Jogo"}.
    args.insert(args.begin(), {"zip", "-q"});
    EXPECT_EQ(run_tool(args, work_), 0);
    return work_ / args[2];
  }

  // The relative paths the extractor registered as written files. Reviewed links do not appear in
  // this list (see ZipLinksNeedTheReviewedMap).
  std::vector<std::string> names() const { return written_paths(); }
};

// ---- raw and 7z ----

TEST_F(Packages, RawPackageIsOneFileUnderItsTargetName) {
  // A raw package is one file written under the target name. A target with ".." is refused, and a
  // byte cap of 10 (fresh(10)) below the 100,000-byte size refuses the copy before anything
  // appears at the default target game.bin.
  const std::string bytes(100'000, 'r');
  write_file(dir_ / "download.part", bytes);
  fresh();
  ASSERT_EQ(extract(dir_ / "download.part", ArtifactFormat::raw, nullptr, "Jogo/disco.iso"), "ok");
  ASSERT_EQ(extractor_->files().size(), 1u);
  EXPECT_EQ(extractor_->files()[0].path, "Jogo/disco.iso");
  EXPECT_EQ(extractor_->files()[0].size_bytes, bytes.size());
  EXPECT_EQ(read_file(root_ / "Jogo/disco.iso"), bytes);
  fresh();
  EXPECT_EQ(extract(dir_ / "download.part", ArtifactFormat::raw, nullptr, "../disco.iso"),
            "INVALID_INSTALLATION_PATH");
  fresh(10);
  EXPECT_EQ(extract(dir_ / "download.part", ArtifactFormat::raw), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_FALSE(stdfs::exists(root_ / "game.bin"));
}

// A raw copy is hashed one piece behind the copying, on a thread of its own:
// the digest is still of every byte in order, whatever the last piece holds.
// Where the kernel will not copy between the two files (kernels, file
// systems and sandboxes that refuse copy_file_range), from the first piece,
// a later one or the middle of one, the bytes that were read are written
// instead.
TEST_F(Packages, ARawCopyOfManyPiecesIsHashedWhole) {
  // One way copy_file_range may be made to fail. Here `passes` is the number of whole pieces the
  // kernel copies before refusing, and `copied_first` is the number of bytes of the next piece it
  // copies before refusing.
  struct Refusal {
    int error;
    int passes;
    std::size_t copied_first = 0;  // bytes of a piece the kernel copies before refusing
  };
  // nullopt is the case where the kernel copies everything. Four errors times two pass counts add
  // 8 entries, and the mid-piece cases add 2 more, for 11 in all.
  std::vector<std::optional<Refusal>> refusals = {std::nullopt};
  for (int error : {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP})
    for (int passes : {0, 1}) refusals.push_back(Refusal{error, passes});
  // Refused in the middle of a piece: the rest is written from where the
  // kernel stopped.
  for (int passes : {0, 1}) refusals.push_back(Refusal{EXDEV, passes, 1'000});
  constexpr std::size_t kPiece = ArchiveExtractor::kCopyPieceBytes;
  std::mt19937_64 random(47);
  // The sizes cover empty, a single byte, one byte short of a piece, exactly one piece, and
  // several pieces with a partial tail, so the digest thread sees every shape of last piece.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, 3 * kPiece + 12'345}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    write_file(dir_ / "download.part", bytes);
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(::testing::Message()
                   << size << " bytes, "
                   << (refusal ? std::string(strerrorname_np(refusal->error)) + " after " +
                                     std::to_string(refusal->passes) + " pieces and " +
                                     std::to_string(refusal->copied_first) + " bytes"
                               : std::string("copied in the kernel")));
      std::optional<testing::RefusedCopies> refused;
      // The interposer is active only while `refused` holds a value, and it stays active to the
      // end of this iteration.
      if (refusal) refused.emplace(refusal->error, refusal->passes, refusal->copied_first);
      fresh();
      ASSERT_EQ(extract(dir_ / "download.part", ArtifactFormat::raw, nullptr, "jogo.iso"), "ok");
      ASSERT_EQ(extractor_->files().size(), 1u);
      EXPECT_EQ(extractor_->files()[0], (InstalledFile{"jogo.iso", size, sha256_hex(bytes)}));
      // By digest: a difference of megabytes would drown the report.
      EXPECT_EQ(sha256_hex(read_file(root_ / "jogo.iso")), sha256_hex(bytes));
      // Refused once anything is left past what the kernel was let copy.
      if (refusal && size > static_cast<std::size_t>(refusal->passes) * kPiece + refusal->copied_first) {
        EXPECT_GT(refused->refused(), 0);
      }
    }
  }
}

TEST_F(Packages, PackageMustBeAPlainFile) {
  // A directory that has a package name is refused as unsafe, while a path that does not exist at
  // all fails as a filesystem error.
  stdfs::create_directories(dir_ / "folder.zip");
  fresh();
  EXPECT_EQ(extract(dir_ / "folder.zip", ArtifactFormat::zip), "UNSAFE_MANAGED_PATH");
  EXPECT_EQ(extract(dir_ / "missing.zip", ArtifactFormat::zip), "FILESYSTEM_ERROR");
}

// Runs 7zz in the work folder with the given switches over the given inputs.
stdfs::path sevenz(const stdfs::path& work, std::string name, std::vector<std::string> switches,
                   std::vector<std::string> inputs) {
  // The switches come before the archive name and the inputs after it, which is the order 7zz
  // expects for "a". -bd and -y keep the tool from drawing progress or asking questions.
  std::vector<std::string> args = {"7zz", "a", "-bd", "-y"};
  args.insert(args.end(), switches.begin(), switches.end());
  args.push_back(name);
  args.insert(args.end(), inputs.begin(), inputs.end());
  EXPECT_EQ(run_tool(args, work), 0);
  return work / name;
}

TEST_F(Packages, SevenZipFromTheSevenZipTool) {
  ASSERT_TRUE(fixtures::tool_exists("7zz")) << fixtures::missing_tool("7zz");
  stdfs::create_directories(work_ / "Jogo/vazia");
  // An empty folder, a multi-byte UTF-8 name and content, and an empty file. Only the three files
  // count as registered entries; the empty folder is still created.
  write_file(work_ / "Jogo/disco.bin", std::string(300'000, 'd'));
  write_file(work_ / "Jogo/leia-me.txt", "Olá");
  write_file(work_ / "Jogo/vazio.txt", "");
  const auto package = sevenz(work_, "p.7z", {"-m0=LZMA2", "-mx=1"}, {"Jogo"});
  fresh();
  ASSERT_EQ(extract(package, ArtifactFormat::sevenz), "ok");
  EXPECT_EQ(read_file(root_ / "Jogo/disco.bin"), std::string(300'000, 'd'));
  EXPECT_EQ(read_file(root_ / "Jogo/leia-me.txt"), "Olá");
  EXPECT_TRUE(stdfs::is_directory(root_ / "Jogo/vazia"));
  EXPECT_EQ(extractor_->files().size(), 3u);
}

TEST_F(Packages, SevenZipRefusals) {
  ASSERT_TRUE(fixtures::tool_exists("7zz")) << fixtures::missing_tool("7zz");
  write_file(work_ / "a.bin", std::string(5000, 'a'));
  stdfs::create_symlink("a.bin", work_ / "link");
  // -snl stores the symbolic link as a link rather than the file it points to.
  const auto with_link = sevenz(work_, "link.7z", {"-snl"}, {"a.bin", "link"});
  const auto ppmd = sevenz(work_, "ppmd.7z", {"-m0=PPMd"}, {"a.bin"});
  const auto encrypted = sevenz(work_, "secret.7z", {"-pSenha", "-mhe=on"}, {"a.bin"});
  write_file(dir_ / "bad.7z", std::string("7z\xBC\xAF\x27\x1C", 6));
  // A header of about 3 KiB that decodes to 16 MiB naming 16.7 million entries' sizes.
  const auto huge = brenta::testing::huge_count_archive(brenta::testing::HugeCount::sub_streams);
  write_file(dir_ / "huge.7z", std::string(huge.begin(), huge.end()));
  struct Case {
    stdfs::path package;
    std::string expected;
  };
  // Every refusal happens before any entry is registered, so files() stays empty even for the
  // package whose first entry is valid.
  for (const auto& [package, expected] : std::vector<Case>{
           {with_link, "INVALID_ARCHIVE"},
           {ppmd, "UNSUPPORTED_ARCHIVE"},
           {encrypted, "UNSUPPORTED_ARCHIVE"},
           {dir_ / "bad.7z", "INVALID_ARCHIVE"},
           {dir_ / "huge.7z", "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(package.filename().string());
    fresh();
    EXPECT_EQ(extract(package, ArtifactFormat::sevenz), expected);
    EXPECT_TRUE(extractor_->files().empty());
  }
  // The same link is fine once it is a reviewed one.
  const ReviewedLinks reviewed = {{"link", "a.bin"}};
  fresh();
  ASSERT_EQ(extract(with_link, ArtifactFormat::sevenz, &reviewed), "ok");
  EXPECT_EQ(stdfs::read_symlink(root_ / "link"), "a.bin");
  // A map that names the link with a different target refuses the package just as no map does.
  const ReviewedLinks other_target = {{"link", "b.bin"}};
  fresh();
  EXPECT_EQ(extract(with_link, ArtifactFormat::sevenz, &other_target), "INVALID_ARCHIVE");
}

TEST(SevenZipError, MapsTheReaderKinds) {
  struct Case {
    brenta::Error error;
    std::string code;
  };
  // Unsupported methods, passwords and features become UNSUPPORTED_ARCHIVE. The memory limit
  // becomes ARCHIVE_LIMIT_EXCEEDED, and checksum, password-guess and other failures become
  // INVALID_ARCHIVE.
  for (const auto& [error, code] : std::vector<Case>{
           {brenta::Error::UnsupportedCompressionMethod("PPMD"), "UNSUPPORTED_ARCHIVE"},
           {brenta::Error::PasswordRequired(), "UNSUPPORTED_ARCHIVE"},
           {brenta::Error::Unsupported("x"), "UNSUPPORTED_ARCHIVE"},
           {brenta::Error::MaxMemLimited(131072, 262145), "ARCHIVE_LIMIT_EXCEEDED"},
           {brenta::Error::ChecksumVerificationFailed(), "INVALID_ARCHIVE"},
           {brenta::Error::MaybeBadPassword(brenta::IoError::other("x")), "INVALID_ARCHIVE"},
           {brenta::Error::Other("broken"), "INVALID_ARCHIVE"},
       }) {
    EXPECT_EQ(sevenz_error(error).code, code) << error.to_string();
  }
}

TEST_F(Packages, SevenZipStopsOnPause) {
  ASSERT_TRUE(fixtures::tool_exists("7zz")) << fixtures::missing_tool("7zz");
  // 8 MiB, so the extraction is still in progress when the pause, sent before it even starts, is
  // seen.
  write_file(work_ / "big.bin", std::string(8 << 20, 'b'));
  const auto package = sevenz(work_, "big.7z", {"-m0=LZMA2", "-mx=1"}, {"big.bin"});
  fresh();
  control_.sender.send(DownloadControl::pause);
  EXPECT_EQ(extract(package, ArtifactFormat::sevenz), "DOWNLOAD_PAUSED");
}

// The 7z reader reads ahead of what it delivers; the control is looked at
// before every read, not only between entries.
TEST_F(Packages, SevenZipSourceStopsBetweenReads) {
  // The 1,000 bytes are not a 7z archive. SevenzSource is only read as a byte stream here, so
  // their content does not matter.
  write_file(dir_ / "package.7z", std::string(1000, 'p'));
  const int fd = ::open((dir_ / "package.7z").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HeaderReader header(fd, HeaderReader::make_budget());
  std::optional<LauncherError> stopped;
  SevenzSource source(header, control_.receiver, stopped);
  std::vector<std::uint8_t> buffer(100);
  // The first read runs while the control says run. After the cancel, the very next read fails,
  // and the reason is left in `stopped`.
  EXPECT_EQ(source.read(buffer).value(), 100u);
  control_.sender.send(DownloadControl::cancel);
  EXPECT_FALSE(source.read(buffer).has_value());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->code, "DOWNLOAD_CANCELED");
  ::close(fd);
}

// ---- extraction killed part-way ----

// Extracts `package` to `root` and, only once the extractor hands the files
// on, writes their list beside the root the way an installation records them.
[[noreturn]] void extract_and_record(const stdfs::path& package, const stdfs::path& root) {
  // Runs in the forked child, so it builds its own control, disk-space check and extractor with a
  // 1 GiB cap and leaves through _exit. Any failure gives exit status 1.
  auto control = rt::watch<DownloadControl>(DownloadControl::run);
  SystemDiskSpace disk;
  auto extractor = ArchiveExtractor::create(root, 1 << 30, control.receiver, disk);
  if (!extractor || !extract_with_reviewed_links(*extractor, package, ArtifactFormat::sevenz, "") ||
      !extractor->wait_for_data())
    ::_exit(1);
  // The record is written only after wait_for_data returns and finish hands over the files, so a
  // record that exists names files already on disk.
  auto text = installed_files_to_json_text(std::move(*extractor).finish());
  if (!text) ::_exit(1);
  const stdfs::path record = root.string() + ".json";
  try {
    // Writing to .tmp and then renaming means a kill can leave a stray .tmp file but never a
    // half-written record under the real name.
    write_file(record.string() + ".tmp", *text);
    stdfs::rename(record.string() + ".tmp", record);
  } catch (const std::exception&) {
    ::_exit(1);
  }
  ::_exit(0);
}

// Every file a record names is whole: its length and digest match.
void expect_recorded_files_whole(const stdfs::path& root, std::size_t& recorded) {
  const stdfs::path record = root.string() + ".json";
  // A child killed before the rename leaves no record at all. That is allowed, and `recorded`
  // stays at the caller's 0.
  if (!stdfs::exists(record)) return;
  auto files = installed_files_from_json_text(read_file(record));
  ASSERT_TRUE(files) << files.error();
  for (const auto& file : *files) {
    SCOPED_TRACE(file.path);
    const std::string bytes = read_file(root / file.path);
    EXPECT_EQ(bytes.size(), file.size_bytes);
    EXPECT_EQ(sha256_hex(bytes), file.sha256);
  }
  recorded = files->size();
}

// Extractions run in child processes killed with SIGKILL after a random short
// time; whatever list of files got out before the kill names only files that
// are complete. The last child is left to finish and records every file.
TEST_F(Packages, KilledExtractionRecordsOnlyWholeFiles) {
  ASSERT_TRUE(fixtures::tool_exists("7zz")) << fixtures::missing_tool("7zz");
  constexpr std::size_t kFiles = 48;
  std::mt19937 bytes_source(13);
  stdfs::create_directories(work_ / "Jogo");
  for (std::size_t i = 0; i < kFiles; ++i) {
    // Sizes run from 24 KiB to about 168 KiB: i=0 gives 24,576 bytes, i=6 gives 172,038. Bytes
    // below 40 keep the data compressible but not constant.
    std::string bytes((i % 7 + 1) * 24 * 1024 + i, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(bytes_source() % 40);
    write_file(work_ / "Jogo" / ("f" + std::to_string(i) + ".bin"), bytes);
  }
  const auto package = sevenz(work_, "p.7z", {"-m0=LZMA2", "-mx=1"}, {"Jogo"});

  // The kill times are random, and the seed is traced so that a failing round can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto run_child = [&](const stdfs::path& root, std::optional<std::chrono::milliseconds> kill_after) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns from extract_and_record, so only the parent runs the code below.
    if (child == 0) extract_and_record(package, root);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child stopped by SIGKILL does not count as exited, so its status is checked only when it
    // ran to its own _exit.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const stdfs::path root = dir_ / ("killed-" + std::to_string(round));
    // Up to 199 ms, long enough for some rounds to end inside the extraction and others after the
    // record is written.
    run_child(root, std::chrono::milliseconds(random() % 200));
    std::size_t recorded = 0;
    expect_recorded_files_whole(root, recorded);
    // A record, when one exists, names every file: the list is handed on only after all 48 are in
    // place.
    if (stdfs::exists(root.string() + ".json")) {
      EXPECT_EQ(recorded, kFiles);
    }
  }
  const stdfs::path root = dir_ / "finished";
  // With no kill, this child must finish and record all 48 files, so the test cannot pass on
  // rounds that never got far.
  run_child(root, std::nullopt);
  std::size_t recorded = 0;
  expect_recorded_files_whole(root, recorded);
  EXPECT_EQ(recorded, kFiles);
}

// ---- ZIP made by zip ----

TEST_F(Packages, ZipFromTheZipTool) {
  stdfs::create_directories(work_ / "Jogo/vazia");
  stdfs::create_directories(work_ / "Jogo/sub");
  write_file(work_ / "Jogo/a.bin", std::string(200'000, 'a'));
  write_file(work_ / "Jogo/sub/b.txt", "bê");
  // With -r, zip also stores the empty folder Jogo/vazia. It is created on disk but is not among
  // the written paths.
  const auto package = zip({"pkg.zip", "-r", "Jogo"});
  fresh();
  ASSERT_EQ(extract(package, ArtifactFormat::zip), "ok");
  auto files = names();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Jogo/a.bin", "Jogo/sub/b.txt"}));
  EXPECT_EQ(read_file(root_ / "Jogo/a.bin"), std::string(200'000, 'a'));
  EXPECT_EQ(read_file(root_ / "Jogo/sub/b.txt"), "bê");
  EXPECT_TRUE(stdfs::is_directory(root_ / "Jogo/vazia"));
}

TEST_F(Packages, ZipSixtyFourEndRecords) {
  write_file(work_ / "a.bin", "sixty-four");
  // -fz forces the ZIP64 records. The search for the locator's signature below confirms the
  // package really carries them.
  const auto package = zip({"pkg.zip", "-fz", "a.bin"});
  ASSERT_NE(read_file(package).find(std::string("PK\x06\x07", 4)), std::string::npos);
  fresh();
  EXPECT_EQ(extract(package, ArtifactFormat::zip), "ok");
  EXPECT_EQ(read_file(root_ / "a.bin"), "sixty-four");
}

TEST_F(Packages, EncryptedZipEntryWritesNothing) {
  write_file(work_ / "plain.bin", "plain");
  write_file(work_ / "secret.bin", "secret");
  zip({"pkg.zip", "plain.bin"});
  // The second call adds secret.bin, encrypted, to the same pkg.zip. Because every entry is
  // checked before any is written, plain.bin never appears either.
  const auto package = zip({"pkg.zip", "-P", "senha", "secret.bin"});
  fresh();
  EXPECT_EQ(extract(package, ArtifactFormat::zip), "UNSUPPORTED_ARCHIVE");
  EXPECT_FALSE(stdfs::exists(root_ / "plain.bin"));
}

TEST_F(Packages, ZipLinksNeedTheReviewedMap) {
  write_file(work_ / "lib.so.1", "library");
  stdfs::create_symlink("lib.so.1", work_ / "lib.so");
  // -y stores lib.so as a link to lib.so.1 rather than as a copy of the library.
  const auto package = zip({"pkg.zip", "-y", "lib.so.1", "lib.so"});
  struct Case {
    std::string name;
    std::optional<ReviewedLinks> links;
    std::string expected;
  };
  // The map has to match the package's links exactly: a missing map, a different target, an extra
  // entry or only another name each refuse the package.
  for (const auto& c : std::vector<Case>{
           {"no map", std::nullopt, "INVALID_ARCHIVE"},
           {"listed", ReviewedLinks{{"lib.so", "lib.so.1"}}, "ok"},
           {"other target", ReviewedLinks{{"lib.so", "lib.so.2"}}, "INVALID_ARCHIVE"},
           {"one link too many", ReviewedLinks{{"lib.so", "lib.so.1"}, {"lib2.so", "lib.so.1"}},
            "INVALID_ARCHIVE"},
           {"not listed", ReviewedLinks{{"other.so", "lib.so.1"}}, "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    EXPECT_EQ(extract(package, ArtifactFormat::zip, c.links ? &*c.links : nullptr), c.expected);
  }
  fresh();
  const ReviewedLinks links{{"lib.so", "lib.so.1"}};
  ASSERT_EQ(extract(package, ArtifactFormat::zip, &links), "ok");
  EXPECT_TRUE(stdfs::is_symlink(root_ / "lib.so"));
  // Reading through the link reaches the library, but only the real file is among the written
  // paths.
  EXPECT_EQ(read_file(root_ / "lib.so"), "library");
  EXPECT_EQ(names(), std::vector<std::string>{"lib.so.1"});
}

// ---- ZIP written by hand ----

TEST_F(Packages, ZipEndRecordChecks) {
  const std::string good = fixtures::write_zip({{"a.bin", "abc"}});
  std::string other_disk = good;
  // The offsets count back from the end of a package with no comment, whose end record is its last
  // 22 bytes.
  other_disk[other_disk.size() - 18] = 1;  // number of this disk
  std::string counts_differ = good;
  counts_differ[counts_differ.size() - 14] = 2;  // entries on this disk
  std::string miscounted = good;
  miscounted[miscounted.size() - 14] = 2;  // both counts say 2, the directory holds 1
  miscounted[miscounted.size() - 12] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // 21 bytes is one short of the smallest end record. A comment of 65,535 bytes, the most the
  // length field allows, must still be found by the search back from the end. A package with no
  // entries is refused as a limit and not as invalid.
  for (const auto& c : std::vector<Case>{
           {"21 bytes", std::string(21, 'P'), "INVALID_ARCHIVE"},
           {"no end record", std::string(4096, 'x'), "INVALID_ARCHIVE"},
           {"comment of 65,535 bytes", fixtures::write_zip({{"a.bin", "abc"}}, std::string(65'535, 'c')),
            "ok"},
           {"end record on disk 1", other_disk, "UNSUPPORTED_ARCHIVE"},
           {"disk and total counts differ", counts_differ, "UNSUPPORTED_ARCHIVE"},
           {"count not what the directory holds", miscounted, "INVALID_ARCHIVE"},
           {"no entries", fixtures::write_zip({}), "ARCHIVE_LIMIT_EXCEEDED"},
           {"CRC mismatch",
            [&] {
              auto b = good;
              // 30 fixed bytes of local header plus the 5-byte name "a.bin" reach the entry's
              // stored data. Changing a byte there leaves the recorded CRC wrong.
              b[30 + 5] = 'X';
              return b;
            }(),
            "INVALID_ARCHIVE"},
           {"truncated", good.substr(0, good.size() - 30), "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_zip(c.bytes), c.expected);
  }
}

TEST_F(Packages, ZipEntryCapIsCheckedBeforeTheDirectory) {
  // Only the end record: the count alone decides.
  auto end_record = [](std::uint16_t count) {
    std::string record("PK\x05\x06", 4);
    record += std::string(4, '\0');
    // The same count goes into both fields, entries on this disk and in total, each as two
    // little-endian bytes. The ten zero bytes after them are the directory's size and offset and
    // the comment length.
    for (int i = 0; i < 2; ++i) record += {static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
    record += std::string(10, '\0');
    return record;
  };
  write_file(dir_ / "15000.zip", end_record(15'000));
  write_file(dir_ / "15001.zip", end_record(15'001));
  // The file holds nothing but the end record, yet 15,000 passes. The count is therefore compared
  // with kDefaultMaxEntries before any directory is read, and 15,001 is refused.
  for (const auto& [file, expected] :
       std::vector<std::pair<std::string, bool>>{{"15000.zip", true}, {"15001.zip", false}}) {
    SCOPED_TRACE(file);
    fs::UniqueFd fd(::open((dir_ / file).c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_zip_directory(fd.get(), ArchiveExtractor::kDefaultMaxEntries);
    EXPECT_EQ(checked.has_value(), expected);
    if (!expected) {
      EXPECT_EQ(checked.error().code, "ARCHIVE_LIMIT_EXCEEDED");
    }
  }
}

TEST_F(Packages, ZipZip64RecordChecks) {
  // A locator pointing at a ZIP64 end record, in front of the classic one.
  auto package = [](std::uint32_t locator_disks, std::uint64_t record_size, std::uint64_t record_offset) {
    auto le = [](std::uint64_t v, int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      return s;
    };
    // record_size is the size the record declares for itself. 44 is that of a record with nothing
    // after its fixed fields. The entry counts are 1 and the directory's size and offset are 0.
    std::string out = std::string("PK\x06\x06", 4) + le(record_size, 8) + le(45, 2) + le(45, 2) + le(0, 4) +
                      le(0, 4) + le(1, 8) + le(1, 8) + le(0, 8) + le(0, 8);
    out += std::string("PK\x06\x07", 4) + le(0, 4) + le(record_offset, 8) + le(locator_disks, 4);
    // The classic end record carries all-ones counts, sizes and offset, so the values must come
    // from the ZIP64 record.
    out += std::string("PK\x05\x06", 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
           le(0xFFFFFFFF, 4) + le(0, 2);
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Only the disk count, declared size and offset vary: two disks is unsupported, 17 MiB is over
  // the 16 MiB cap, and an offset of 1 MiB lies past the end of this short file.
  for (const auto& c : std::vector<Case>{
           {"good", package(1, 44, 0), "ok"},
           {"two disks", package(2, 44, 0), "UNSUPPORTED_ARCHIVE"},
           {"record over 16 MiB", package(1, 17 * 1024 * 1024, 0), "ARCHIVE_LIMIT_EXCEEDED"},
           {"record past the end", package(1, 44, 1 << 20), "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "z64.zip", c.bytes);
    fs::UniqueFd fd(::open((dir_ / "z64.zip").c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_zip_directory(fd.get(), 15'000);
    EXPECT_EQ(checked ? "ok" : checked.error().code, c.expected);
    if (checked) {
      EXPECT_EQ(checked->entry_count, 1u);
    }
  }
}

TEST_F(Packages, ZipNamesAndTypes) {
  // Octal Unix modes: a regular file, a symbolic link and a FIFO, with their permission bits.
  const std::uint32_t file = 0100644, link = 0120777, fifo = 0010644;
  const std::string long_target(1025, 't');
  struct Case {
    std::string name;
    std::vector<fixtures::ZipEntry> entries;
    std::optional<ReviewedLinks> links;
    std::string expected;
  };
  // Backslashes are refused when no link map is given and accepted when an empty one is. A link's
  // target is checked for length (1,025 is refused) and for "..", even when the map names it
  // exactly. An entry given no mode extracts as a plain file.
  for (const auto& c : std::vector<Case>{
           {"backslashes in a game", {{"Jogo\\a.bin", "a", file}}, std::nullopt, "INVALID_INSTALLATION_PATH"},
           {"backslashes in an emulator package", {{"Jogo\\a.bin", "a", file}}, ReviewedLinks{}, "ok"},
           {"FIFO", {{"pipe", "", fifo}}, std::nullopt, "INVALID_ARCHIVE"},
           {"link target over 1 KiB",
            {{"l", long_target, link}},
            ReviewedLinks{{"l", long_target}},
            "INVALID_ARCHIVE"},
           {"link target with ..",
            {{"l", "../../etc", link}},
            ReviewedLinks{{"l", "../../etc"}},
            "INVALID_INSTALLATION_PATH"},
           {"encryption flag", {{"a.bin", "a", file, 0x1}}, std::nullopt, "UNSUPPORTED_ARCHIVE"},
           {"DOS attributes", {{"a.bin", "a"}}, std::nullopt, "ok"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_zip(fixtures::write_zip(c.entries), c.links ? &*c.links : nullptr), c.expected);
  }
  // An empty map turns each backslash into a folder separator: the entry is registered as
  // Jogo/a.bin.
  ReviewedLinks none;
  ASSERT_EQ(extract_zip(fixtures::write_zip({{"Jogo\\a.bin", "a", file}}), &none), "ok");
  EXPECT_EQ(names(), std::vector<std::string>{"Jogo/a.bin"});
}

// ---- reviewed links ----

TEST_F(Packages, MaterializedLinksMustStayInside) {
  fresh();
  write_file(dir_ / "f", "x");
  // The raw extraction leaves a real App/Versions/A/bin holding "x", for the links below to
  // resolve through.
  ASSERT_EQ(extract(dir_ / "f", ArtifactFormat::raw, nullptr, "App/Versions/A/bin"), "ok");
  struct Case {
    std::string name;
    ReviewedLinks links;
    std::string expected;
  };
  // "inside" is a chain: App/bin points to Versions/Current/bin, Current points to A, and together
  // they reach the real file. The other cases fail on a missing target, on ".." in the target or
  // in the link's path, and on a file already at the link's path.
  for (const auto& c : std::vector<Case>{
           {"inside", {{"App/Versions/Current", "A"}, {"App/bin", "Versions/Current/bin"}}, "ok"},
           {"target missing", {{"App/missing", "nothing/here"}}, "FILESYSTEM_ERROR"},
           {"target with ..", {{"App/up", "../App"}}, "INVALID_INSTALLATION_PATH"},
           {"link path with ..", {{"../x", "App"}}, "INVALID_INSTALLATION_PATH"},
           {"existing file in the way", {{"App/Versions/A/bin", "A"}}, "FILESYSTEM_ERROR"},
       }) {
    SCOPED_TRACE(c.name);
    auto done = materialize_reviewed_links(*extractor_, c.links);
    EXPECT_EQ(done ? "ok" : done.error().code, c.expected);
    // Links a failed case did make are removed so they do not disturb the next case. The "inside"
    // links stay for the read below.
    for (const auto& [path, target] : c.links) {
      std::error_code ignored;
      if (stdfs::is_symlink(root_ / path, ignored) && c.name != "inside")
        stdfs::remove(root_ / path, ignored);
    }
  }
  EXPECT_EQ(read_file(root_ / "App/bin"), "x");
  // A link through which another one escapes: resolved, and found outside.
  write_file(dir_ / "outside.txt", "secret");
  // A link placed straight in the root, pointing outside it. "via" resolves through it, so the
  // check has to follow every link and not just the one it makes.
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (root_ / "escape").c_str()), 0);
  auto escaped = materialize_reviewed_links(*extractor_, ReviewedLinks{{"via", "escape"}});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().code, "INVALID_ARCHIVE");
}

// Another process keeps swapping the link's folder with a link to a folder of
// its own: the reviewed link is only ever made in the folder that was walked.
TEST_F(Packages, ReviewedLinksAreMadeOnlyInTheWalkedFolder) {
  fresh();
  write_file(dir_ / "f", "x");
  ASSERT_EQ(extract(dir_ / "f", ArtifactFormat::raw, nullptr, "App/A/bin"), "ok");
  // A descriptor for the real App folder. It stays valid while the swapper replaces the name App,
  // so the cleanup below always reaches the folder the link should be in.
  auto real = fs::open_at(AT_FDCWD, root_ / "App", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(real);
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere / "A");
  write_file(elsewhere / "A" / "bin", "theirs");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ / "decoy").c_str()), 0);
  const ReviewedLinks links{{"App/Current", "A"}};

  int made = 0;
  bool escaped = false;
  {
    testing::PathSwapper swapper(root_ / "App", root_ / "decoy");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Repeats for half a second against the swapping. Each attempt either makes the link or fails
    // with one of the three codes listed.
    while (std::chrono::steady_clock::now() < until && !escaped) {
      auto done = materialize_reviewed_links(*extractor_, links);
      if (done) {
        ++made;
      } else {
        const std::string& code = done.error().code;
        EXPECT_TRUE(code == "UNSAFE_MANAGED_PATH" || code == "INVALID_ARCHIVE" || code == "FILESYSTEM_ERROR")
            << done.error();
      }
      ::unlinkat(real->get(), "Current", 0);
      // elsewhere/Current exists only if a link was made through decoy, which would be outside the
      // root.
      escaped = stdfs::is_symlink(stdfs::symlink_status(elsewhere / "Current"));
    }
    EXPECT_FALSE(swapper.failed());
  }
  EXPECT_FALSE(escaped) << "a reviewed link was made outside the extraction root";
  // At least one attempt must have succeeded, so the loop did more than fail every time.
  EXPECT_GT(made, 0);
}

// ---- hostile packages in every format ----

struct Item {
  std::string name;
  std::string data;
  // For 'l', `data` is the link's target rather than its content.
  char kind = 'f';  // f file, d folder, l link to `data`
};

enum class Format { zip, rar4, rar5, tar_xz };

std::string format_name(Format f) {
  switch (f) {
    case Format::zip:
      return "zip";
    case Format::rar4:
      return "rar4";
    case Format::rar5:
      return "rar5";
    case Format::tar_xz:
      return "tar.xz";
  }
  // Reached only for a value that no case names.
  return "";
}

TEST_F(Packages, HostilePackagesInEveryFormat) {
  auto build = [&](Format format, const std::vector<Item>& items) -> stdfs::path {
    const stdfs::path path = dir_ / ("hostile." + format_name(format));
    stdfs::remove(path);
    if (format == Format::zip) {
      std::vector<fixtures::ZipEntry> entries;
      for (const auto& i : items)
        entries.push_back({i.kind == 'd' ? i.name + "/" : i.name, i.data,
                           i.kind == 'l'   ? 0120777u
                           : i.kind == 'd' ? 040755u
                                           : 0100644u});
      write_file(path, fixtures::write_zip(entries));
    } else if (format == Format::tar_xz) {
      std::vector<fixtures::TarEntry> entries;
      for (const auto& i : items) {
        // Type flags '2', '5' and '0' are the tar codes for symbolic link, folder and regular
        // file.
        fixtures::TarEntry e{i.name, i.kind == 'l' ? '2' : i.kind == 'd' ? '5' : '0'};
        if (i.kind == 'l') e.link = i.data;
        if (i.kind == 'f') e.data = i.data;
        entries.push_back(e);
      }
      write_file(dir_ / "hostile.tar", fixtures::write_tar(entries));
      EXPECT_EQ(run_tool({"xz", "-z", "-f", "hostile.tar"}, dir_.path()), 0);
      stdfs::rename(dir_ / "hostile.tar.xz", path);
    } else {
      fixtures::RarArchive a;
      for (const auto& i : items) {
        fixtures::RarMember m;
        m.name = i.name;
        m.data = i.kind == 'd' ? "" : i.data;
        m.directory = i.kind == 'd';
        if (i.kind == 'l') m.attributes = 0120777;
        a.members.push_back(m);
      }
      write_file(path, format == Format::rar4 ? fixtures::write_rar4(a) : fixtures::write_rar5(a));
    }
    return path;
  };
  auto run = [&](Format format, const stdfs::path& package) {
    if (format == Format::tar_xz) {
      // tar.xz goes through extract_reviewed_tar_xz. The other formats go through the same
      // dispatch the other tests use.
      auto done = extract_reviewed_tar_xz(*extractor_, package);
      return done ? std::string("ok") : done.error().code;
    }
    return extract(package, format == Format::zip ? ArtifactFormat::zip : ArtifactFormat::rar);
  };

  struct Case {
    std::string name;
    std::vector<Item> items;
    std::uint64_t max_bytes;
    std::uint64_t max_entries;
    std::map<Format, std::string> expected;
  };
  const std::string all = "*";
  const std::string absolute = (dir_ / "abs.bin").string();
  // The third and fourth fields are the byte cap and entry cap for fresh. The map gives codes
  // specific to a format. "*" or a missing format means the code for that case in `common`.
  const std::vector<Case> cases = {
      {"absolute path", {{"ok.bin", "x"}, {absolute, "x"}}, 1 << 20, 100, {{Format::zip, all}}},
      {"parent folder", {{"ok.bin", "x"}, {"../escape.bin", "x"}}, 1 << 20, 100, {{Format::zip, all}}},
      {"link out of the root",
       {{"ok.bin", "x"}, {"evil", "../../outside", 'l'}},
       1 << 20,
       100,
       {{Format::zip, "INVALID_ARCHIVE"},
        {Format::rar4, "INVALID_ARCHIVE"},
        {Format::rar5, "INVALID_ARCHIVE"},
        {Format::tar_xz, "UNSUPPORTED_ARCHIVE"}}},
      {"names equal ignoring case", {{"Dados/a.bin", "x"}, {"dados/b.bin", "x"}}, 1 << 20, 100, {}},
      {"more bytes than the cap", {{"ok.bin", "x"}, {"big.bin", std::string(5000, 'b')}}, 1000, 100, {}},
      {"too many entries", {{"a", "", 'd'}, {"a/1", "x"}, {"a/2", "x"}, {"a/3", "x"}}, 1 << 20, 3, {}},
  };
  const std::map<std::string, std::string> common = {
      {"absolute path", "INVALID_INSTALLATION_PATH"},   {"parent folder", "INVALID_INSTALLATION_PATH"},
      {"names equal ignoring case", "INVALID_ARCHIVE"}, {"more bytes than the cap", "ARCHIVE_LIMIT_EXCEEDED"},
      {"too many entries", "ARCHIVE_LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    for (Format format : {Format::zip, Format::rar4, Format::rar5, Format::tar_xz}) {
      SCOPED_TRACE(c.name + " in " + format_name(format));
      const auto package = build(format, c.items);
      // The caps come from the case: 1,000 bytes is under the 5,001 bytes of "more bytes than the
      // cap", and 3 entries is under the four of "too many entries", folder included.
      fresh(c.max_bytes).set_max_entries(c.max_entries);
      const auto own = c.expected.find(format);
      const std::string expected =
          own != c.expected.end() && own->second != all ? own->second : common.at(c.name);
      EXPECT_EQ(run(format, package), expected);
      // Nothing escaped: the only things beside the root are ours.
      for (const auto& entry : stdfs::recursive_directory_iterator(dir_.path())) {
        // Everything below dir_ must be the extraction content, a hostile package or the work
        // folder. Anything else was written by the package.
        const auto relative = stdfs::relative(entry.path(), dir_.path()).string();
        EXPECT_TRUE(relative.rfind("content", 0) == 0 || relative.rfind("hostile", 0) == 0 ||
                    relative.rfind("work", 0) == 0)
            << relative;
      }
      // The absolute entry names a path inside dir_ itself, so its absence is checked on its own
      // as well.
      EXPECT_FALSE(stdfs::exists(absolute));
    }
  }
}

}  // namespace
}  // namespace launcher
