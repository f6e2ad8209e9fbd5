/*
 * Tests the 7z reader at three levels. Hand-built Archive values check how the stream map is
 * computed and which inconsistent counts it refuses. Archives written by the test-support writer,
 * or assembled from raw headers, check delivery order, CRC and memory-limit errors, early stops,
 * and malformed blocks. Archives made by the 7zz tool over one shared tree check every supported
 * method and filter with one and four threads, the refused methods, and symbolic-link modes. The
 * 7zz suite builds its tree once and fails, rather than skips, where 7zz is missing.
 */
#include "brenta/archive.hpp"

#include <gtest/gtest.h>

#include <map>

#include "brenta/decoder.hpp"
#include "brenta/test_support.hpp"

namespace brenta {
namespace {

using testing::ArchivePlan;
using testing::BlockPlan;
using testing::Codec;
using testing::TestEntry;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The stream map

Block block_with(uint64_t sub_streams, size_t packed_streams = 1) {
  // The packed-stream indices are only counted by calculate_stream_map, so zeros are enough.
  Block block;
  block.num_unpack_sub_streams = sub_streams;
  block.packed_streams.assign(packed_streams, 0);
  return block;
}

ArchiveEntry entry(bool has_stream) {
  ArchiveEntry e;
  e.has_stream = has_stream;
  return e;
}

// Traced: entry 0 comes before any block, so it is nullopt. Entries 1–3 fill block 0's two
// sub-streams, with the empty entry 2 inside. Block 1 has none, so entry 4 falls outside. Entry 5
// skips block 1 into block 2, so blocks 1 and 2 both start at 5. Only the first streamed entry of
// each block gets a compressed size.
TEST(StreamMap, PlacesEntriesInBlocks) {
  Archive archive;
  archive.pack_sizes = {10, 20, 30};
  archive.blocks = {block_with(2), block_with(0), block_with(1)};
  // A folder, two files of block 0 with an empty file between them, a folder,
  // then the one file of block 2.
  archive.files = {entry(false), entry(true), entry(false), entry(true), entry(false), entry(true)};
  ASSERT_TRUE(archive.calculate_stream_map().has_value());
  const StreamMap& map = archive.stream_map;
  EXPECT_EQ(map.block_first_pack_stream_index, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(map.pack_stream_offsets, (std::vector<uint64_t>{0, 10, 30}));
  EXPECT_EQ(map.block_first_sub_stream_index, (std::vector<size_t>{0, 2, 2}));
  EXPECT_EQ(map.block_first_file_index, (std::vector<size_t>{1, 5, 5}));
  const std::vector<std::optional<size_t>> expected = {std::nullopt, 0, 0, 0, std::nullopt, 2};
  EXPECT_EQ(map.file_block_index, expected);
  EXPECT_EQ(archive.files[1].compressed_size, 10u);
  EXPECT_EQ(archive.files[3].compressed_size, 0u);
  EXPECT_EQ(archive.files[5].compressed_size, 30u);
}

TEST(StreamMap, RefusesInconsistentCounts) {
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    const char* what;
    std::vector<uint64_t> pack_sizes;
    std::vector<Block> blocks;
    std::vector<ArchiveEntry> files;
    std::string text;
  };
  // "pack offsets" overflows on the second addition, kMax + 2. "span overflow" overflows at first
  // entry 1 + kMax, because the leading folder is skipped. "no pack stream" passes the prefix
  // check (0 ≤ 0) and then fails on index 0 of an empty pack_sizes.
  for (const auto& c : std::initializer_list<Case>{
           {"pack streams",
            {1},
            {block_with(1, 2)},
            {},
            "block references pack streams beyond the available pack sizes"},
           {"sub-stream index", {1, 1}, {block_with(kMax), block_with(2)}, {}, "sub-stream index overflow"},
           {"pack offsets", {kMax, 2}, {}, {}, "pack stream offset overflow"},
           {"too few blocks", {1}, {block_with(1)}, {entry(true), entry(true)}, "Too few blocks in archive"},
           {"no pack stream",
            {},
            {block_with(1, 0)},
            {entry(true)},
            "block references a pack stream index beyond pack_sizes"},
           {"span overflow",
            {1},
            {block_with(kMax)},
            {entry(false), entry(true)},
            "block file span overflow"},
           {"unreached sub-streams",
            {1},
            {block_with(3)},
            {entry(true), entry(true)},
            "block declares more sub-streams than the archive has files"},
           {"no files",
            {1},
            {block_with(1)},
            {},
            "block declares more sub-streams than the archive has files"},
       }) {
    SCOPED_TRACE(c.what);
    Archive archive;
    archive.pack_sizes = c.pack_sizes;
    archive.blocks = c.blocks;
    archive.files = c.files;
    const auto result = archive.calculate_stream_map();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST(StreamMap, BlocksWithoutSubStreamsOrFilesOpenEmpty) {
  // One COPY block of 3 bytes, and neither a sub-streams nor a files record.
  const std::vector<uint8_t> header = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00, 0x07, 0x0B,
                                       0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x00};
  auto reader = testing::open_bytes(testing::assemble(std::vector<uint8_t>{1, 2, 3}, header));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_TRUE(reader->archive().files.empty());
  EXPECT_EQ(reader->archive().stream_map.block_first_pack_stream_index.size(), 1u);

  // With the changed tail the archive declares a sub-stream that no entry can hold, so opening
  // fails on the span check.
  std::vector<uint8_t> with_sub_streams(header.begin(), header.end() - 2);
  with_sub_streams.insert(with_sub_streams.end(), {0x08, 0x00, 0x00, 0x00});
  auto refused = testing::open_bytes(testing::assemble(std::vector<uint8_t>{1, 2, 3}, with_sub_streams));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "block declares more sub-streams than the archive has files");
}

// ---------------------------------------------------------------------------
// Delivering entries

Result<testing::Extracted> extract(const ArchivePlan& plan, uint64_t limit_kib = 131072, size_t threads = 1) {
  // The default limit of 131072 KiB is 128 MiB. With one thread, every block decodes on the
  // calling thread.
  auto reader = BRENTA_TRY(testing::open_bytes(testing::write_archive(plan)));
  reader.set_thread_count(threads);
  return testing::extract_all(reader, limit_kib);
}

TestEntry file(std::string name, std::string data) {
  return {std::move(name), std::move(data), false, false, {}};
}
// No data at all, as opposed to file(name, ""), which gives the entry a stream of zero bytes.
TestEntry empty_file(std::string name) {
  return {std::move(name), std::nullopt, false, false, {}};
}
TestEntry folder(std::string name) {
  return {std::move(name), std::nullopt, true, false, {}};
}

// Entries without data between the files of a block belong to the block: every
// file of the block still gets its data, and each of them is delivered once.
TEST(ForEachEntries, DeliversEveryEntryOfABlockWithEmptyEntriesBetweenItsFiles) {
  for (Codec codec : {Codec::copy, Codec::lzma2}) {
    SCOPED_TRACE(static_cast<int>(codec));
    ArchivePlan plan;
    // Block 0 holds f1, f2 and f3, block 1 holds f4. Entries e and d lie between f1 and f2, so
    // they come out with block 0. lead comes before any block and g after block 0's last
    // sub-stream, so both come last.
    plan.entries = {folder("lead"),       file("f1", "one"),   empty_file("e"), folder("d"),
                    file("f2", "twotwo"), file("f3", "three"), folder("g"),     file("f4", "four")};
    plan.blocks = {{3, codec}, {1, codec}};
    const auto out = extract(plan);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->order, (std::vector<std::string>{"f1", "e", "d", "f2", "f3", "f4", "lead", "g"}));
    EXPECT_EQ(out->data.at("f2"), "twotwo");
    EXPECT_EQ(out->data.at("f3"), "three");
    EXPECT_EQ(out->data.at("f4"), "four");
    EXPECT_TRUE(out->entries.at("d").is_directory);
    EXPECT_FALSE(out->entries.at("e").is_directory);
  }
}

// The second block never starts at an entry, so its first entry stays 0. Its span of 0 + 1 passes
// the span check against two entries, yet f0 must not be delivered a second time.
TEST(ForEachEntries, GivesNoEntryTheDataOfABlockThatNoEntryReached) {
  // The second block's sub-stream belongs to no entry; its span would start
  // at the first entry, which already has its data from the first block.
  ArchivePlan plan;
  plan.entries = {file("f0", "zero"), empty_file("x")};
  plan.blocks = {{1}, {1}};
  const auto out = extract(plan);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->order, (std::vector<std::string>{"f0", "x"}));
  EXPECT_EQ(out->data.at("f0"), "zero");
}

