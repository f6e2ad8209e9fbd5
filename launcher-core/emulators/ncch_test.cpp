/*
 * Builds 3DS images in memory with testing::build_ncch and build_ncsd, writes each to a real file
 * through ImageFile, and runs the ncch functions on its descriptor. Most cases compare the file's
 * bytes before and after, so a rewrite must touch exactly the crypto method and flags bytes of
 * each plain partition and nothing else. Files opened read-only prove that no write was attempted,
 * because any write would fail the call. Further cases cover truncated files, overflowing offsets,
 * bad descriptors, a write failing partway, the descriptor's position, read_at at the file's end,
 * and the image name check.
 */
#include "emulators/ncch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "testing/ncch_images.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::ncch {
namespace {

using testing::build_ncch;
using testing::build_ncsd;
using testing::Bytes;
using testing::NcchLayout;
using testing::put32;
using testing::put_text;
using testing::TableEntry;

// Positions of the two rewritten bytes inside a partition; for a bare NCCH file, which starts at
// 0, they are also file positions.
constexpr std::size_t kCryptoMethod = testing::kNcchCryptoMethod;
constexpr std::size_t kFlags = testing::kNcchFlags;

// A real file on disk with the given bytes, opened as the installation opens it.
class ImageFile {
 public:
  explicit ImageFile(const Bytes& bytes, int flags = O_RDWR) {
    {
      std::ofstream out(path(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fd_ = fs::open_at(AT_FDCWD, path(), flags).value();
  }
  std::filesystem::path path() const { return dir_ / "game.3ds"; }
  int fd() const { return fd_.get(); }
  // Re-reads through the path, so it shows what pwrite left on disk.
  Bytes contents() const {
    std::ifstream in(path(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  testing::TempDir dir_;
  fs::UniqueFd fd_;
};

// The positions where two equally long byte strings differ.
std::set<std::size_t> changed(const Bytes& before, const Bytes& after) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (before[i] != after[i]) out.insert(i);
  return out;
}

// ---- One NCCH partition as the whole file ----

struct SingleCase {
  // change edits the default layout; plain says whether the partition must be rewritten.
  std::string_view name;
  std::function<void(NcchLayout&)> change;
  bool plain;
};

TEST(MarkDecryptedPartitions, SinglePartitionJudgedByItsContent) {
  // Put in the extended header, it disagrees with the header's program id, which is how an
  // encrypted extended header looks.
  const std::uint64_t other_id = 0x0004000000055E00;
  for (const auto& c : std::initializer_list<SingleCase>{
           {"plain", [](NcchLayout&) {}, true},
           {"extended header still encrypted",
            [&](NcchLayout& s) { s.extended_header_program_id = other_id; }, false},
           {"no extended header: its bytes are not looked at",
            [&](NcchLayout& s) {
              // With size 0 the extended header comparison is skipped, so the mismatching id is
              // never read.
              s.extended_header_size = 0;
              s.extended_header_program_id = other_id;
            },
            true},
           {"ExeFS without RomFS: names alone",
            [](NcchLayout& s) {
              // Without a RomFS the bad magic is never read.
              s.romfs_size = 0;
              s.romfs_magic = "XXXX";
            },
            true},
           {"ExeFS without RomFS, a bad name",
            [](NcchLayout& s) {
              s.romfs_size = 0;
              // "ic on" holds a space, below the 0x21 lower bound.
              s.exefs_names = {".code", "ic on"};
            },
            false},
           {"RomFS without ExeFS: magic alone",
            [](NcchLayout& s) {
              s.exefs_size = 0;
              // With exefs_size 0 the table is not read, so its garbage bytes do not matter.
              s.exefs_names = {"\x01\x02\x03"};
            },
            true},
           {"RomFS without ExeFS, wrong magic",
            [](NcchLayout& s) {
              s.exefs_size = 0;
              // The magic differs in its last byte.
              s.romfs_magic = "IVFD";
            },
            false},
           {"RomFS magic in another case", [](NcchLayout& s) { s.romfs_magic = "ivfc"; }, false},
           {"good names but RomFS encrypted", [](NcchLayout& s) { s.romfs_magic = "\x9c\x11\xe0\x42"; },
            false},
           {"neither ExeFS nor RomFS",
            [](NcchLayout& s) {
              // With neither region present there is nothing to judge by.
              s.exefs_size = 0;
              s.romfs_size = 0;
            },
            false},
           {"ExeFS ends past the partition", [](NcchLayout& s) { s.exefs_size = 3; }, false},
           {"ExeFS ends exactly at the partition's end",
            [](NcchLayout& s) {
              // region_start refuses only an end beyond the partition's end; an equal end passes.
              s.romfs_size = 0;
              s.exefs_size = 2;
            },
            true},
           {"ExeFS starts past the partition", [](NcchLayout& s) { s.exefs_offset = 0xFFFFFFFF; }, false},
           {"RomFS ends past the partition", [](NcchLayout& s) { s.romfs_size = 2; }, false},
           {"RomFS starts past the partition", [](NcchLayout& s) { s.romfs_offset = 0xFFFFFFFF; }, false},
           {"RomFS size at its largest", [](NcchLayout& s) { s.romfs_size = 0xFFFFFFFF; }, false},
       }) {
    SCOPED_TRACE(std::string(c.name));
    NcchLayout layout;
    // Fixed key and seed are both set, so a rewrite must turn these flags into 0x04.
    layout.flags = 0x21;
    c.change(layout);
    const Bytes before = build_ncch(layout);
    ImageFile file(before);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, c.plain ? 1u : 0u);
    const Bytes after = file.contents();
    ASSERT_EQ(after.size(), before.size());
    if (c.plain) {
      // Exactly two bytes change in a rewritten file.
      EXPECT_EQ(changed(before, after), (std::set<std::size_t>{kCryptoMethod, kFlags}));
      EXPECT_EQ(after[kCryptoMethod], 0x00);
      EXPECT_EQ(after[kFlags], 0x04);
    } else {
      // A partition judged not plain leaves the file byte for byte as it was.
      EXPECT_EQ(after, before);
    }
  }
}

// With no RomFS, each list of names decides alone whether the partition is plain.
TEST(MarkDecryptedPartitions, ExeFsNames) {
  struct Case {
    std::string_view label;
    std::vector<std::string> names;
    bool plain;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"the usual three", {".code", "icon", "banner"}, true},
           {"eight visible bytes, no zero", {"abcdefgh"}, true},
           {"the outermost visible bytes", {"!", "~"}, true},
           {"empty entries between names are skipped", {".code", "", "", "logo"}, true},
           {"the tenth entry", {"", "", "", "", "", "", "", "", "", ".code"}, true},
           {"a blank", {".code", "ban ner"}, false},
           {"a DEL byte", {"icon\x7f"}, false},
           {"a byte above ASCII",
            {"\x80"
             "code"},
            false},
           {"a control byte",
            {"\x1f"
             "code"},
            false},
           {"a zero byte first, then a name", {std::string("\0abc", 4)}, false},
           {"a byte after the terminating zero", {std::string("ab\0c", 4)}, false},
           {"no name at all", {}, false},
       }) {
    SCOPED_TRACE(std::string(c.label));
    NcchLayout layout;
    layout.romfs_size = 0;  // the names alone decide
    layout.exefs_names = c.names;
    // Opened read-write, so a plain verdict is rewritten and counted.
    ImageFile file(build_ncch(layout));
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, c.plain ? 1u : 0u);
  }
}

TEST(MarkDecryptedPartitions, FlagBytes) {
  struct Case {
    std::uint8_t crypto_method, flags;
    std::optional<std::uint8_t> new_flags;  // none: left as it was
  };
  // Each case expects the method byte to become 0 and the flags to become new_flags, or the file
  // to stay untouched.
  for (auto c : std::initializer_list<Case>{
           {0x01, 0x21, 0x04},  // fixed key and seed cleared, no crypto set
           {0x00, 0x00, 0x04},  // the normal key
           {0x0A, 0x01, 0x04},
           {0x11, 0x20, 0x04},
           {0x01, 0x03, 0x06},  // bits other than the three are kept
           {0x01, 0xFB, 0xDE},
           {0x01, 0x04, std::nullopt},  // already declares no crypto
           {0x01, 0x25, std::nullopt},
           {0x01, 0xFF, std::nullopt},
       }) {
    // The bytes are printed as numbers, since as chars they would be unreadable.
    SCOPED_TRACE(::testing::Message() << "method " << int(c.crypto_method) << " flags " << int(c.flags));
    NcchLayout layout;
    layout.crypto_method = c.crypto_method;
    layout.flags = c.flags;
    const Bytes before = build_ncch(layout);
    ImageFile file(before);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_TRUE(marked) << marked.error();
    const Bytes after = file.contents();
    if (c.new_flags) {
      EXPECT_EQ(*marked, 1u);
      EXPECT_EQ(after[kCryptoMethod], 0x00);
      EXPECT_EQ(after[kFlags], *c.new_flags);
    } else {
      EXPECT_EQ(*marked, 0u);
      EXPECT_EQ(after, before);
    }
  }
}

TEST(MarkDecryptedPartitions, AlreadyMarkedFileIsNotWritten) {
  NcchLayout layout;
  layout.flags = 0x04;
  // Read-only: any attempt to write would fail the call.
  ImageFile file(build_ncch(layout), O_RDONLY);
  auto marked = mark_decrypted_partitions(file.fd());
  ASSERT_TRUE(marked) << marked.error();
  // Success with 0 shows that no write was tried.
  EXPECT_EQ(*marked, 0u);
}

TEST(MarkDecryptedPartitions, SecondRunFindsNothingToDo) {
  ImageFile file(build_ncch(NcchLayout{}));
  // The default layout is plain and declares encryption, so the first run rewrites it.
  EXPECT_EQ(mark_decrypted_partitions(file.fd()).value(), 1u);
  const Bytes once = file.contents();
  // The no-crypto bit set by the first run makes mark_partition return before judging the content.
  EXPECT_EQ(mark_decrypted_partitions(file.fd()).value(), 0u);
  EXPECT_EQ(file.contents(), once);
}

TEST(MarkDecryptedPartitions, LeavesTheFilePositionAlone) {
  ImageFile file(build_ncch(NcchLayout{}));
  // Position 7 is arbitrary; it must survive the call because only pread and pwrite are used.
  ASSERT_EQ(::lseek(file.fd(), 7, SEEK_SET), 7);
  EXPECT_EQ(mark_decrypted_partitions(file.fd()).value(), 1u);
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 7);
}

// ---- Files that are no 3DS image, or are cut short ----

TEST(MarkDecryptedPartitions, OtherAndTruncatedFiles) {
  // Every case is a plain image spoiled in one way; none may be rewritten.
  const Bytes plain = build_ncch(NcchLayout{});
  auto with_magic = [&](std::string_view magic) {
    Bytes bytes = plain;
    // 0x100 is where partitions_of looks for the magic.
    put_text(bytes, 0x100, magic);
    return bytes;
  };
  auto cut = [](Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  struct Case {
    std::string_view label;
    Bytes bytes;
  };
  // The cuts land at chosen points: 0x404 holds only 4 of the 8 program-id bytes at 0x400, 3 * 512
  // + 40 falls inside the 160-byte ExeFS table, and 4 * 512 + 2 holds only part of the RomFS
  // magic.
  for (const auto& c : std::initializer_list<Case>{
           {"empty", {}},
           {"511 bytes", cut(plain, 511)},
           {"512 zero bytes", Bytes(512, 0)},
           {"lower-case magic", with_magic("ncch")},
           {"NC then something else", with_magic("NCXX")},
           {"CH without NC", with_magic("XXCH")},
           {"NCSD with an empty table", with_magic("NCSD")},
           {"only the header", cut(plain, 512)},
           {"cut inside the extended header", cut(plain, 0x404)},
           {"cut inside the ExeFS table", cut(plain, 3 * 512 + 40)},
           {"cut inside the RomFS", cut(plain, 4 * 512 + 2)},
           {"cut just before the end", cut(plain, plain.size() - 1)},
       }) {
    SCOPED_TRACE(std::string(c.label));
    // Read-only, so a rewrite attempt would turn the expected 0 into a failure.
    ImageFile file(c.bytes, O_RDONLY);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 0u);
  }
}

// A short file holds no extended header to compare: with the ExeFS table laid
// over the signature area, only that check tells the two cases apart.
TEST(PlaintextPartition, ExtendedHeaderCutShort) {
  NcchLayout layout;
  // An ExeFS of one unit at offset 0 makes the file's own first 160 bytes the ExeFS table.
  layout.exefs_offset = 0;
  layout.exefs_size = 1;
  layout.romfs_size = 0;
  Bytes bytes = build_ncch(layout);
  // One valid name, then zero up to 0xA0 (160 bytes), so the table check passes.
  put_text(bytes, 0, ".code");
  std::fill(bytes.begin() + 5, bytes.begin() + 0xA0, 0);
  // The file ends 4 bytes into the 8-byte program id at 0x400.
  bytes.resize(0x404);
  Header header;
  std::copy_n(bytes.begin(), header.size(), header.begin());
  ImageFile file(bytes, O_RDONLY);
  // The extended header size is nonzero, and the short program-id read makes the partition not
  // plain.
  EXPECT_EQ(plaintext_partition(file.fd(), 0, 512, header).value(), false);
  // Only the header copy changes; the function takes the header from its argument and the file on
  // disk stays the same.
  put32(bytes, 0x180, 0);
  std::copy_n(bytes.begin(), header.size(), header.begin());
  EXPECT_EQ(plaintext_partition(file.fd(), 0, 512, header).value(), true);
}

// Called with a partition larger than the file (the file shrank since its
// table was read), the ExeFS table comes back short: not plain.
TEST(PlaintextPartition, FileShorterThanThePartition) {
  NcchLayout layout;
  layout.romfs_size = 0;
  Bytes bytes = build_ncch(layout);
  Header header;
  std::copy_n(bytes.begin(), header.size(), header.begin());
  // Cut inside the ExeFS table, while the call below still claims a partition of five units.
  bytes.resize(3 * 512 + 40);
  ImageFile file(bytes, O_RDONLY);
  // The region checks pass against the claimed size; the short table read gives false.
  EXPECT_EQ(plaintext_partition(file.fd(), 0, 5 * 512, header).value(), false);
}

TEST(PlaintextPartition, OffsetsThatOverflowAreNotPlain) {
  NcchLayout layout;
  layout.extended_header_size = 0;
  layout.romfs_size = 0;
  const Bytes bytes = build_ncch(layout);
  Header header;
  std::copy_n(bytes.begin(), header.size(), header.begin());
  ImageFile file(bytes, O_RDONLY);
  // The same header is plain at its real place, so the following falses come from the offsets
  // alone.
  EXPECT_EQ(plaintext_partition(file.fd(), 0, bytes.size(), header).value(), true);
  // The ExeFS start or end overflows 64 bits, so the region is refused.
  EXPECT_EQ(plaintext_partition(file.fd(), UINT64_MAX - 0x100, 0x100, header).value(), false);
  // With size UINT64_MAX the partition end itself overflows.
  EXPECT_EQ(plaintext_partition(file.fd(), UINT64_MAX - 0x100, UINT64_MAX, header).value(), false);
  // A huge partition at 0 stays within 64 bits, and the real bytes are plain.
  EXPECT_EQ(plaintext_partition(file.fd(), 0, UINT64_MAX, header).value(), true);

  layout.extended_header_size = 0x400;
  const Bytes with_extended = build_ncch(layout);
  std::copy_n(with_extended.begin(), header.size(), header.begin());
  // offset + 0x400 overflows before the extended header is read; file still holds the earlier
  // bytes, but only the header argument matters here.
  EXPECT_EQ(plaintext_partition(file.fd(), UINT64_MAX - 0x10, 0x10, header).value(), false);
}

// ---- Card images ----

TEST(MarkDecryptedPartitions, CardImageTable) {
  const Bytes plain = build_ncch(NcchLayout{});  // 5 units
  NcchLayout encrypted_spec;
  // A mismatching extended-header id makes this partition read as encrypted.
  encrypted_spec.extended_header_program_id = 0x1122334455667788;
  const Bytes encrypted = build_ncch(encrypted_spec);
  const Bytes marked_already = [] {
    NcchLayout s;
    s.flags = 0x04;
    return build_ncch(s);
  }();
  Bytes not_ncch = plain;
  put_text(not_ncch, 0x100, "NCCX");

  struct Case {
    std::string_view label;
    std::vector<TableEntry> table;
    std::vector<std::optional<Bytes>> partitions;
    std::uint32_t size_units;
    std::vector<std::size_t> rewritten;  // table slots whose partitions change
  };
  // The entry at offset 0 and those with size 0 or reaching past the file are skipped while the
  // others are used. A 4-unit entry holding a 5-unit partition fails the region checks.
  for (const auto& c : std::initializer_list<Case>{
           {"two plain partitions", {{1, 5}, {6, 5}}, {plain, plain}, 0, {0, 1}},
           {"second entry of size 0", {{1, 5}, {6, 0}}, {plain, plain}, 0, {0}},
           {"second entry reaching past the end", {{1, 5}, {6, 6}}, {plain, plain}, 0, {0}},
           {"an entry at offset 0", {{0, 5}, {6, 5}}, {std::nullopt, plain}, 0, {1}},
           {"plain then encrypted", {{1, 5}, {6, 5}}, {plain, encrypted}, 0, {0}},
           {"encrypted then plain", {{1, 5}, {6, 5}}, {encrypted, plain}, 0, {1}},
           {"a partition that is not NCCH", {{1, 5}, {6, 5}}, {not_ncch, plain}, 0, {1}},
           {"a partition already marked", {{1, 5}, {6, 5}}, {marked_already, plain}, 0, {1}},
           {"the last table slot",
            {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 5}},
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             plain},
            0,
            {7}},
           {"entry offset at its largest", {{0xFFFFFFFF, 1}, {1, 5}}, {std::nullopt, plain}, 0, {1}},
           {"entry size at its largest", {{1, 0xFFFFFFFF}, {6, 5}}, {plain, plain}, 0, {1}},
           {"a partition smaller than its contents claim", {{1, 4}, {6, 5}}, {plain, plain}, 0, {1}},
       }) {
    SCOPED_TRACE(std::string(c.label));
    const Bytes before = build_ncsd(c.table, c.partitions, c.size_units);
    ImageFile file(before);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, c.rewritten.size());
    std::set<std::size_t> expected;
    for (std::size_t slot : c.rewritten) {
      // File position of each rewritten byte: the slot's offset in units times 512 plus its
      // position in the partition, for example 6 * 512 = 3072 plus kCryptoMethod.
      expected.insert(std::size_t{c.table[slot].offset_units} * 512 + kCryptoMethod);
      expected.insert(std::size_t{c.table[slot].offset_units} * 512 + kFlags);
    }
    const Bytes after = file.contents();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(changed(before, after), expected);
  }
}

