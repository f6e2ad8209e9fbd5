// RAR 5 data decoded by our own decoder: every real sample and every stream
// the test encoder writes comes out as unar, the oracle, extracts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_formats.hpp"
#include "archive/archive_rar.hpp"
#include "rovere/decoder.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/fixture_files.hpp"
#include "testing/rar50_encoder.hpp"
#include "testing/rar_plans.hpp"
#include "testing/unar.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::copies;
using fixtures::noise;
using fixtures::Rar50Block;
using fixtures::Rar50Encoder;
using fixtures::Rar50Plan;
using testing::kFixtures;
using Op = fixtures::Rar50Op;

Rar50Plan plan_of(std::vector<Op> ops) {
  return Rar50Plan{{Rar50Block{std::move(ops), true, false}}};
}

std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether the file holds exactly what unar writes for member `index`.
bool same_as_unar(const stdfs::path& file, const stdfs::path& archive, std::size_t index) {
  fixtures::UnarMember unar(archive, index);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  bool same = true;
  // After the last short read the stream has failed, but gcount() still holds what was read, so
  // the final partial chunk is compared before the loop exits.
  while (same && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) same = unar.next_is(std::as_bytes(std::span(chunk.data(), got)));
  }
  return unar.ended_well() && same;
}

// Fixture that drives the package extraction path. Each extract_* call puts the archive at
// package(), runs the RAR extraction under a byte limit (1 GiB by default), and returns "ok" or
// the error code as a string, so expected outcomes compare as plain text.
class RarFivePackage : public fixtures::ExtractionTest {
 protected:
  std::string extract_copy(const stdfs::path& source) {
    // copy_file with default options reports an error when the target exists, so the previous
    // sample is removed first.
    stdfs::remove(package());
    stdfs::copy_file(source, package());
    return extract_package();
  }
  std::string extract_bytes(const std::string& bytes, std::uint64_t max_bytes = 1 << 30) {
    fixtures::write_file(package(), bytes);
    return extract_package(max_bytes);
  }
  // The byte limit is passed through fresh(), so each extraction starts from that call rather than
  // reusing the extractor state.
  std::string extract_package(std::uint64_t max_bytes = 1 << 30) {
    auto done = extract_with_reviewed_links(fresh(max_bytes), package(), ArtifactFormat::rar, "");
    return done ? "ok" : done.error().code;
  }
  // A name without digits, so unar looks for no other volumes beside it.
  stdfs::path package() const { return work_ / "package.rar"; }

  // Lists the archive's members in header order, with an unlimited header budget, and returns an
  // empty list if the walk fails. The position in this list is the index handed to unar, so it
  // must count directories too.
  std::vector<RarMember> walk(const stdfs::path& archive) {
    fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
    auto walked = walk_rar(reader);
    return walked ? walked->members : std::vector<RarMember>{};
  }
};

// How a sample's bytes are judged.
enum class Oracle {
  unar,       // unar extracts every member, and ours match its bytes
  checksums,  // unar fails on a member, for its own reasons: the member's
              // CRC32 and BLAKE2sp, which the package path checks, judge
  none,       // refused
};

// One fixture archive, its path relative to kFixtures, the code extract_copy must return, and how
// its output is judged. With the default Oracle::none, only the refusal and an empty output are
// checked.
struct Sample {
  std::string file;
  std::string expected;
  Oracle oracle = Oracle::none;
};

