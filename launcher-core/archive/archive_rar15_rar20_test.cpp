// RAR packages whose members use the RAR 1.5 and RAR 2.0 methods: the real
// samples, and streams a test encoder writes for what no sample holds
// (multimedia blocks, changing tables, solid members), each judged by unar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "archive/archive_formats.hpp"
#include "archive/archive_rar.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/rar15_rar20_encoder.hpp"
#include "testing/unar.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::LzStep;
using fixtures::Rar15Member;
using fixtures::Rar20Block;
using fixtures::Rar20Member;

const stdfs::path kMoreFixtures = stdfs::path(LAUNCHER_FIXTURES_DIR) / "rar-more";

// Equal bytes, or where they first differ (members are too long to print).
::testing::AssertionResult same_bytes(const std::string& ours, const std::string& expected) {
  if (ours == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < ours.size() && at < expected.size() && ours[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << ours.size() << " bytes against " << expected.size() << ", first different at " << at;
}

RarArchiveInfo walk(const stdfs::path& archive) {
  fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  HeaderReader reader(fd.get(), HeaderReader::make_budget());
  auto walked = walk_rar(reader);
  if (!walked) throw std::runtime_error("walk failed: " + walked.error().detail);
  return *walked;
}

class OldRarPackage : public fixtures::ExtractionTest {
 protected:
  void SetUp() override {
    fixtures::ExtractionTest::SetUp();
    ASSERT_TRUE(fixtures::tool_exists("unar")) << fixtures::missing_tool("unar");
  }

  // The package path: "ok" or the error's code.
  std::string extract(const stdfs::path& package) {
    auto done = extract_with_reviewed_links(fresh(), package, ArtifactFormat::rar, "");
    return done ? "ok" : done.error().code;
  }

  stdfs::path copy_in(const stdfs::path& fixture) {
    const stdfs::path package = work_ / fixture.filename();
    stdfs::copy_file(fixture, package, stdfs::copy_options::overwrite_existing);
    return package;
  }

  // Every file member the extraction wrote is what unar extracts of it.
  // Where unar fails a member, the member's own CRC32 (which the extraction
  // checked) is the judge. Returns how many members unar confirmed.
  std::size_t expect_members_as_unar_extracts(const stdfs::path& package) {
    std::size_t confirmed = 0;
    const auto info = walk(package);
    for (std::size_t i = 0; i < info.members.size(); ++i) {
      const auto& m = info.members[i];
      if (m.is_directory) continue;
      SCOPED_TRACE(m.name);
      const auto unar = fixtures::unar_member(package, i);
      if (!unar.ok) continue;
      EXPECT_TRUE(same_bytes(fixtures::read_file(root_ / m.name), unar.bytes));
      ++confirmed;
    }
    return confirmed;
  }
};

// The real samples, through the package path and through the decoder
// member by member.
TEST_F(OldRarPackage, RealSamplesDecodeAsUnarExtractsThem) {
  struct Case {
    std::string file;
    std::string expected;
    std::size_t confirmed;  // file members unar extracts whole, at least
  };
  for (const auto& c : std::vector<Case>{
           {"sharpcompress/Rar15.rar", "ok", 3},
           {"sharpcompress/Rar2.rar", "ok", 3},
           {"rarfile/rar2-unix-owner.rar", "ok", 1},
           // unar cannot read the RAR 1.5 member here: it reads past the
           // member's seven packed bytes. The member's CRC32 holds for ours.
           {"rarfile/rar15-comment.rar", "ok", 1},
           {"rarfile/rar202-comment-nopsw.rar", "ok", 2},
           // Encrypted members.
           {"rarfile/rar202-comment-psw.rar", "UNSUPPORTED_ARCHIVE", 0},
       }) {
    SCOPED_TRACE(c.file);
    const stdfs::path package = copy_in(kMoreFixtures / c.file);
    ASSERT_EQ(extract(package), c.expected);
    if (c.expected != "ok") continue;
    EXPECT_GE(expect_members_as_unar_extracts(package), c.confirmed);

    const auto info = walk(package);
    fs::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
    for (const auto& m : info.members) {
      if (m.is_directory) continue;
      SCOPED_TRACE(m.name);
      std::string decoded;
      auto copied = copy_rar4_member(reader, m, [&decoded](std::span<const std::byte> bytes) {
        decoded.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      });
      ASSERT_TRUE(copied.has_value());
      EXPECT_TRUE(same_bytes(decoded, fixtures::read_file(root_ / m.name)));
    }
  }
}

TEST_F(OldRarPackage, TheRarOnePointFiveMemberUnarCannotReadHoldsItsChecksum) {
  ASSERT_EQ(extract(copy_in(kMoreFixtures / "rarfile/rar15-comment.rar")), "ok");
  EXPECT_EQ(fixtures::read_file(root_ / "FILE1.TXT"), "foooo\r\n");
  EXPECT_EQ(fixtures::read_file(root_ / "FILE2.TXT"), "baaaar\r\n");
}

// Literals and matches of every kind a method codes, made up the same way
// on every run: text-like literals, near and far matches, repeats of the
// last match and of the last four offsets, and long runs of literals.
class StepMaker {
 public:
  std::vector<LzStep> rar20(std::size_t count) {
    std::vector<LzStep> steps;
    while (steps.size() < count) {
      const std::uint32_t r = next(100);
      if (produced_ < 2 || r < 45) {
        literal_run(steps, 1 + next(6));
      } else if (r < 60) {
        add(steps, fixtures::match(1 + next(std::min<std::uint64_t>(produced_, 256)), 2));
      } else if (r < 80) {
        const std::uint32_t d = distance(std::uint64_t{1} << 20);
        const std::uint32_t far = (d >= 0x2000) + (d >= 0x40000);
        add(steps, fixtures::match(d, 3 + far + (next(8) == 0 ? next(256) : next(30))));
      } else if (r < 88 && !recent_.empty()) {
        const LzStep last = steps_.back();
        add(steps, last);
      } else if (!recent_.empty()) {
        const std::uint32_t d = recent_[next(static_cast<std::uint32_t>(recent_.size()))];
        const std::uint32_t adjust = (d >= 0x101) + (d >= 0x2000) + (d >= 0x40000);
        add(steps, fixtures::match(d, 2 + adjust + next(40)));
      }
    }
    return steps;
  }

  std::vector<LzStep> rar15(std::size_t count) {
    std::vector<LzStep> steps;
    while (steps.size() < count) {
      const std::uint32_t r = next(100);
      if (produced_ < 2 || r < 36) {
        literal_run(steps, next(12) == 0 ? 17 + next(40) : 1 + next(5));
      } else if (r < 48) {
        add(steps, fixtures::match(1 + next(std::min<std::uint64_t>(produced_, 256)), 2 + next(9)));
      } else if (r < 54) {
        noise(steps, 1 + next(4));
      } else if (r < 62 && produced_ > 0x2000) {
        // Short and near: enough of them let offsets up to 0x7F00 keep
        // their shortest length.
        add(steps, fixtures::match(257 + next(0x2000 - 256), 3));
      } else if (r < 72) {
        const std::uint32_t d = 1 + next(std::min<std::uint64_t>(produced_, 0x7FFF));
        add(steps, fixtures::match(d, (d <= 256 ? 11 : 4) + (next(6) == 0 ? next(240) : next(30))));
      } else if (r < 78 && produced_ > 0x8000) {
        add(steps, fixtures::match(0x8000 + next(std::min<std::uint64_t>(produced_ - 0x8000, 0x7FFF) + 1),
                                   5 + next(256)));
      } else if (r < 86 && !recent_.empty()) {
        const LzStep last = steps_.back();
        add(steps, last);
      } else if (!recent_.empty()) {
        const std::uint32_t d = recent_[next(static_cast<std::uint32_t>(recent_.size()))];
        if (d > 0x7FFF) continue;
        add(steps, fixtures::match(d, (d <= 256 ? 11 : 4) + next(20)));
      }
    }
    return steps;
  }

  // Bytes of no pattern between near matches of the shortest length:
  // literals far down their list, and enough such matches that offsets up
  // to 0x7F00 keep the shortest length too.
  std::vector<LzStep> noisy(std::size_t count) {
    std::vector<LzStep> steps;
    while (steps.size() < count) {
      noise(steps, 1 + next(3));
      if (produced_ > 0x2100) {
        add(steps, fixtures::match(257 + next(0x2000 - 256), 3));
      } else {
        add(steps, fixtures::match(1 + next(std::min<std::uint64_t>(produced_, 256)), 5 + next(6)));
      }
    }
    return steps;
  }

  // Literals only, as many as `count`.
  std::vector<LzStep> text(std::size_t count) {
    std::vector<LzStep> steps;
    while (steps.size() < count) literal_run(steps, 1);
    return steps;
  }

 private:
  std::uint32_t next(std::uint64_t bound) {
    seed_ = seed_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>((seed_ >> 33) % bound);
  }
  // Mostly near, sometimes far, within what the stream holds.
  std::uint32_t distance(std::uint64_t limit) {
    const std::uint64_t reach = std::min(produced_, limit);
    const std::uint32_t kind = next(10);
    const std::uint64_t bound = kind < 6   ? std::min<std::uint64_t>(reach, 300)
                                : kind < 9 ? std::min<std::uint64_t>(reach, 0x3000)
                                           : reach;
    return 1 + next(bound);
  }
  void literal_run(std::vector<LzStep>& steps, std::size_t count) {
    static constexpr std::string_view kText = "o jogo salvo na memoria do console, fase 1: ";
    for (std::size_t i = 0; i < count; ++i) {
      const auto byte = next(16) == 0 ? static_cast<std::uint8_t>(next(256))
                                      : static_cast<std::uint8_t>(kText[next(kText.size())]);
      add(steps, fixtures::literal(byte));
    }
  }
  void noise(std::vector<LzStep>& steps, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      add(steps, fixtures::literal(static_cast<std::uint8_t>(next(256))));
  }
  void add(std::vector<LzStep>& steps, const LzStep& step) {
    steps.push_back(step);
    if (step.distance == 0) {
      ++produced_;
      return;
    }
    produced_ += step.length;
    steps_.push_back(step);
    recent_.push_back(step.distance);
    if (recent_.size() > 4) recent_.erase(recent_.begin());
  }

  std::uint64_t seed_ = 54;
  std::uint64_t produced_ = 0;  // bytes of the stream so far
  std::vector<LzStep> steps_;   // matches so far
  std::vector<std::uint32_t> recent_;
};

// `count` bytes of `channels` interleaved waves, as sampled sound is.
std::string samples(unsigned channels, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned c = static_cast<unsigned>(i % channels);
    const double t = static_cast<double>(i / channels);
    const double wave = 90 * std::sin(t * 0.031 * (c + 1)) + 20 * std::sin(t * 0.29 + c);
    out.push_back(static_cast<char>(static_cast<int>(128 + wave + static_cast<double>((i * 7919) % 5))));
  }
  return out;
}

Rar20Block lz(std::vector<LzStep> steps, bool changes_only = false, bool sparse = false) {
  Rar20Block b;
  b.steps = std::move(steps);
  b.changes_only = changes_only;
  b.sparse = sparse;
  return b;
}

Rar20Block audio(unsigned channels, std::size_t count, bool changes_only = false) {
  Rar20Block b;
  b.channels = channels;
  b.samples = samples(channels, count);
  b.changes_only = changes_only;
  return b;
}

Rar20Block kept(Rar20Block b) {
  b.same_tables = true;
  return b;
}

struct EncodedCase {
  std::string name;
  std::uint8_t version;
  bool solid;
  std::vector<fixtures::EncodedMember> members;
  bool folder_first = false;
};

std::vector<EncodedCase> encoded_cases() {
  StepMaker a, b, c, d, e, f, g, h, i;
  std::vector<LzStep> far = d.text(0x41000);
  const auto far_steps = d.rar20(4000);
  far.insert(far.end(), far_steps.begin(), far_steps.end());
  return {
      {"RAR 2.0, one LZ block", 20, false, fixtures::encode_rar20({{{lz(a.rar20(4000))}}})},
      {"RAR 2.0, LZ blocks with new, changed and sparse tables", 26, false,
       fixtures::encode_rar20({{{lz(b.rar20(2000)), lz(b.rar20(2000), true), lz(b.rar20(1500), false, true),
                                 lz(b.rar20(1500), true, true), lz(b.rar20(800))}}})},
      {"RAR 2.0, multimedia blocks of one to four channels between LZ blocks", 20, false,
       fixtures::encode_rar20(
           {{{lz(c.rar20(500)), audio(1, 3000), audio(2, 4001), audio(3, 4000, true), audio(4, 4002),
              lz(c.rar20(500)), audio(2, 3001), audio(2, 3000, true), audio(3, 2000)}}})},
      {"RAR 2.0, matches up to 1 MiB back", 20, false, fixtures::encode_rar20({{{lz(std::move(far))}}})},
      {"RAR 2.0, solid members", 20, true,
       fixtures::encode_rar20({{{lz(e.rar20(2000))}},
                               {{kept(lz(e.rar20(2000)))}},
                               {{audio(3, 3001)}},
                               {{kept(audio(3, 2000)), lz(e.rar20(300))}},
                               {{lz(e.rar20(1000), true)}}})},
      {"RAR 1.5, one member", 15, false, fixtures::encode_rar15({{f.rar15(30000)}})},
      {"RAR 1.5, noisy literals and near matches", 15, false, fixtures::encode_rar15({{i.noisy(20000)}})},
      {"RAR 1.5, solid members", 15, true,
       fixtures::encode_rar15({{g.rar15(3000)}, {g.rar15(5000)}, {g.rar15(2000)}})},
      {"RAR 1.5, solid members after a folder", 15, true,
       fixtures::encode_rar15({{h.rar15(1000)}, {h.rar15(1000)}}), true},
  };
}

// The test encoder's streams, which unar must extract as the plan's bytes
// (so the stream is valid), extract through the package path as unar
// extracts them.
TEST_F(OldRarPackage, EncodedStreamsDecodeAsUnarExtractsThem) {
  for (const auto& c : encoded_cases()) {
    SCOPED_TRACE(c.name);
    fixtures::RarArchive archive;
    if (c.version == 15 && c.solid) archive.archive_flags |= 0x08;
    if (c.folder_first) {
      // A folder as RAR 1.5 on MS-DOS writes one: by its attribute only.
      fixtures::RarMember folder;
      folder.name = "pasta";
      folder.host_os = 0;
      folder.attributes = 0x10;
      folder.unpack_version = 15;
      folder.method = 0x33;
      archive.members.push_back(folder);
    }
    for (std::size_t i = 0; i < c.members.size(); ++i)
      archive.members.push_back(fixtures::rar4_compressed("m" + std::to_string(i) + ".bin", c.members[i],
                                                          c.version, c.solid && i > 0));
    const stdfs::path package = work_ / "encoded.rar";
    fixtures::write_file(package, fixtures::write_rar4(archive));
    for (std::size_t i = c.folder_first ? 1 : 0; i < archive.members.size(); ++i) {
      SCOPED_TRACE(archive.members[i].name);
      const auto unar = fixtures::unar_member(package, i);
      EXPECT_TRUE(unar.ok);
      EXPECT_TRUE(same_bytes(unar.bytes, c.members[i - (c.folder_first ? 1 : 0)].data));
    }
    ASSERT_EQ(extract(package), "ok");
    EXPECT_EQ(expect_members_as_unar_extracts(package), c.members.size());
    if (c.folder_first) {
      EXPECT_TRUE(stdfs::is_directory(root_ / "pasta"));
    }
  }
}

}  // namespace
}  // namespace launcher