TEST(MarkDecryptedPartitions, CardImageShorterThanItsHeader) {
  Bytes bytes = build_ncsd({{1, 5}}, {build_ncch(NcchLayout{})});
  // At 511 bytes the first read is short, so 0 is returned before the table is looked at.
  bytes.resize(511);
  ImageFile file(bytes, O_RDONLY);
  EXPECT_EQ(mark_decrypted_partitions(file.fd()).value(), 0u);
}

// ---- Failures of the file ----

TEST(MarkDecryptedPartitions, FileFailuresAreFilesystemErrors) {
  const LauncherError filesystem = errors::filesystem();
  const Bytes plain = build_ncch(NcchLayout{});
  {
    SCOPED_TRACE("opened for reading only");
    // The partition is plain, so a write is needed; it fails on a read-only descriptor and the
    // file stays unchanged.
    ImageFile file(plain, O_RDONLY);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), filesystem);
    EXPECT_EQ(file.contents(), plain);
  }
  {
    SCOPED_TRACE("opened for writing only");
    // Reads fail on a write-only descriptor.
    ImageFile file(plain, O_WRONLY);
    auto marked = mark_decrypted_partitions(file.fd());
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), filesystem);
  }
  {
    SCOPED_TRACE("a folder");
    testing::TempDir dir;
    // A directory descriptor cannot be read as a file.
    auto folder = fs::open_at(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY).value();
    auto marked = mark_decrypted_partitions(folder.get());
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), filesystem);
  }
  {
    SCOPED_TRACE("no descriptor");
    // No descriptor: the first call on it fails.
    auto marked = mark_decrypted_partitions(-1);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), filesystem);
  }
  {
    SCOPED_TRACE("a pipe");
    int ends[2];
    // A pipe has no positions, so positional reads on it fail.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
    auto marked = mark_decrypted_partitions(read_end.get());
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), filesystem);
  }
}