// Every listed sample must give its expected code. For samples with an oracle, every non-directory
// member's extracted bytes are then checked against unar, member by member.
TEST_F(RarFivePackage, EverySampleDecodesAsUnarExtractsIt) {
  // Without unar there is nothing to compare against, so the test stops instead of passing
  // vacuously.
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  const std::string lib = "rar/test_read_format_rar5_";
  const std::string sharp = "rar-more/sharpcompress/";
  const std::string rarfile = "rar-more/rarfile/";
  std::vector<Sample> samples = {
      // Stored, compressed, solid, filtered (ARM, x86), BLAKE2sp-checked.
      {lib + "arm.rar", "ok", Oracle::unar},
      {lib + "blake2.rar", "ok", Oracle::unar},
      {lib + "compressed.rar", "ok", Oracle::unar},
      {lib + "fileattr.rar", "ok", Oracle::unar},
      {lib + "main_block_extra_bytes.rar", "ok", Oracle::unar},
      {lib + "multiple_files.rar", "ok", Oracle::unar},
      {lib + "multiple_files_solid.rar", "ok", Oracle::unar},
      {lib + "owner.rar", "ok", Oracle::unar},
      {lib + "skip_block_extra_bytes.rar", "ok", Oracle::unar},
      {lib + "stored.rar", "ok", Oracle::unar},
      {lib + "stored_manyfiles.rar", "ok", Oracle::unar},
      {lib + "win32.rar", "ok", Oracle::unar},
      {lib + "zip_in_rar.rar", "ok", Oracle::unar},
      {sharp + "Large.rar", "ok", Oracle::unar},  // 64 MiB, 32 MiB dictionary
      {sharp + "Rar.issue1050.rar", "ok", Oracle::unar},
      {sharp + "Rar5.comment.rar", "ok", Oracle::unar},
      {sharp + "Rar5.crc_blake2.rar", "ok", Oracle::unar},
      {sharp + "Rar5.none.rar", "ok", Oracle::unar},
      {sharp + "Rar5.rar", "ok", Oracle::unar},
      {rarfile + "ctime5.rar", "ok", Oracle::unar},
      {rarfile + "rar5-blake.rar", "ok", Oracle::unar},
      {rarfile + "rar5-crc.rar", "ok", Oracle::unar},
      {rarfile + "rar5-owner.rar", "ok", Oracle::unar},
      {rarfile + "rar5-quick-open.rar", "ok", Oracle::unar},
      {rarfile + "rar5-readonly-unix.rar", "ok", Oracle::unar},
      {rarfile + "rar5-solid-qo.rar", "ok", Oracle::unar},
      {rarfile + "rar5-solid.rar", "ok", Oracle::unar},
      {rarfile + "rar5-subdirs.rar", "ok", Oracle::unar},
      {rarfile + "rar5-times.rar", "ok", Oracle::unar},
      {rarfile + "rar5-times2.rar", "ok", Oracle::unar},
      // unar stops part way through these valid solid streams ("attempted
      // to read more data than was available") or, after the member, on an
      // extra record it cannot parse; every checksum agrees with our bytes.
      {lib + "solid.rar", "ok", Oracle::checksums},
      {sharp + "Rar5.solid.rar", "ok", Oracle::checksums},
      {lib + "unsupported_exfld.rar", "ok", Oracle::checksums},
      {lib + "invalid_hash_valid_htime_exfld.rar", "ok", Oracle::checksums},
      // Links, file copies and two members of one path.
      {lib + "symlink.rar", "INVALID_ARCHIVE"},
      {lib + "hardlink.rar", "INVALID_ARCHIVE"},
      {lib + "unicode.rar", "INVALID_ARCHIVE"},
      {lib + "extra_field_version.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-dups.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-evil-symlink-traversal.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-hlink.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-symlink-unix.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-symlink-win.rar", "INVALID_ARCHIVE"},
      {rarfile + "rar5-versions.rar", "INVALID_ARCHIVE"},
      // Made to crash or hang readers: headers our walk refuses (unar lists
      // no member of the first three, and fails on the next three, whose
      // compression versions are not 0 anyway), or data it does.
      {lib + "different_window_size.rar", "INVALID_ARCHIVE"},
      {lib + "different_solid_window_size.rar", "INVALID_ARCHIVE"},
      {lib + "readtables_overflow.rar", "INVALID_ARCHIVE"},
      {lib + "different_winsize_on_merge.rar", "INVALID_ARCHIVE"},
      {lib + "arm_filter_on_window_boundary.rar", "INVALID_ARCHIVE"},
      {lib + "distance_overflow.rar", "INVALID_ARCHIVE"},
      {lib + "bad_tables.rar", "INVALID_ARCHIVE"},
      {lib + "truncated_huff.rar", "INVALID_ARCHIVE"},
      {lib + "loop_bug.rar", "INVALID_ARCHIVE"},
      {lib + "dirdata.rar", "INVALID_ARCHIVE"},
      {lib + "window_buf_and_size_desync.rar", "INVALID_ARCHIVE"},
      {lib + "data_ready_pointer_leak.rar", "INVALID_ARCHIVE"},
      {lib + "bad_window_sz_in_mltarc_file.rar", "INVALID_ARCHIVE"},
      {lib + "block_size_is_too_small.rar", "INVALID_ARCHIVE"},
      {lib + "bytes_remaining_underflow.rar", "INVALID_ARCHIVE"},
      {lib + "decode_number_out_of_bounds_read.rar", "INVALID_ARCHIVE"},
      {lib + "invalid_dict_reference.rar", "INVALID_ARCHIVE"},
      {lib + "leftshift1.rar", "INVALID_ARCHIVE"},
      {lib + "leftshift2.rar", "INVALID_ARCHIVE"},
      {lib + "nonempty_dir_stream.rar", "INVALID_ARCHIVE"},
      {lib + "owner_name_toolong.rar", "INVALID_ARCHIVE"},
      {lib + "unpacked_size_exceeds_declared.rar", "INVALID_ARCHIVE"},
      // Encryption of members or of the headers.
      {lib + "encrypted.rar", "UNSUPPORTED_ARCHIVE"},
      {lib + "encrypted_filenames.rar", "UNSUPPORTED_ARCHIVE"},
      {lib + "only_crypt_exfld.rar", "UNSUPPORTED_ARCHIVE"},
      {lib + "solid_encrypted.rar", "UNSUPPORTED_ARCHIVE"},
      {lib + "solid_encrypted_filenames.rar", "UNSUPPORTED_ARCHIVE"},
      {sharp + "Rar5.encrypted_filesAndHeader.rar", "UNSUPPORTED_ARCHIVE"},
      {sharp + "Rar5.encrypted_filesOnly.rar", "UNSUPPORTED_ARCHIVE"},
      {rarfile + "rar5-hpsw.rar", "UNSUPPORTED_ARCHIVE"},
      {rarfile + "rar5-psw.rar", "UNSUPPORTED_ARCHIVE"},
      {rarfile + "rar5-psw-blake.rar", "UNSUPPORTED_ARCHIVE"},
  };
  // Volumes, every part of every set.
  for (int part = 1; part <= 8; ++part)
    samples.push_back({lib + "multiarchive.part0" + std::to_string(part) + ".rar", "UNSUPPORTED_ARCHIVE"});
  // Part numbers are built as "part0" plus one digit, so these loops only reach sets of at most
  // nine parts.
  for (int part = 1; part <= 4; ++part)
    samples.push_back(
        {lib + "multiarchive_solid.part0" + std::to_string(part) + ".rar", "UNSUPPORTED_ARCHIVE"});
  for (int part = 1; part <= 6; ++part) {
    samples.push_back({sharp + "Rar5.multi.part0" + std::to_string(part) + ".rar", "UNSUPPORTED_ARCHIVE"});
    samples.push_back(
        {sharp + "Rar.multi.solid.part0" + std::to_string(part) + ".rar", "UNSUPPORTED_ARCHIVE"});
  }
  // This set's parts carry no leading zero ("part1" to "part3"), unlike the sets above.
  for (int part = 1; part <= 3; ++part)
    samples.push_back({rarfile + "rar5-vols.part" + std::to_string(part) + ".rar", "UNSUPPORTED_ARCHIVE"});

  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.file);
    ASSERT_EQ(extract_copy(kFixtures / sample.file), sample.expected);
    // A refused archive must leave no extracted file behind.
    if (sample.oracle == Oracle::none) {
      EXPECT_TRUE(extractor_->files().empty());
      continue;
    }
    bool unar_extracts_all = true;
    std::size_t compared = 0;
    const auto members = walk(package());
    // The loop keeps i as the index over all members, directories included, because unar is
    // addressed by that same index.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].is_directory) continue;
      SCOPED_TRACE(members[i].name);
      // The extracted file sits under root_ at the member's own header name.
      const bool same = same_as_unar(root_ / members[i].name, package(), i);
      if (sample.oracle == Oracle::unar) {
        EXPECT_TRUE(same);
      }
      // For Oracle::checksums samples a mismatch is tolerated per member; only the overall result
      // is kept.
      unar_extracts_all = unar_extracts_all && same;
      ++compared;
    }
    // An oracle sample whose walk yields no file would otherwise pass without any comparison.
    EXPECT_GT(compared, 0u);
    // If unar ever extracts every member of a checksum-judged sample, the test fails, so the
    // sample must be moved under Oracle::unar.
    if (sample.oracle == Oracle::checksums) {
      EXPECT_FALSE(unar_extracts_all);
    }
  }
}