TEST(ForEachEntries, ChecksEntryAndBlockCrcs) {
  for (bool block_crc : {false, true}) {
    SCOPED_TRACE(block_crc);
    ArchivePlan plan;
    plan.entries = {file("ok", "intact data"), file("bad", std::string(5000, 'x'))};
    // Each pass enables only one of the two CRCs on the damaged block, so both the entry check and
    // the block check are exercised.
    plan.blocks = {{1}, {1, Codec::copy, !block_crc, block_crc}};
    auto bytes = testing::write_archive(plan);
    // The offset skips the 32-byte signature header and the 11 bytes of "intact data" in the first
    // block, then lands 4000 bytes into the second.
    bytes[32 + 11 + 4000] ^= 0x01;  // inside the second block's data
    auto reader = testing::open_bytes(bytes);
    ASSERT_TRUE(reader.has_value());
    std::vector<std::string> seen;
    const auto result = reader->for_each_entries_with_memory_limit(
        131072, [&](const ArchiveEntry& e, Reader& data) -> Result<bool> {
          seen.push_back(e.name);
          std::vector<uint8_t> buffer(4096);
          for (;;) {
            const size_t n = BRENTA_TRY(data.read(buffer));
            if (n == 0) return true;
          }
        });
    ASSERT_FALSE(result.has_value());
    // The mismatch comes out of the entry's data reader as an I/O error wrapping the checksum
    // error, after "bad" has already been handed to the callback.
    ASSERT_EQ(result.error().kind(), ErrorKind::Io) << result.error();
    ASSERT_NE(result.error().io().inner_error(), nullptr);
    EXPECT_EQ(result.error().io().inner_error()->kind(), ErrorKind::ChecksumVerificationFailed);
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "bad"}));
  }
}

