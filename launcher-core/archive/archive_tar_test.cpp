/*
 * Tests the .tar.xz extractor and the tree copier against real tar and xz output and against
 * archives built by fixtures::write_tar. extract() and copy() reset the extractor with fresh() and
 * turn the result into "ok" or the error code, so the table cases compare strings. The XZ cases
 * append bytes after the stream or patch its block header; the tree cases build an App folder with
 * one directory link and vary the reviewed-link map.
 */
#include "archive/archive_tar.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "testing/archive_builders.hpp"
#include "testing/copy_interposer.hpp"
#include "testing/extraction_fixture.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::TarEntry;
using fixtures::write_file;

// An in-memory ByteReader; once the bytes run out it returns 0, which is how read_zero_padding
// knows to stop.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

class TarXz : public fixtures::ExtractionTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"tar", "xz"})
      ASSERT_TRUE(fixtures::tool_exists(tool)) << fixtures::missing_tool(tool);
    ExtractionTest::SetUp();
  }

  std::string extract(const stdfs::path& package) {
    fresh();
    auto done = extract_reviewed_tar_xz(*extractor_, package);
    return done ? "ok" : done.error().code;
  }

  // The tar bytes compressed by the real xz, with `after` appended to the file.
  stdfs::path xz(const std::string& tar, const std::string& after = "",
                 std::vector<std::string> options = {}) {
    // Each call gets a new name, so packages within one test never overwrite each other.
    const std::string name = "p" + std::to_string(++packages_) + ".tar";
    write_file(dir_ / name, tar);
    std::vector<std::string> args = {"xz", "-z", "-f", "-T1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    EXPECT_EQ(run_tool(args, dir_.path()), 0);
    const stdfs::path package = dir_ / (name + ".xz");
    // Extra bytes go after the compressed stream, where only the XZ trailer check sees them.
    if (!after.empty()) write_file(package, read_file(package) + after);
    return package;
  }

  // written_paths() lists files only, so tests check folders separately.
  std::vector<std::string> names() const {
    auto out = written_paths();
    std::sort(out.begin(), out.end());
    return out;
  }

  int packages_ = 0;
};