// Members the test encoder writes, for what no sample holds. unar cannot
// extract a member of unknown size (it writes it empty), so it judges a twin
// archive where every size is stated.
struct EncodedMember {
  // What the encoder should emit for this member; the member's output length is measured from the
  // encoder's window, not taken from the plan.
  Rar50Plan plan;
  // Passed unchanged into the written header.
  std::uint8_t dictionary_bits = 0;
  // When set, the encoder keeps its window from the previous member instead of resetting.
  bool solid = false;
  // Only the archive under test omits the size; the twin always states it.
  bool unknown_size = false;
};

struct EncodedArchive {
  std::string ours;
  std::string twin;
};

// Encodes each member with one shared encoder and writes two RAR 5 archives whose members are
// named m0, m1, and so on. Both hold identical packed data and headers, except that `ours` marks
// the members flagged unknown_size.
EncodedArchive encode_archive(const std::vector<EncodedMember>& members) {
  Rar50Encoder encoder;
  fixtures::RarArchive ours, twin;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const EncodedMember& m = members[i];
    fixtures::RarMember entry;
    entry.name = "m" + std::to_string(i);
    entry.dictionary_bits = m.dictionary_bits;
    entry.solid = m.solid;
    // A non-solid member starts from a fresh encoder. A solid one keeps the window, so its matches
    // may reach into earlier members' output.
    if (!m.solid) encoder.reset();
    const std::size_t before = encoder.window().size();
    entry.data = encoder.encode(m.plan);
    entry.rar5_method = 3;
    // Filters change the bytes: unar says what they are.
    entry.write_crc = false;
    // The window only grows during encode, so the growth is this member's output. For example, a
    // window of 5000 bytes before and 5100 after gives 100.
    entry.unpacked_size = encoder.window().size() - before;
    // The twin copy is taken before unknown_size is applied, which is what gives unar a stated
    // size for every member.
    twin.members.push_back(entry);
    entry.unknown_size = m.unknown_size;
    ours.members.push_back(entry);
  }
  return {fixtures::write_rar5(ours), fixtures::write_rar5(twin)};
}