TEST(ForEachEntries, AppliesTheMemoryLimit) {
  auto lzma = [](uint32_t dictionary) {
    ArchivePlan plan;
    plan.entries = {file("a", testing::text_bytes(5000, 1))};
    plan.blocks = {{1, Codec::lzma, true, false, dictionary}};
    return plan;
  };
  struct Case {
    const char* what;
    ArchivePlan plan;
    uint64_t limit;
    uint64_t max_kb;  // 0: accepted
    uint64_t actual_kb = 0;
  };
  ArchivePlan copy;
  copy.entries = {file("a", "abc")};
  copy.blocks = {{1}};
  ArchivePlan lzma2 = copy;
  lzma2.blocks = {{1, Codec::lzma2}};
  // The reported need is 64 KiB above the dictionary: 131072 + 64 = 131136 for 128 MiB. A limit
  // above 262,144 counts as 262,144, so 200 MiB fits and 300 MiB (307200 + 64) does not. A limit
  // of 0 counts as 1 KiB: copy needs none, but LZMA2 does.
  for (const auto& c : std::initializer_list<Case>{
           {"64 MiB dictionary", lzma(64 << 20), 131072, 0},
           {"128 MiB dictionary", lzma(128 << 20), 131072, 131072, 131136},
           {"128 MiB dictionary, emulator limit", lzma(128 << 20), 262144, 0},
           {"limit above the ceiling", lzma(200 << 20), 1000000, 0},
           {"over the ceiling", lzma(300 << 20), 1000000, 262144, 307264},
           {"limit 0 with copy", copy, 0, 0},
           {"limit 0 with lzma2", lzma2, 0, 1, 1024 + 104},
       }) {
    SCOPED_TRACE(c.what);
    const auto out = extract(c.plan, c.limit);
    if (c.max_kb == 0) {
      EXPECT_TRUE(out.has_value()) << out.error();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::MaxMemLimited);
    EXPECT_EQ(out.error().max_kb(), c.max_kb);
    EXPECT_EQ(out.error().actaul_kb(), c.actual_kb);
  }
}

