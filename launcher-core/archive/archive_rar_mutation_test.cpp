// The RAR decoders against unar on mutated streams: the packed data of real
// samples and of streams the test encoders write, for what few samples or
// none hold, changed a byte or cut short at a time (testing/rar_mutation).
// Whenever ours decodes a mutant that unar decoded whole, the bytes must be
// unar's; every case needs some mutants that both decode, and the archive
// of a few of them, its checksums unar's, extracts through the package path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_formats.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/fixture_files.hpp"
#include "testing/rar15_rar20_encoder.hpp"
#include "testing/rar29_encoder.hpp"
#include "testing/rar50_encoder.hpp"
#include "testing/rar_mutation.hpp"
#include "testing/rar_plans.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::lz_stream;
using fixtures::LzStep;
using fixtures::MutationCase;
using fixtures::noise;
using fixtures::Rar20Block;
using fixtures::Rar29Encoder;
using fixtures::repeat;
using fixtures::sound;
using fixtures::text_steps;
using fixtures::x86_code;
using testing::kFixtures;
using Op = fixtures::Rar50Op;

Rar20Block lz20(std::vector<LzStep> steps) {
  Rar20Block b;
  b.steps = std::move(steps);
  return b;
}

Rar20Block audio20(unsigned channels, std::size_t count) {
  Rar20Block b;
  b.channels = channels;
  b.samples = sound(channels, count);
  return b;
}

// A stream of RAR 1.5 or 2.0 members, solid from the second on.
MutationCase old_case(std::string name, std::uint8_t version,
                      const std::vector<fixtures::EncodedMember>& encoded, std::size_t target) {
  MutationCase c;
  c.name = std::move(name);
  for (std::size_t i = 0; i < encoded.size(); ++i)
    c.stream.push_back(fixtures::rar4_compressed("m", encoded[i], version, version != 15 && i > 0));
  if (version == 15 && encoded.size() > 1) c.archive_flags = 0x08;
  c.target = target;
  if (target + 1 < encoded.size()) c.through = encoded.size() - 1;
  return c;
}

// ---- RAR 2.9 streams ----

// Members of one RAR 2.9 stream: packed bytes and what they unpack to.
struct Rar29Member {
  std::string packed;
  std::uint64_t size = 0;
};

MutationCase rar29_case(std::string name, const std::vector<Rar29Member>& members, std::size_t target) {
  MutationCase c;
  c.name = std::move(name);
  for (std::size_t i = 0; i < members.size(); ++i) {
    fixtures::RarMember m;
    m.data = members[i].packed;
    m.unpacked_size = members[i].size;
    m.method = 0x33;
    m.unpack_version = 29;
    m.solid = i > 0;
    m.crc = 0;  // unar's bytes give it
    c.stream.push_back(m);
  }
  c.target = target;
  if (target + 1 < members.size()) c.through = members.size() - 1;
  return c;
}

// One block of an in-place x86 filter over the whole member.
MutationCase x86_block(std::string name, Rar29Encoder::Program program, std::uint32_t length) {
  auto e = lz_stream();
  e.filter({.program = program, .start = 0, .length = length});
  Rar29Encoder sizing = e;
  const std::size_t defined = sizing.finish_member().size();
  repeat(e, x86_code(), length);
  e.end_of_file(false);
  MutationCase c = rar29_case(std::move(name), {{e.finish_member(), length}}, 0);
  // The literals the filter changes: a changed literal keeps the stream's
  // step, a changed program or table does not.
  c.focus_begin = defined;
  c.focus_end = defined + x86_code().size();
  return c;
}

// A block of x86 code that starts past 16 MiB of its member, under the E8
// or E8E9 filter.
MutationCase x86_past_16_mib(std::string name, Rar29Encoder::Program program) {
  const std::uint32_t start = (16u << 20) + (64u << 10);
  const std::string x86 = x86_code();
  std::string code = noise(8192, 12);
  for (std::size_t at = 0; at + x86.size() <= code.size(); at += 96) code.replace(at, x86.size(), x86);
  auto e = lz_stream();
  repeat(e, noise(4096, 11), start);
  e.filter({.program = program, .start = 0, .length = 8192});
  Rar29Encoder sizing = e;
  const std::size_t defined = sizing.finish_member().size();
  e.literals(code);
  e.end_of_file(false);
  MutationCase c = rar29_case(std::move(name), {{e.finish_member(), start + 8192}}, 0);
  c.focus_begin = defined;
  c.focus_end = c.stream[0].data.size();
  c.mutants = 8;
  return c;
}