TEST_F(TarXz, PackagesFromTheTarTool) {
  const std::string long_name = std::string(120, 'n') + ".bin";
  stdfs::create_directories(work_ / "emu/lib/vazia");
  write_file(work_ / "emu/bin", std::string(300'000, 'b'));
  write_file(work_ / "emu/lib" / long_name, "longo");
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    // The ustar run drops the long-named file, and expected omits it to match.
    if (format == "ustar") stdfs::remove(work_ / "emu/lib" / long_name);
    ASSERT_EQ(run_tool({"tar", "--format=" + format, "-cJf", "../emu.tar.xz", "emu"}, work_), 0);
    ASSERT_EQ(extract(dir_ / "emu.tar.xz"), "ok");
    std::vector<std::string> expected = {"emu/bin"};
    if (format != "ustar") expected.push_back("emu/lib/" + long_name);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(read_file(root_ / "emu/bin"), std::string(300'000, 'b'));
    EXPECT_TRUE(stdfs::is_directory(root_ / "emu/lib/vazia"));
  }
}

TEST_F(TarXz, EntryKinds) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string expected;
  };
  const TarEntry file("a.bin", '0', "dados");
  for (const auto& c : std::vector<Case>{
           {"file and folder", {TarEntry("d/", '5'), file}, "ok"},
           {"old regular file", {TarEntry("a.bin", '\0', "x")}, "ok"},
           {"symbolic link", {file, TarEntry("l", '2', "", std::nullopt, "a.bin")}, "UNSUPPORTED_ARCHIVE"},
           {"hard link", {file, TarEntry("h", '1', "", std::nullopt, "a.bin")}, "UNSUPPORTED_ARCHIVE"},
           {"FIFO", {TarEntry("p", '6')}, "UNSUPPORTED_ARCHIVE"},
           {"character device", {TarEntry("c", '3')}, "UNSUPPORTED_ARCHIVE"},
           {"contiguous file", {TarEntry("c", '7', "x")}, "UNSUPPORTED_ARCHIVE"},
           {"GNU sparse file", {TarEntry("s", 'S', "x")}, "UNSUPPORTED_ARCHIVE"},
           {"global header", {TarEntry("g", 'g', "11 a=bcdef\n")}, "UNSUPPORTED_ARCHIVE"},
           {"PAX sparse file", {TarEntry("x", 'x', "22 GNU.sparse.major=1\n"), file}, "UNSUPPORTED_ARCHIVE"},
           {"folder with data", {TarEntry("d", '5', "x")}, "INVALID_ARCHIVE"},
           {"name not UTF-8", {TarEntry("\xff.bin", '0', "x")}, "INVALID_ARCHIVE"},
           {"PAX path", {TarEntry("x", 'x', "16 path=pax.bin\n"), file}, "ok"},
           {"broken PAX record", {TarEntry("x", 'x', "99 path=pax.bin\n"), file}, "INVALID_ARCHIVE"},
           {"GNU long name", {TarEntry("././@LongLink", 'L', "long.bin"), file}, "ok"},
       }) {
    SCOPED_TRACE(c.name);
    // Example: "16 path=pax.bin\n" is 16 bytes, so it parses, while "99 ..." states more bytes
    // than the record holds.
    EXPECT_EQ(extract(xz(fixtures::write_tar(c.entries))), c.expected);
  }
  // Data that ends before the stated size, with no end blocks to run into.
  EXPECT_EQ(extract(xz(fixtures::write_tar({TarEntry("a.bin", '0', "x", 5000)}, 0, 0))), "INVALID_ARCHIVE");
}

TEST_F(TarXz, WhatFollowsTheEntries) {
  const std::vector<TarEntry> entries = {TarEntry("a.bin", '0', "dados")};
  std::string bad_checksum = fixtures::write_tar(entries);
  // The name changes without a new checksum, so checksum_ok fails.
  bad_checksum[0] = 'b';
  std::string dirty_padding = fixtures::write_tar(entries);
  dirty_padding[dirty_padding.size() - 3] = 1;
  std::string second_stream;
  {
    const auto first = read_file(xz(fixtures::write_tar(entries)));
    // A whole second .xz file appended after the first stream.
    second_stream = first;
  }
  struct Case {
    std::string name;
    stdfs::path package;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"two end blocks and record padding", xz(fixtures::write_tar(entries)), "ok"},
           {"two end blocks only", xz(fixtures::write_tar(entries, 2, 0)), "ok"},
           {"one end block only", xz(fixtures::write_tar(entries, 1, 0)), "INVALID_ARCHIVE"},
           {"no end block", xz(fixtures::write_tar(entries, 0, 0)), "INVALID_ARCHIVE"},
           {"end padding not whole blocks", xz(fixtures::write_tar(entries, 2, 0) + std::string(100, '\0')),
            "INVALID_ARCHIVE"},
           {"data in the end padding", xz(dirty_padding), "INVALID_ARCHIVE"},
           {"header checksum", xz(bad_checksum), "INVALID_ARCHIVE"},
           {"four zero bytes after the stream", xz(fixtures::write_tar(entries), std::string(4, '\0')), "ok"},
           {"three zero bytes after the stream", xz(fixtures::write_tar(entries), std::string(3, '\0')),
            "INVALID_ARCHIVE"},
           {"17 MiB of zero bytes after the stream",
            xz(fixtures::write_tar(entries), std::string(17 * 1024 * 1024, '\0')), "ARCHIVE_LIMIT_EXCEEDED"},
           {"a second stream", xz(fixtures::write_tar(entries), second_stream), "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(c.package), c.expected);
  }
  write_file(dir_ / "cut.tar.xz", read_file(xz(fixtures::write_tar(entries))).substr(0, 40));
  // Cut at 40 bytes, the decoder runs out of input before the stream end.
  EXPECT_EQ(extract(dir_ / "cut.tar.xz"), "INVALID_ARCHIVE");
  write_file(dir_ / "plain.tar.xz", fixtures::write_tar(entries));
  // An uncompressed tar is refused by the decoder.
  EXPECT_EQ(extract(dir_ / "plain.tar.xz"), "INVALID_ARCHIVE");
}

TEST_F(TarXz, DecoderMemoryIsLimited) {
  // An 8 MiB dictionary needs about 9 MiB to decode.
  const auto package = xz(fixtures::write_tar({TarEntry("a.bin", '0', "dados")}), "", {"-6"});
  fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  // A 1 MiB limit is below what a -6 stream needs, so the first read fails.
  XzReader small(fd.get(), 1024 * 1024);
  std::array<std::byte, 512> block{};
  EXPECT_FALSE(small.read(block).has_value());

  // The same stream claiming a dictionary of almost 4 GiB in its block header.
  std::string bytes = read_file(package);
  // The block header follows the 12-byte stream header, and its first byte times four, plus four,
  // gives its size.
  const std::size_t header = 12;
  const std::size_t header_size = (static_cast<unsigned char>(bytes[header]) + 1) * 4;
  // Confirms the expected bytes are in place, so the patch lands on the intended field.
  ASSERT_EQ(bytes.substr(header + 2, 2), std::string("\x21\x01", 2));
  bytes[header + 4] = 40;
  // The header's CRC32 is recomputed and stored little-endian, so only the memory limit can reject
  // the stream.
  const std::uint32_t crc = fixtures::crc32(std::string_view(bytes).substr(header, header_size - 4));
  for (int i = 0; i < 4; ++i)
    bytes[header + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  write_file(dir_ / "huge-dictionary.tar.xz", bytes);
  EXPECT_EQ(extract(dir_ / "huge-dictionary.tar.xz"), "INVALID_ARCHIVE");
}

TEST(ZeroPadding, CountsZerosUpToSixteenMebibytes) {
  auto control = rt::watch<DownloadControl>(DownloadControl::run);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", "", "0"},
           {"zeros", std::string(1000, '\0'), "1000"},
           {"16 MiB", std::string(16 * 1024 * 1024, '\0'), "16777216"},
           {"16 MiB and one", std::string(16 * 1024 * 1024 + 1, '\0'), "ARCHIVE_LIMIT_EXCEEDED"},
           {"a one", std::string(100, '\0') + "\x01", "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    StringReader reader(c.bytes);
    auto count = read_zero_padding(reader, control.receiver);
    EXPECT_EQ(count ? std::to_string(*count) : count.error().code, c.expected);
  }
  // After cancellation, even an empty reader fails, because control is checked before the first
  // read.
  control.sender.send(DownloadControl::cancel);
  StringReader reader("");
  EXPECT_EQ(read_zero_padding(reader, control.receiver).error().code, "DOWNLOAD_CANCELED");
}

// ---- folder trees ----

class Tree : public TarXz {
 protected:
  void SetUp() override {
    TarXz::SetUp();
    source_ = work_ / "App";
    stdfs::create_directories(source_ / "Contents/Frameworks/A");
    write_file(source_ / "Contents/Frameworks/A/lib.dylib", "lib");
    write_file(source_ / "Contents/Info.plist", "plist");
    // The one link the reviewed maps below name: Current points to A.
    stdfs::create_directory_symlink("A", source_ / "Contents/Frameworks/Current");
  }

  std::string copy(const ReviewedLinks& links, std::uint64_t max_entries = 15'000) {
    // max_entries is the limit TreeCopy compares its registered plus queued count against.
    fresh().set_max_entries(max_entries);
    auto done = copy_reviewed_tree(*extractor_, source_, "App", links);
    return done ? "ok" : done.error().code;
  }

  stdfs::path source_;
};

TEST_F(Tree, CopiesFilesAndCreatesTheReviewedLinks) {
  ASSERT_EQ(copy({{"App/Contents/Frameworks/Current", "A"}}), "ok");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"App/Contents/Frameworks/A/lib.dylib", "App/Contents/Info.plist"}));
  EXPECT_TRUE(stdfs::is_symlink(root_ / "App/Contents/Frameworks/Current"));
  EXPECT_EQ(read_file(root_ / "App/Contents/Frameworks/Current/lib.dylib"), "lib");
}

