// RAR 2.9 data through the package path, with unar as the judge: solid
// streams, filter blocks and empty members, from real archives and from
// streams the test encoder writes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "archive/archive_formats.hpp"
#include "archive/archive_rar.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/rar29_encoder.hpp"
#include "testing/rar_plans.hpp"
#include "testing/unar.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::lz_stream;
using fixtures::Rar29Encoder;
using fixtures::repeat;
using fixtures::x86_code;

const stdfs::path kRarMore = stdfs::path(LAUNCHER_FIXTURES_DIR) / "rar-more";

class RarTwoNine : public fixtures::ExtractionTest {
 protected:
  std::string extract(const stdfs::path& package) {
    auto done = extract_with_reviewed_links(fresh(), package, ArtifactFormat::rar, "");
    return done ? "ok" : done.error().code;
  }

  // Extracts the package and requires every file member to hold exactly
  // the bytes unar extracts for it.
  void expect_extracted_as_unar(const stdfs::path& package) {
    ASSERT_EQ(extract(package), "ok");
    fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
    auto walked = walk_rar(reader);
    ASSERT_TRUE(walked.has_value());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < walked->members.size(); ++i) {
      const auto& m = walked->members[i];
      if (m.is_directory) continue;
      SCOPED_TRACE(m.name);
      const auto unar = fixtures::unar_member(package, i);
      EXPECT_TRUE(unar.ok);
      EXPECT_TRUE(fixtures::read_file(root_ / m.name) == unar.bytes);
      ++compared;
    }
    EXPECT_GT(compared, 0u);
  }
};

TEST_F(RarTwoNine, RealArchivesExtractAsUnarExtractsThem) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  for (const char* name : {
           "sharpcompress/Rar.solid.rar",
           "sharpcompress/Rar.comment.rar",
           "rarfile/rar3-solid.rar",
           "rarfile/unicode.rar",
           // Empty files of 8 packed bytes each.
           "rarfile/rar3-comment-plain.rar",
           // One E8E9 block past 16 MiB of its member.
           "synthetic/e8e9-block-past-16MiB.rar",
       }) {
    SCOPED_TRACE(name);
    stdfs::remove(work_ / "package.rar");
    stdfs::copy_file(kRarMore / name, work_ / "package.rar");
    expect_extracted_as_unar(work_ / "package.rar");
  }
}

// A member of an archive the encoder's streams make: its packed bytes and
// stated size, and whether it continues the stream of the one before.
struct Member {
  std::string packed;
  std::uint64_t size = 0;
  bool solid = false;
};

// Writes the archive to `path` with each member's CRC32 set to that of the
// bytes unar extracts for it (unar writes them whatever the CRC says), so
// unar vouches for every member and the extractor checks it against them.
void write_judged_by_unar(const std::vector<Member>& members, const stdfs::path& path) {
  fixtures::RarArchive archive;
  for (std::size_t i = 0; i < members.size(); ++i) {
    fixtures::RarMember m;
    m.name = "m" + std::to_string(i) + ".bin";
    m.data = members[i].packed;
    m.unpacked_size = members[i].size;
    m.solid = members[i].solid;
    m.method = 0x33;
    m.unpack_version = 29;
    m.crc = 0;
    archive.members.push_back(m);
    if (m.solid) archive.archive_flags |= 0x08;
  }
  fixtures::write_file(path, fixtures::write_rar4(archive));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto unar = fixtures::unar_member(path, i);
    ASSERT_EQ(unar.bytes.size(), members[i].size) << "unar could not decode member " << i;
    archive.members[i].crc = fixtures::crc32(unar.bytes);
  }
  fixtures::write_file(path, fixtures::write_rar4(archive));
}

// Tables other than `complete()`'s: the same lengths, each table's symbols
// in reverse order, so data read with the wrong ones goes astray.
Rar29Encoder::Tables reversed_tables() {
  auto t = Rar29Encoder::Tables::complete();
  std::reverse(t.main.begin(), t.main.end());
  std::reverse(t.distance.begin(), t.distance.end());
  std::reverse(t.low_distance.begin(), t.low_distance.end());
  std::reverse(t.repeat_length.begin(), t.repeat_length.end());
  return t;
}