// A write limit below the second partition makes its rewrite fail
// (EFBIG) after the first one has gone through: the call reports the failure
// and the first rewrite stays.
TEST(MarkDecryptedPartitions, EarlierRewritesStayWhenALaterOneFails) {
  const Bytes plain = build_ncch(NcchLayout{});
  const Bytes before = build_ncsd({{1, 5}, {6, 5}}, {plain, plain});
  ImageFile file(before);

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of ending the
  // process.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit limit = old_limit;
  // 3072 bytes: the first partition's bytes, 512 plus the two positions, lie below it; the second
  // partition starts at 3072, so its first write fails.
  limit.rlim_cur = 6 * 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto marked = mark_decrypted_partitions(file.fd());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), errors::filesystem());
  // Only the first partition changed; the second's method byte, written first, was refused.
  EXPECT_EQ(changed(before, file.contents()), (std::set<std::size_t>{512 + kCryptoMethod, 512 + kFlags}));
}

// ---- read_at ----

TEST(ReadAt, ReturnsFewerBytesAtTheEnd) {
  ImageFile file(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, O_RDONLY);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    Bytes expected;
  };
  // Reads past the end are short or empty. UINT64_MAX - 1 exceeds INT64_MAX and is treated as end
  // of file, and length 0 reads nothing.
  for (const auto& c : std::initializer_list<Case>{{0, 4, {1, 2, 3, 4}},
                                                   {8, 4, {9, 10}},
                                                   {10, 4, {}},
                                                   {1000, 4, {}},
                                                   {UINT64_MAX - 1, 4, {}},
                                                   {3, 0, {}}}) {
    SCOPED_TRACE(c.offset);
    auto read = read_at(file.fd(), c.offset, c.length);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  // An invalid descriptor gives FILESYSTEM_ERROR, not an empty result.
  auto bad = read_at(-1, 0, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), errors::filesystem());
}

TEST(IsNcchImageName, ExtensionsInAnyCase) {
  struct Case {
    std::string_view path;
    bool image;
  };
  // Only the extension after the last dot of the last component counts, in any letter case.
  for (auto c : std::initializer_list<Case>{{"game.3ds", true},
                                            {"Game.CCI", true},
                                            {"dir/title.cXi", true},
                                            {"a.b/game.3DS", true},
                                            {"game.3dsx", false},
                                            {"game.cia", false},
                                            {"game.zcci", false},
                                            {"3ds", false},
                                            {"games.3ds/readme", false},
                                            {"game.3ds.txt", false},
                                            {"", false}}) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(is_ncch_image_name(c.path), c.image);
  }
}

}  // namespace
}  // namespace launcher::ncch