// A tree on a file system the kernel will not copy from (a mounted disk
// image may be one): each file is written from what was read.
TEST_F(Tree, FilesTheKernelWillNotCopyAreWrittenFromWhatWasRead) {
  // For each error the interposer makes the kernel copy return, files must still arrive by being
  // read and written.
  for (int error : {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(strerrorname_np(error));
    testing::RefusedCopies refused(error, 0);
    ASSERT_EQ(copy({{"App/Contents/Frameworks/Current", "A"}}), "ok");
    EXPECT_EQ(read_file(root_ / "App/Contents/Frameworks/A/lib.dylib"), "lib");
    EXPECT_EQ(read_file(root_ / "App/Contents/Info.plist"), "plist");
    // refused() above zero shows that the fallback path ran.
    EXPECT_GT(refused.refused(), 0);
  }
}

TEST_F(Tree, LinksMustMatchTheMapExactly) {
  struct Case {
    std::string name;
    ReviewedLinks links;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"other target", {{"App/Contents/Frameworks/Current", "B"}}, "INVALID_ARCHIVE"},
           {"a link the tree lacks",
            {{"App/Contents/Frameworks/Current", "A"}, {"App/Other", "A"}},
            "INVALID_ARCHIVE"},
           {"no map entry", {}, "INVALID_ARCHIVE"},
           {"too many pending items", {{"App/Contents/Frameworks/Current", "A"}}, "ARCHIVE_LIMIT_EXCEEDED"},
       }) {
    SCOPED_TRACE(c.name);
    // A limit of 3 fails while Contents is listed: two registered entries plus two queued items
    // make 4.
    EXPECT_EQ(copy(c.links, c.name == "too many pending items" ? 3 : 15'000), c.expected);
  }
}

TEST_F(Tree, RefusedTreeContents) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> add;
    ReviewedLinks extra;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"name not UTF-8",
            [](const stdfs::path& app) { write_file(app / "\xff.bin", "x"); },
            {},
            "INVALID_ARCHIVE"},
           {"FIFO",
            [](const stdfs::path& app) { ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0600), 0); },
            {},
            "INVALID_ARCHIVE"},
           {"link to a file not copied",
            [](const stdfs::path& app) { stdfs::create_symlink("missing", app / "dangling"); },
            {{"App/dangling", "missing"}},
            "FILESYSTEM_ERROR"},
           {"link target with ..",
            [](const stdfs::path& app) { stdfs::create_symlink("../App", app / "up"); },
            {{"App/up", "../App"}},
            "INVALID_INSTALLATION_PATH"},
       }) {
    SCOPED_TRACE(c.name);
    // Rebuilds the base tree before each case, because the previous case changed it.
    stdfs::remove_all(source_);
    SetUp();
    c.add(source_);
    ReviewedLinks links = c.extra;
    // The base link is always reviewed, so only the added content decides the result.
    links.emplace("App/Contents/Frameworks/Current", "A");
    EXPECT_EQ(copy(links), c.expected);
    if (c.name == "link target with ..") {
      std::error_code ignored;
      // A link whose target leaves the tree must not be created.
      EXPECT_FALSE(stdfs::is_symlink(root_ / "App/up", ignored));
    }
  }
}

}  // namespace
}  // namespace launcher