TEST_F(RarFivePackage, EncodedStreamsDecodeAsUnarDecodesThem) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  // 1 MiB of noise is enough to serve as the literal source for every case below.
  const std::string text = noise(1 << 20, 5);
  const std::string code = noise(70000, 8);
  struct Case {
    std::string name;
    std::vector<EncodedMember> members;
  };
  // Each case is encoded by encode_archive. Ours must extract "ok", and each member mi must match
  // what unar extracts as member i of the twin.
  const std::vector<Case> cases = {
      {"distances past 64 MiB under a 128 MiB dictionary",
       {{plan_of(std::vector<Op>{Op::literal(text)} + copies(1 << 20, 65 << 20) +
                 std::vector<Op>{Op::match((65 << 20) + 12345, 4100), Op::match((64 << 20) + 4097, 4100),
                                 Op::repeat(1, 3000)}),
         10}}},
      {"a member of unknown size",
       {{plan_of({Op::literal(text.substr(0, 5000)), Op::match(4000, 900), Op::repeat(0, 4097)}), 0, false,
         true}}},
      {"a member of unknown size, continued by a solid member",
       {{plan_of({Op::literal(text.substr(0, 5000))}), 0, false, true},
        {plan_of({Op::match(5000, 100), Op::literal("fim")}), 0, true}}},
      {"solid members around an empty one, tables and distances kept",
       {{Rar50Plan{{Rar50Block{{Op::literal(text.substr(0, 3000)), Op::match(1000, 20)}, true, true}}}, 1},
        {Rar50Plan{}, 1, true},
        {Rar50Plan{{Rar50Block{{Op::match(3000, 4000), Op::last(), Op::repeat(1, 30)}, false, false}}}, 1,
         true}}},
      {"a solid member that states a smaller dictionary than its stream",
       {{plan_of({Op::literal(text.substr(0, 300000))}), 2},
        {plan_of({Op::match(300000, 500), Op::literal("x")}), 0, true}}},
      {"filter blocks across the ring's end, in the smallest dictionary",
       {{plan_of({Op::literal(text.substr(0, 100 << 10)), Op::filter_block(2, 27000, 60000),
                  Op::literal(text.substr(200 << 10, 150 << 10)), Op::filter_block(0, 10, 50000, 2),
                  Op::literal(text.substr(400 << 10, 60 << 10)), Op::match(100 << 10, 4000)})}}},
      {"filters across blocks, every kind",
       {{Rar50Plan{{Rar50Block{{Op::literal(code.substr(0, 1000)), Op::filter_block(0, 10, 30000, 4),
                                Op::filter_block(1, 30010, 8000), Op::literal(code.substr(1000, 20000))},
                               true,
                               false},
                    Rar50Block{{Op::literal(code.substr(21000, 20000)), Op::filter_block(2, 0, 9000),
                                Op::filter_block(3, 9000, 8001), Op::match(20000, 4097)},
                               false,
                               false},
                    Rar50Block{{Op::literal(code.substr(41000, 20000))}, true, false}}}}}},
  };
  // The twin is written to the work directory, apart from package.rar, and rewritten for each
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedArchive archive = encode_archive(c.members);
    const stdfs::path twin = work_ / "twin.rar";
    fixtures::write_file(twin, archive.twin);
    ASSERT_EQ(extract_bytes(archive.ours), "ok");
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      SCOPED_TRACE(i);
      // Member names follow encode_archive's "m" plus index scheme.
      EXPECT_TRUE(same_as_unar(root_ / ("m" + std::to_string(i)), twin, i));
    }
  }
}