// All three files share one LZMA2 block, so reading just one byte of "a" tests that the unread
// rest is skipped before b's data. Returning false at c ends the iteration without an error, so
// folder z is never seen.
TEST(ForEachEntries, StopsWhenAskedAndSkipsWhatACallbackLeavesUnread) {
  ArchivePlan plan;
  plan.entries = {file("a", "first file"), file("b", ""), file("c", "third file"), folder("z")};
  plan.blocks = {{3, Codec::lzma2}};
  auto reader = testing::open_bytes(testing::write_archive(plan));
  ASSERT_TRUE(reader.has_value());
  std::map<std::string, std::string> seen;
  auto result = reader->for_each_entries_with_memory_limit(
      131072, [&](const ArchiveEntry& e, Reader& data) -> Result<bool> {
        std::vector<uint8_t> buffer(64);
        // Only one byte of "a"; all of the others.
        const size_t n = BRENTA_TRY(data.read(std::span<uint8_t>(buffer).first(e.name == "a" ? 1 : 64)));
        seen[e.name] = std::string(buffer.begin(), buffer.begin() + static_cast<long>(n));
        EXPECT_EQ(e.has_stream, e.name != "z");
        return e.name != "c";
      });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "f"}, {"b", ""}, {"c", "third file"}}));
}

TEST(ForEachEntries, RefusesABlockBeyondThePackStreams) {
  // A block whose coder reads no pack stream, in an archive with none.
  const std::vector<uint8_t> header = {0x01, 0x04, 0x06, 0x00, 0x00, 0x00, 0x07, 0x0B,
                                       0x01, 0x00, 0x01, 0x11, 0x00, 0x00, 0x01, 0x0C,
                                       0x00, 0x00, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00};
  // The archive opens; the bad block offset only shows once its block is read.
  auto reader = testing::open_bytes(testing::assemble({}, header));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const auto result = testing::extract_all(*reader);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "block offset out of range");
}