// A solid stream whose second member is empty: its packed bytes end the
// member at once and say that new tables open the third.
MutationCase empty_member_announcing_tables_case() {
  auto tables = Rar29Encoder::Tables::complete();
  std::reverse(tables.main.begin(), tables.main.end());
  const auto [first, empty, third] = fixtures::empty_member_announcing(tables);
  MutationCase c = rar29_case("RAR 2.9: a solid empty member announcing tables",
                              {{first, 100}, {empty, 0}, {third, 26}}, 1);
  c.mutants = 16;
  return c;
}

// ---- RAR 5 streams ----

MutationCase rar5_case(std::string name, std::vector<Op> ops, std::uint8_t dictionary_bits,
                       bool unknown_size) {
  fixtures::Rar50Encoder encoder;
  fixtures::RarMember m;
  m.data = encoder.encode(fixtures::Rar50Plan{{fixtures::Rar50Block{std::move(ops), true, false}}});
  m.unpacked_size = encoder.window().size();
  m.rar5_method = 3;
  m.dictionary_bits = dictionary_bits;
  m.unknown_size = unknown_size;
  m.crc = 0;  // unar's bytes give it
  MutationCase c;
  c.name = std::move(name);
  c.version = 5;
  c.stream.push_back(m);
  return c;
}

// 64 KiB of noise copied out to 65 MiB, every 4 KiB of the copy opening with
// a count of its own, then matches from past 64 MiB back into it. Without the
// count the data would repeat every 64 KiB, and a window that wrapped at
// 64 MiB would find the same bytes 64 MiB nearer; with it, each far match
// reads bytes that stand nowhere else.
MutationCase distances_past_64_mib() {
  constexpr std::uint32_t kStretch = 4096;
  std::vector<Op> ops{Op::literal(noise(64 << 10, 5))};
  for (std::uint32_t n = 0; n < (65u << 20) / kStretch; ++n) {
    const std::string count{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 24)};
    ops.push_back(Op::literal(count));
    const std::uint32_t rest = kStretch - static_cast<std::uint32_t>(count.size());
    ops.push_back(n == 0 ? Op::match(64 << 10, rest) : Op::repeat(0, rest));
  }
  fixtures::Rar50Encoder sizing;
  const std::size_t before =
      sizing.encode(fixtures::Rar50Plan{{fixtures::Rar50Block{ops, true, false}}}).size();
  ops.insert(ops.end(), {Op::match((std::uint64_t{65} << 20) + 12345, 4100),
                         Op::match((std::uint64_t{64} << 20) + 4097, 4100), Op::repeat(1, 3000)});
  MutationCase c =
      rar5_case("RAR 5: distances past 64 MiB under a 128 MiB dictionary", std::move(ops), 10, false);
  // The far matches, and the block header that sizes them.
  c.focus_begin = before > 16 ? before - 16 : 0;
  c.focus_end = c.stream[0].data.size();
  c.mutants = 6;
  return c;
}

// ---- the cases ----

MutationCase sample_file_case(std::string name, const std::string& file, std::size_t target, int mutants,
                              std::optional<std::size_t> through = std::nullopt) {
  MutationCase c = fixtures::sample_case(std::move(name), kFixtures / file, target, through);
  c.mutants = mutants;
  return c;
}

MutationCase with(MutationCase c, int mutants) {
  c.mutants = mutants;
  return c;
}

// Half the mutants in the target's last `bytes` packed bytes: where a change
// of a PPM or audio stream, which most changes throw off entirely, leaves
// the rest of the member as it was.
MutationCase tail(MutationCase c, std::size_t bytes) {
  const std::size_t size = c.stream[c.target].data.size();
  c.focus_begin = size > bytes ? size - bytes : 0;
  c.focus_end = size;
  return c;
}