// RAR 5's x86 filter takes the position modulo 16 MiB (RAR 2.9's does not):
// an E8E9 block that starts past 16 MiB of its member's output.
TEST_F(RarFivePackage, X86FilterPast16MiBKeepsTheModulo) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  // start = 16 MiB + 64 KiB = 16,842,752 bytes of output precede the filtered block.
  const std::uint64_t start = (16 << 20) + (64 << 10);
  // CALLs and JMPs whose operands the filter made absolute within 16 MiB.
  std::string plain = noise(8192, 3);
  // Stray 0xE8 or 0xE9 bytes in the noise are zeroed, so the only opcodes the filter sees are the
  // ones placed below.
  for (auto& c : plain) {
    if (c == '\xE8' || c == '\xE9') c = 0;
  }
  std::string stored = plain;
  // An opcode goes every 40 bytes from offset 16: 0xE8 where at % 80 == 16 (16, 96, ...) and 0xE9
  // otherwise (56, 136, ...). The bound at + 5 < size keeps all four operand bytes inside the
  // buffer.
  for (std::size_t at = 16; at + 5 < plain.size(); at += 40) {
    plain[at] = stored[at] = at % 80 == 16 ? '\xE8' : '\xE9';
    const std::uint32_t relative = 0x4000 + static_cast<std::uint32_t>(at);
    // The stored operand adds the output position after the opcode, taken modulo 16 MiB. For at =
    // 16: (16,842,752 + 17) mod 16,777,216 = 65,553, and relative 16,400 gives absolute 81,953.
    const auto absolute = static_cast<std::uint32_t>(relative + (start + at + 1) % 0x1000000);
    // Operands are written little-endian, lowest byte first.
    for (int i = 0; i < 4; ++i) {
      plain[at + 1 + i] = static_cast<char>(relative >> (8 * i));
      stored[at + 1 + i] = static_cast<char>(absolute >> (8 * i));
    }
  }
  // 64 KiB of noise followed by copies brings the output to `start`. The filter block then covers
  // exactly the 8192 stored bytes that follow.
  const auto ops = std::vector<Op>{Op::literal(noise(64 << 10, 4))} + copies(64 << 10, 16 << 20) +
                   std::vector<Op>{Op::filter_block(2, 0, 8192), Op::literal(stored)};
  const EncodedArchive archive = encode_archive({{plan_of(ops)}});
  const stdfs::path twin = work_ / "twin.rar";
  fixtures::write_file(twin, archive.twin);
  ASSERT_EQ(extract_bytes(archive.ours), "ok");
  EXPECT_TRUE(same_as_unar(root_ / "m0", twin, 0));
  // unar's bytes are the operands before the filter, taken modulo 16 MiB.
  std::ifstream in(root_ / "m0", std::ios::binary);
  // The decoded bytes at `start` must be `plain`, showing that the filter turned every absolute
  // operand back into its relative value.
  in.seekg(static_cast<std::streamoff>(start));
  std::string tail(plain.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_TRUE(tail == plain);
}