TEST(ForEachEntries, RefusesMalformedMultiInputBlocks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;  // coders, bind pairs, packed streams, 0x0C and unpack sizes
    ErrorKind kind;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"one output feeding two inputs",
            {0x02, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x00, 0x00,
             0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x0C, 0x00, 0x00, 0x00},
            ErrorKind::Other,
            "coder output bound to more than one input"},
           {"cycle",
            {0x02, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x02, 0x01, 0x00, 0x00,
             0x01, 0x04, 0x00, 0x01, 0x02, 0x03, 0x0C, 0x00, 0x00, 0x00},
            ErrorKind::Other,
            "cyclic coder bind-pair graph"},
           {"BCJ2 with three inputs",
            {0x02, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x03, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x0C,
             0x00, 0x00},
            ErrorKind::Other,
            "BCJ2 coder must declare exactly four input streams"},
           {"LZMA with two inputs",
            {0x01, 0x33, 0x03, 0x01, 0x01, 0x02, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x0C,
             0x00},
            ErrorKind::Unsupported,
            "Unsupported multi-input coder: [3, 1, 1]"},
       }) {
    SCOPED_TRACE(c.what);
    // The block bytes in each case are spliced between a fixed prefix and suffix. Every case opens
    // and fails only during extraction.
    std::vector<uint8_t> header = {0x01, 0x04, 0x06, 0x00, 0x03, 0x09, 0x00,
                                   0x00, 0x00, 0x00, 0x07, 0x0B, 0x01, 0x00};
    header.insert(header.end(), c.block.begin(), c.block.end());
    header.insert(header.end(), {0x00, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x00});
    auto reader = testing::open_bytes(testing::assemble({}, header));
    ASSERT_TRUE(reader.has_value()) << reader.error();
    const auto result = testing::extract_all(*reader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// ---------------------------------------------------------------------------
// Archives made by 7zz

class SevenZip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without 7zz, dir_ stays null, and SetUp then fails every test of the suite.
    if (!testing::have_7zz()) return;
    dir_ = new testing::TempDir();
    const fs::path tree = *dir_ / "tree";
    testing::write_file(tree / "bin" / "code.bin", code_like());
    // 5 << 19 is 2.5 MiB of text. empty.txt and emptydir give entries without data.
    testing::write_file(tree / "text" / "big.txt", testing::text_bytes(5 << 19, 1));
    testing::write_file(tree / "text" / "small.txt", testing::text_bytes(10000, 2));
    testing::write_file(tree / "random.dat", testing::random_bytes(200000, 3));
    testing::write_file(tree / "empty.txt", "");
    testing::write_file(tree / "nested" / "deeper" / "file.txt", testing::text_bytes(5000, 4));
    fs::create_directories(tree / "emptydir");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Without 7zz these tests fail rather than skip, so a machine that lacks it
  // cannot pass unnoticed.
  void SetUp() override { ASSERT_NE(dir_, nullptr) << "7zz is not on PATH; scripts/setup installs it"; }

  // Code-like bytes: each branch filter finds instructions to convert.
  static std::string code_like() {
    std::string out = testing::random_bytes(400000, 9);
    // The loop's bound keeps i + 11 inside the buffer: the last i used is 399984.
    for (size_t i = 0; i + 8 < out.size(); i += 16) {
      out[i] = '\xE8';
      out[i + 4] = '\x00';
      out[i + 11] = '\xEB';
    }
    return out;
  }

  // Makes an archive of the tree with the given 7zz switches.
  static fs::path make(const std::string& name, std::vector<std::string> switches,
                       const std::string& input = "tree") {
    const fs::path archive = *dir_ / (name + ".7z");
    std::vector<std::string> args = {"7zz", "a", "-bd", archive.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(input);
    const fs::path log = *dir_ / (name + ".log");
    // EXPECT_EQ does not stop the test, so the path is returned even when 7zz failed, and the open
    // that follows then reports the error.
    EXPECT_EQ(testing::run(args, dir_->path(), log), 0) << name;
    return archive;
  }

  // Every file and folder under the tree, by its name in the archive.
  static std::map<std::string, std::optional<std::string>> expected() {
    std::map<std::string, std::optional<std::string>> out;
    out["tree"] = std::nullopt;
    for (const auto& e : fs::recursive_directory_iterator(*dir_ / "tree")) {
      // Names are taken relative to dir_, so they start with "tree/" as 7zz stores them. The root
      // folder itself is added above. nullopt marks a folder.
      const std::string name = fs::relative(e.path(), dir_->path()).string();
      if (e.is_directory()) {
        out[name] = std::nullopt;
      } else {
        const auto bytes = testing::read_file(e.path());
        out[name] = std::string(bytes.begin(), bytes.end());
      }
    }
    return out;
  }

  static void expect_tree(const fs::path& archive, size_t threads) {
    SCOPED_TRACE(::testing::Message() << archive.filename() << " with " << threads << " threads");
    auto reader = testing::open_file(archive);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    reader->set_thread_count(threads);
    const auto out = testing::extract_all(*reader, 131072, 50000);
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto want = expected();
    EXPECT_EQ(out->order.size(), want.size());
    for (const auto& [name, data] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(out->entries.count(name), 1u);
      EXPECT_EQ(out->entries.at(name).is_directory, !data.has_value());
      if (data) {
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of file
        // contents.
        EXPECT_TRUE(out->data.at(name) == *data);
      }
    }
  }

  static testing::TempDir* dir_;
};

testing::TempDir* SevenZip::dir_ = nullptr;

struct MethodCase {
  const char* name;
  std::vector<std::string> switches;
};

// gtest prints a parameter through this overload, so failures name the method case.
void PrintTo(const MethodCase& c, std::ostream* out) {
  *out << c.name;
}

class SevenZipMethods : public SevenZip, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(SevenZipMethods, ReadsTheTree) {
  const fs::path archive = make(GetParam().name, GetParam().switches);
  // Each archive is read single-threaded and with four workers.
  for (size_t threads : {1u, 4u}) expect_tree(archive, threads);
}

INSTANTIATE_TEST_SUITE_P(
    Built, SevenZipMethods,
    ::testing::Values(MethodCase{"copy", {"-m0=Copy"}}, MethodCase{"lzma", {"-m0=LZMA", "-mx=1"}},
                      MethodCase{"lzma2_one_thread", {"-m0=LZMA2", "-mmt=1", "-mx=1"}},
                      MethodCase{"lzma2_threads", {"-m0=LZMA2:d=256k", "-mmt=4"}},
                      MethodCase{"non_solid", {"-m0=LZMA2", "-ms=off", "-mx=1"}},
                      MethodCase{"plain_header", {"-m0=LZMA2", "-mhc=off", "-mx=1"}},
                      MethodCase{"bcj", {"-mf=BCJ", "-mx=1"}}, MethodCase{"ppc", {"-mf=PPC", "-mx=1"}},
                      MethodCase{"ia64", {"-mf=IA64", "-mx=1"}}, MethodCase{"arm", {"-mf=ARM", "-mx=1"}},
                      MethodCase{"armt", {"-mf=ARMT", "-mx=1"}}, MethodCase{"arm64", {"-mf=ARM64", "-mx=1"}},
                      MethodCase{"sparc", {"-mf=SPARC", "-mx=1"}},
                      MethodCase{"riscv", {"-mf=RISCV", "-mx=1"}},
                      MethodCase{"delta", {"-mf=Delta:4", "-mx=1"}},
                      MethodCase{"bcj2", {"-mf=BCJ2", "-mx=1"}},
                      MethodCase{"bcj2_non_solid", {"-mf=BCJ2", "-ms=off", "-mhc=off", "-mx=1"}},
                      MethodCase{"arm64_after_copy", {"-m0=ARM64", "-m1=Copy"}},
                      MethodCase{"riscv_after_copy", {"-m0=RISCV", "-m1=Copy"}}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

TEST_F(SevenZip, RefusesEncryptionAndMethodsItDoesNotBuild) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    bool opens;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"encrypted-data", {"-psecret", "-mhe=off", "-mx=1"}, true, "[6, 241, 7, 1]"},
           {"encrypted-header", {"-psecret", "-mhe=on", "-mx=1"}, false, "[6, 241, 7, 1]"},
           {"ppmd", {"-m0=PPMd", "-mx=1"}, true, "[3, 4, 1]"},
           {"bzip2", {"-m0=BZip2", "-mx=1"}, true, "[4, 2, 2]"},
           {"deflate", {"-m0=Deflate", "-mx=1"}, true, "[4, 1, 8]"},
           {"deflate64", {"-m0=Deflate64", "-mx=1"}, true, "[4, 1, 9]"},
       }) {
    SCOPED_TRACE(c.name);
    // With the header encrypted the archive cannot even open; in the other cases opening succeeds
    // and extraction raises the method error.
    auto reader = testing::open_file(make(c.name, c.switches));
    ASSERT_EQ(reader.has_value(), c.opens);
    const Error error = c.opens ? testing::extract_all(*reader).error() : reader.error();
    EXPECT_EQ(error.kind(), ErrorKind::UnsupportedCompressionMethod) << error;
    EXPECT_EQ(error.text(), c.text);
  }
}

TEST_F(SevenZip, KeepsTheUnixModeOfSymbolicLinks) {
  const fs::path links = *dir_ / "links";
  testing::write_file(links / "target.txt", "hello");
  fs::create_symlink("target.txt", links / "link");
  auto reader = testing::open_file(make("links", {"-snl"}, "links"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const auto out = testing::extract_all(*reader);
  ASSERT_TRUE(out.has_value()) << out.error();
  const ArchiveEntry& link = out->entries.at("links/link");
  // The Unix mode sits in the upper 16 bits of the attribute word. 0xF000 masks the file type:
  // 0xA000 is a symbolic link and 0x8000 a regular file. The link's data is its target path.
  EXPECT_EQ((link.windows_attributes >> 16) & 0xF000, 0xA000u);
  EXPECT_EQ(out->data.at("links/link"), "target.txt");
  EXPECT_EQ((out->entries.at("links/target.txt").windows_attributes >> 16) & 0xF000, 0x8000u);
}

}  // namespace
}  // namespace brenta