std::array<std::optional<std::uint32_t>, 7> channels(std::uint32_t count) {
  std::array<std::optional<std::uint32_t>, 7> r{};
  r[0] = count;
  return r;
}

// One E8E9 block over the whole member.
std::vector<Member> e8e9_block(std::uint32_t length) {
  auto e = lz_stream();
  e.filter({.program = Rar29Encoder::Program::e8e9, .start = 0, .length = length});
  repeat(e, x86_code(), length);
  e.end_of_file(false);
  return {{e.finish_member(), length, false}};
}

// A delta block whose last byte is the member's last.
std::vector<Member> filter_to_the_end() {
  auto e = lz_stream();
  e.filter({.program = Rar29Encoder::Program::delta, .start = 200, .length = 800, .registers = channels(3)});
  repeat(e, "delta filter data, three channels", 1000);
  e.end_of_file(false);
  return {{e.finish_member(), 1000, false}};
}

// A member with neither packed nor unpacked bytes, between two others.
std::vector<Member> empty_member() {
  auto first = lz_stream();
  first.literals("antes");
  first.end_of_file(false);
  auto last = lz_stream();
  last.literals("depois");
  last.end_of_file(false);
  return {{first.finish_member(), 5, false}, {"", 0, false}, {last.finish_member(), 6, false}};
}

// In a solid stream, an empty member's packed bytes say that new tables open
// the next member.
std::vector<Member> empty_member_announcing_tables() {
  const auto [first, empty, third] = fixtures::empty_member_announcing(reversed_tables());
  return {{first, 100, false}, {empty, 0, true}, {third, 26, true}};
}

// Three members of one stream: the second goes on with the first's tables,
// recent distances and filter definitions, and reaches into its bytes; its
// x86 block counts positions from its own start. The third opens with new
// tables, as the second's end-of-file code announces.
std::vector<Member> solid_stream() {
  auto e = lz_stream();
  e.filter({.program = Rar29Encoder::Program::e8, .start = 0, .length = 600});
  repeat(e, x86_code(), 600);
  e.literals("texto do primeiro membro");
  e.match(5, 24);
  e.end_of_file(false);
  const std::string first = e.finish_member();

  e.repeat_last_match();
  e.repeat_distance(1, 10);
  e.filter({.program = Rar29Encoder::Program::e8, .start = 4, .length = 320});
  e.match(20, 629);
  repeat(e, x86_code(), 320);
  e.match(40, 900);
  e.end_of_file(true);
  const std::string second = e.finish_member();

  e.tables(reversed_tables());
  e.literals("terceiro");
  e.match(100, 1000);
  e.end_of_file(false);
  return {{first, 629, false}, {second, 395, true}, {e.finish_member(), 108, true}};
}

TEST_F(RarTwoNine, EncodedStreamsExtractAsUnarExtractsThem) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  for (const auto& c : std::vector<Case>{
           // In-place filters have the whole filter memory, not half.
           {"E8E9 block of 0x20001 bytes", e8e9_block(0x20001)},
           {"E8E9 block of 0x30000 bytes", e8e9_block(0x30000)},
           {"filter block ending at the member's end", filter_to_the_end()},
           {"empty member", empty_member()},
           {"solid empty member announcing tables", empty_member_announcing_tables()},
           {"solid stream", solid_stream()},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(write_judged_by_unar(c.members, work_ / "encoded.rar"));
    expect_extracted_as_unar(work_ / "encoded.rar");
  }
}

// One member of a solid stream cannot be decoded alone.
TEST_F(RarTwoNine, OneMemberAloneRefusesAContinuingOne) {
  const stdfs::path package = kRarMore / "sharpcompress/Rar.solid.rar";
  fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  HeaderReader reader(fd.get(), HeaderReader::make_budget());
  auto walked = walk_rar(reader);
  ASSERT_TRUE(walked.has_value());
  const auto& continuing = walked->members.at(1);
  ASSERT_TRUE(continuing.continues);
  auto copied = copy_rar4_member(reader, continuing, [](std::span<const std::byte>) { return true; });
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().code, "UNSUPPORTED_ARCHIVE");
}

}  // namespace
}  // namespace launcher