// The member decodes to 1 + 4097 + 4097 = 8195 bytes without stating its size. A limit of 5000
// must stop it and leave no file, while a limit of exactly 8195 is allowed, so the limit is
// inclusive.
TEST_F(RarFivePackage, UnknownSizeIsBoundedAsItIsWritten) {
  const EncodedArchive archive = encode_archive(
      {{plan_of({Op::literal("a"), Op::match(1, 4097), Op::repeat(0, 4097)}), 0, false, true}});
  EXPECT_EQ(extract_bytes(archive.ours, 5000), "ARCHIVE_LIMIT_EXCEEDED");
  EXPECT_TRUE(extractor_->files().empty());
  EXPECT_EQ(extract_bytes(archive.ours, 8195), "ok");
  EXPECT_EQ(extractor_->files().at(0).size_bytes, 8195u);
}

// ---- the decoder itself ----

class MemorySource final : public rovere::Source {
 public:
  // Holds only a view: the viewed string must outlive the source. Each read copies up to the space
  // asked for and returns 0 once the bytes are used up.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  rovere::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // at_ never exceeds bytes_.size(), so the subtraction cannot wrap.
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Discards the output and keeps only its length, so tests can check how much was written without
// holding it.
class CountingSink final : public rovere::Sink {
 public:
  rovere::Result<void> write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  std::uint64_t written = 0;
};

// One corrupt-member case: the plan to encode, a byte edit applied after encoding, and an offset
// to the stated size. The default size_change of 0 states the true size.
struct BadMember {
  std::string name;
  std::vector<Op> ops;
  std::uint8_t dictionary_bits = 0;
  // Changes to the packed bytes, and the size the member states.
  std::function<void(std::string&)> change = [](std::string&) {};
  std::optional<std::int64_t> size_change = 0;  // absent: unknown size
};

// Each case must fail as corrupt, whatever window the decoder was given. When a size is stated, no
// more than that size may reach the sink.
TEST(RarFiveDecoder, RefusesWhatNoTwoDecodersWouldAgreeOn) {
  const std::string text = noise(200 << 10, 6);
  const std::vector<BadMember> cases = {
      {"a match before the stream's start", {Op::literal("ab"), Op::match(3, 5)}},
      {"a match beyond the dictionary", {Op::literal(text), Op::match((128 << 10) + 1, 10)}},
      {"a repeat of a distance never set", {Op::literal("abc"), Op::repeat(1, 4)}},
      {"a filter block past the member's end", {Op::filter_block(1, 0, 100), Op::literal("abc")}},
      {"filter blocks that overlap",
       {Op::filter_block(1, 0, 100), Op::filter_block(1, 50, 100), Op::literal(text.substr(0, 200))}},
      {"a filter block over half the dictionary",
       {Op::filter_block(1, 0, (64 << 10) + 1), Op::literal(text.substr(0, (64 << 10) + 1))}},
      {"a filter of no known kind", {Op::filter_block(4, 0, 10), Op::literal(text.substr(0, 10))}},
      {"a block header whose checksum is wrong",
       {Op::literal("abc")},
       0,
       [](std::string& packed) { packed[1] = static_cast<char>(packed[1] ^ 1); }},
      {"a first block without tables",
       {Op::literal("abc")},
       0,
       [](std::string& packed) {
         packed[0] = static_cast<char>(packed[0] & 0x7F);
         packed[1] = static_cast<char>(packed[1] ^ 0x80);
       }},
      {"packed data cut short", {Op::literal("abcdef")}, 0, [](std::string& packed) { packed.pop_back(); }},
      {"a stream longer than the stated size", {Op::literal(text.substr(0, 5000))}, 0, {}, -1},
      {"a stream shorter than the stated size", {Op::literal(text.substr(0, 5000))}, 0, {}, 1},
  };
  // Each in the window its own dictionary asks for, and in one twice as
  // large, as when another member of the archive states a larger dictionary:
  // a bound taken from the window instead of the stream shows only there.
  for (const unsigned window_factor : {1u, 2u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", window " + std::to_string(window_factor) + "x");
      Rar50Encoder encoder;
      std::string packed = encoder.encode(plan_of(c.ops));
      // Cases that pass {} for change hold an empty std::function, and calling it would throw,
      // hence the test.
      if (c.change) c.change(packed);
      rovere::MemberData member;
      member.method = rovere::Method::rar50;
      member.packed_size = packed.size();
      // 128 KiB shifted left by the bits: 0 gives 131,072 bytes, and 1 gives 262,144.
      member.dictionary_bytes = std::uint64_t{128 << 10} << c.dictionary_bits;
      // An absent size_change leaves unpacked_size unset, the unknown-size form.
      if (c.size_change) member.unpacked_size = encoder.window().size() + *c.size_change;
      rovere::Decoder decoder(rovere::window_bytes(rovere::Method::rar50, member.dictionary_bytes) *
                              window_factor);
      MemorySource source(packed);
      CountingSink sink;
      const auto decoded = decoder.decode(member, source, sink);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, rovere::ErrorKind::corrupt);
      if (member.unpacked_size) {
        EXPECT_LE(sink.written, *member.unpacked_size);
      }
    }
  }
}