const std::vector<std::function<MutationCase()>>& cases() {
  static const std::vector<std::function<MutationCase()>> all = {
      // RAR 1.5
      [] { return sample_file_case("RAR 1.5: an executable", "rar-more/sharpcompress/Rar15.rar", 1, 32); },
      [] {
        return with(
            old_case("RAR 1.5: solid members", 15,
                     fixtures::encode_rar15({{text_steps(3000, 1, true)}, {text_steps(3000, 2, true)}}), 1),
            12);
      },
      // RAR 2.0
      [] { return sample_file_case("RAR 2.0: an executable", "rar-more/sharpcompress/Rar2.rar", 2, 32); },
      [] {
        return with(old_case("RAR 2.0: audio blocks of one to four channels between LZ blocks", 20,
                             fixtures::encode_rar20({{{lz20(text_steps(500, 3, false)), audio20(1, 3000),
                                                       audio20(2, 4001), audio20(3, 4000), audio20(4, 4002),
                                                       lz20(text_steps(500, 4, false)), audio20(2, 3001)}}}),
                             0),
                    32);
      },
      [] {
        return with(tail(old_case("RAR 2.0: solid members, audio continued", 26,
                                  fixtures::encode_rar20({{{lz20(text_steps(2000, 5, false))}},
                                                          {{audio20(3, 3001)}},
                                                          {{lz20(text_steps(800, 6, false))}}}),
                                  1),
                         24),
                    24);
      },
      // RAR 2.9
      [] {
        return sample_file_case("RAR 2.9: an executable with filters", "rar/test_read_format_rar_filter.rar",
                                0, 16);
      },
      [] {
        return tail(sample_file_case("RAR 2.9: PPMd", "rar/test_read_format_rar_compress_best.rar", 0, 24),
                    24);
      },
      [] {
        return sample_file_case("RAR 2.9: a solid stream", "rar-more/sharpcompress/Rar.solid.rar", 1, 24, 2);
      },
      [] { return sample_file_case("RAR 2.9: a solid PPMd stream", "rar-more/rarfile/unicode.rar", 1, 24); },
      [] { return x86_past_16_mib("RAR 2.9: an E8 block past 16 MiB", Rar29Encoder::Program::e8); },
      [] { return x86_past_16_mib("RAR 2.9: an E8E9 block past 16 MiB", Rar29Encoder::Program::e8e9); },
      [] {
        return with(
            x86_block("RAR 2.9: an E8E9 block of 0x20001 bytes", Rar29Encoder::Program::e8e9, 0x20001), 16);
      },
      [] {
        return with(
            x86_block("RAR 2.9: an E8E9 block of 0x30000 bytes", Rar29Encoder::Program::e8e9, 0x30000), 16);
      },
      [] { return empty_member_announcing_tables_case(); },
      // RAR 5
      [] { return sample_file_case("RAR 5: one member", "rar/test_read_format_rar5_compressed.rar", 0, 24); },
      [] { return sample_file_case("RAR 5: BLAKE2sp only", "rar/test_read_format_rar5_blake2.rar", 0, 24); },
      [] {
        return sample_file_case("RAR 5: CRC32 and BLAKE2sp", "rar-more/sharpcompress/Rar5.crc_blake2.rar", 2,
                                24);
      },
      [] { return sample_file_case("RAR 5: an ARM filter", "rar/test_read_format_rar5_arm.rar", 0, 12); },
      [] {
        return sample_file_case("RAR 5: a solid stream", "rar/test_read_format_rar5_multiple_files_solid.rar",
                                1, 24, 3);
      },
      [] { return distances_past_64_mib(); },
      [] {
        return with(
            rar5_case("RAR 5: a member of unknown size",
                      {Op::literal(noise(5000, 7)), Op::match(4000, 900), Op::repeat(0, 4097)}, 0, true),
            24);
      },
  };
  return all;
}

class RarMutants : public fixtures::ExtractionTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RarMutants, OursDecodeAsUnarDoes) {
  ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  const MutationCase c = cases()[GetParam()]();
  SCOPED_TRACE(c.name);
  const auto report = fixtures::run_mutation_case(c, work_);
  EXPECT_TRUE(report.unchanged_agrees);
  EXPECT_TRUE(report.disagreements.empty()) << ::testing::PrintToString(report.disagreements);
  EXPECT_GT(report.decoded, 0) << report.counted << " of " << report.mutants << " mutants counted";
  ASSERT_FALSE(report.agreed.empty());
  fixtures::write_file(work_ / "agreed.rar", report.agreed);
  auto done = extract_with_reviewed_links(fresh(std::uint64_t{1} << 30), work_ / "agreed.rar",
                                          ArtifactFormat::rar, "");
  EXPECT_TRUE(done.has_value()) << done.error().code;
  std::cout << c.name << ": " << report.mutants << " mutants, " << report.counted << " counted, "
            << report.decoded << " decoded by ours too\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, RarMutants, ::testing::Range<std::size_t>(0, cases().size()));

}  // namespace
}  // namespace launcher