// After a member with a 128 KiB dictionary, a continuing member stating 256 KiB must be refused as
// corrupt. The decoder's window already holds 256 KiB, so the refusal comes from the stream's own
// dictionary, not from the window's capacity.
TEST(RarFiveDecoder, SolidMembersKeepTheirStreamsDictionary) {
  Rar50Encoder encoder;
  const std::string first = encoder.encode(plan_of({Op::literal("abc")}));
  // The encoder is not reset, so this match of distance 3 copies "abc" from the first member.
  const std::string second = encoder.encode(plan_of({Op::match(3, 3)}));
  rovere::Decoder decoder(256 << 10);
  CountingSink sink;
  MemorySource a(first);
  ASSERT_TRUE(decoder
                  .decode({.method = rovere::Method::rar50,
                           .packed_size = first.size(),
                           .unpacked_size = 3,
                           .dictionary_bytes = 128 << 10},
                          a, sink)
                  .has_value());
  // A member that continues a stream may not state a larger dictionary.
  MemorySource b(second);
  const auto grown = decoder.decode({.method = rovere::Method::rar50,
                                     .packed_size = second.size(),
                                     .unpacked_size = 3,
                                     .continues = true,
                                     .dictionary_bytes = 256 << 10},
                                    b, sink);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().kind, rovere::ErrorKind::corrupt);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC marks AddressSanitizer builds with __SANITIZE_ADDRESS__, and Clang exposes it through
// __has_feature; both lead here.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The resident memory a process has at most, and its high-water mark reset
// to what it holds now.
std::uint64_t peak_resident_bytes() {
  // VmHWM is reported in kB. For a line "VmHWM:   123456 kB", stoull skips the spaces and stops at
  // " kB", giving 123456 × 1024 bytes. The result is 0 when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool reset_peak_resident() {
  // On Linux, writing 5 to clear_refs resets the process's peak resident size to its current one.
  // The result reports whether the write went through.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A member of 128 MiB dictionary whose output fills the whole window needs
// the window and small buffers, nothing in proportion to the data.
TEST(RarFiveDecoder, A128MiBDictionaryNeedsTheWindowAndLittleElse) {
  // The output is 1 + 132 MiB = 138,412,033 bytes, more than the 128 MiB window, so the ring wraps
  // and the whole window is touched.
  const std::string packed = fixtures::encode_rar50(
      plan_of(std::vector<Op>{Op::literal("x")} + copies(1, std::uint64_t{132} << 20)));
  const std::uint64_t size = 1 + (std::uint64_t{132} << 20);
  rovere::Decoder decoder(rovere::window_bytes(rovere::Method::rar50, 128 << 20));
  MemorySource source(packed);
  CountingSink sink;
  // Resetting just before the decode makes the measured peak reflect this decode, not earlier
  // tests in the process.
  ASSERT_TRUE(reset_peak_resident());
  const std::uint64_t before = peak_resident_bytes();
  ASSERT_TRUE(decoder
                  .decode({.method = rovere::Method::rar50,
                           .packed_size = packed.size(),
                           .unpacked_size = size,
                           .dictionary_bytes = 128 << 20},
                          source, sink)
                  .has_value());
  // Measured while the decoder lives: freeing the window is no part of it.
  const std::uint64_t grown = peak_resident_bytes() - before;
  EXPECT_EQ(sink.written, size);
  // AddressSanitizer keeps a shadow byte for every 8 bytes the window holds.
  constexpr std::uint64_t kShadow = kAddressSanitizer ? std::uint64_t{16} << 20 : 0;
  // A growth above 120 MiB shows the window was really touched. The upper bound allows the window,
  // the shadow and 8 MiB of buffers.
  EXPECT_GT(grown, std::uint64_t{120} << 20);
  EXPECT_LT(grown, (std::uint64_t{128} << 20) + kShadow + (std::uint64_t{8} << 20));
}

TEST(RarFiveDecoder, WindowOverTheLimitIsRefusedBeforeItIsAllocated) {
  const std::string packed = fixtures::encode_rar50(plan_of({Op::literal("abc")}));
  // The decoder could hold 128 MiB, but its limits allow at most 64 MiB, and the member must be
  // refused with a limit error rather than a corrupt one.
  rovere::Decoder decoder(128 << 20, rovere::Limits{.max_window_bytes = 64 << 20});
  MemorySource source(packed);
  CountingSink sink;
  const auto decoded = decoder.decode(
      {.method = rovere::Method::rar50, .packed_size = packed.size(), .unpacked_size = 3}, source, sink);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, rovere::ErrorKind::limit);
}

}  // namespace
}  // namespace launcher
