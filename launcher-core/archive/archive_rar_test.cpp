/*
 * Tests the RAR branch of package extraction against two sources: real sample archives copied from
 * the fixtures directory, and archives built in memory by the RAR 4 and RAR 5 writers from
 * RarArchive and RarMember descriptions. The RarPackage fixture writes or copies each package to
 * work_/package.rar and runs it through extract_with_reviewed_links. It turns the outcome into
 * "ok" or the error's code, so each case compares one string and then looks at the extractor's
 * recorded files or the paths written under root_. The decoder test skips the fixture: it walks
 * headers with walk_rar and compares each member's decoded bytes with what unar extracts.
 */
#include "archive/archive_rar.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "archive/archive_formats.hpp"
#include "testing/archive_builders.hpp"
#include "testing/extraction_fixture.hpp"
#include "testing/unar.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::RarArchive;
using fixtures::RarMember;

const stdfs::path kRarFixtures = stdfs::path(LAUNCHER_FIXTURES_DIR) / "rar";

// Sends a pause once the extractor has asked for free space `after` times,
// that is in the middle of the data pass.
class PausingDiskSpace final : public DiskSpace {
 public:
  // `after` counts calls of available() starting at one. With 3, the third query sends the pause,
  // and later queries send nothing because calls_ only grows past it.
  PausingDiskSpace(ControlSender& sender, int after) : sender_(sender), after_(after) {}
  // Always reports 1 TiB free, so free space never causes a refusal and only the pause can stop
  // the extraction.
  IoResult<std::uint64_t> available(const stdfs::path&) const override {
    if (++calls_ == after_) sender_.send(DownloadControl::pause);
    return std::uint64_t{1} << 40;
  }

 private:
  ControlSender& sender_;
  int after_;
  // Mutable because available() is const yet must count every query.
  mutable int calls_ = 0;
};

class RarPackage : public fixtures::ExtractionTest {
 protected:
  // max_bytes defaults to 1 GiB (1 << 30). Tests that want the size cap to bite pass a small
  // value, such as 1000 in the refusal test.
  std::string extract(const std::string& bytes, std::uint64_t max_bytes = 1 << 30,
                      std::unique_ptr<DiskSpace> disk = nullptr) {
    fixtures::write_file(work_ / "package.rar", bytes);
    return extract_file(work_ / "package.rar", max_bytes, std::move(disk));
  }

  std::string extract_fixture(const std::string& name) {
    // Removes the previous case's copy first, because copy_file with default options fails when
    // the target exists, and the loop in RealArchives reuses this one path.
    stdfs::remove(work_ / "package.rar");
    stdfs::copy_file(kRarFixtures / name, work_ / "package.rar");
    // copy_file carries over the fixture's permissions; this gives the copy owner read and write
    // whatever they were.
    stdfs::permissions(work_ / "package.rar", stdfs::perms::owner_read | stdfs::perms::owner_write);
    return extract_file(work_ / "package.rar");
  }

  std::string extract_file(const stdfs::path& package, std::uint64_t max_bytes = 1 << 30,
                           std::unique_ptr<DiskSpace> disk = nullptr) {
    auto done =
        extract_with_reviewed_links(fresh(max_bytes, std::move(disk)), package, ArtifactFormat::rar, "");
    // Collapses the outcome to "ok" or the failure's code string, which is what every EXPECT_EQ
    // below compares.
    return done ? "ok" : done.error().code;
  }

  // Lists the files recorded by the fixture's extractor. Refusal cases expect it empty, showing
  // that nothing was recorded before the failure.
  const std::vector<InstalledFile>& files() const { return extractor_->files(); }
};

// Builds a plain member with only name and data set; tests then change single fields on their
// copy.
RarMember member(std::string name, std::string data) {
  RarMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

RarArchive archive_of(std::vector<RarMember> members) {
  RarArchive a;
  a.members = std::move(members);
  return a;
}

TEST_F(RarPackage, RealArchives) {
  struct Case {
    std::string file;
    std::string expected;
    std::size_t files;
  };
  // Each case gives a sample, the expected code and how many files the extractor records. Refused
  // archives expect zero, so no member may be recorded before the refusal is found.
  for (const auto& c : std::vector<Case>{
           // RAR 5: stored, compressed, solid, BLAKE2sp-checked, Windows-made.
           {"test_read_format_rar5_stored.rar", "ok", 1},
           {"test_read_format_rar5_compressed.rar", "ok", 1},
           {"test_read_format_rar5_solid.rar", "ok", 7},
           {"test_read_format_rar5_multiple_files_solid.rar", "ok", 4},
           {"test_read_format_rar5_blake2.rar", "ok", 1},
           {"test_read_format_rar5_win32.rar", "ok", 7},
           {"test_read_format_rar5_arm.rar", "ok", 1},
           {"test_read_format_rar5_unsupported_exfld.rar", "ok", 1},
           // RAR 4 (the 2.9 method, with filters), no end header.
           {"test_read_format_rar_binary_data.rar", "ok", 2},
           {"test_read_format_rar_filter.rar", "ok", 1},
           {"test_read_format_rar_windows.rar", "ok", 3},
           {"test_read_format_rar_noeof.rar", "ok", 1},
           {"test_read_format_rar_subblock.rar", "ok", 1},
           // RAR 4: 20 MB in several LZ blocks; 241 MB switching between PPM
           // and LZ blocks; a low-distance repeat across new tables.
           {"test_read_format_rar_multi_lzss_blocks.rar", "ok", 1},
           {"test_read_format_rar_ppmd_lzss_conversion.rar", "ok", 1},
           {"test_read_format_rar3_lowdist_reset.rar", "ok", 1},
           // Links of every kind.
           {"test_read_format_rar.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_compress_best.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_compress_normal.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_symlink.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_hardlink.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_unicode.rar", "INVALID_ARCHIVE", 0},
           // Encryption of members or of the headers.
           {"test_read_format_rar4_encrypted.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar4_encrypted_filenames.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar_encryption_header.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_encrypted.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_encrypted_filenames.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_only_crypt_exfld.rar", "UNSUPPORTED_ARCHIVE", 0},
           // Volumes, first, middle and last.
           {"test_rar_multivolume_single_file.part1.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_rar_multivolume_single_file.part3.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_multiarchive.part01.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_multiarchive.part08.rar", "UNSUPPORTED_ARCHIVE", 0},
           {"test_read_format_rar5_multiarchive_solid.part01.rar", "UNSUPPORTED_ARCHIVE", 0},
           // Made to crash or hang readers.
           {"test_read_format_rar5_bad_tables.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_truncated_huff.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_dirdata.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_loop_bug.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar5_window_buf_and_size_desync.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_invalid1.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_endarc_huge.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_newsub_huge.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_symlink_huge.rar", "INVALID_ARCHIVE", 0},
           {"test_read_format_rar_ppmd_use_after_free.rar", "INVALID_ARCHIVE", 0},
       }) {
    // Names the sample in any failure message, since all cases share one test body.
    SCOPED_TRACE(c.file);
    EXPECT_EQ(extract_fixture(c.file), c.expected);
    EXPECT_EQ(files().size(), c.files);
  }
}

TEST_F(RarPackage, CompressedDataMatchesItsChecksums) {
  ASSERT_EQ(extract_fixture("test_read_format_rar5_multiple_files_solid.rar"), "ok");
  // The solid sample's four members come out in this order and each decodes to 4096 bytes.
  EXPECT_EQ(written_paths(), (std::vector<std::string>{"test1.bin", "test2.bin", "test3.bin", "test4.bin"}));
  for (const auto& f : files()) EXPECT_EQ(f.size_bytes, 4096u);
  ASSERT_EQ(extract_fixture("test_read_format_rar5_blake2.rar"), "ok");
  // Checked on disk under root_ rather than through files(): the BLAKE2-checked member is written
  // with its 814 bytes.
  EXPECT_EQ(stdfs::file_size(root_ / "cebula.txt"), 814u);
}

// Every file member of libarchive's RAR 2.9 samples, links aside (unar makes
// links of them), decodes to exactly the bytes unar extracts, whether or not
// the package as a whole passes the extractor's refusals.
TEST(RarFourDecoder, EveryMemberDecodesAsUnarExtractsIt) {
  // unar is the reference decoder; the test fails instead of skipping when it is absent.
  ASSERT_TRUE(fixtures::tool_exists("unar")) << "scripts/setup installs unar";
  for (const char* name :
       {"test_read_format_rar.rar", "test_read_format_rar_binary_data.rar",
        "test_read_format_rar_compress_best.rar", "test_read_format_rar_compress_normal.rar",
        "test_read_format_rar_filter.rar", "test_read_format_rar_windows.rar",
        "test_read_format_rar_noeof.rar", "test_read_format_rar_subblock.rar",
        "test_read_format_rar_unicode.rar", "test_read_format_rar_multi_lzss_blocks.rar",
        "test_read_format_rar_ppmd_lzss_conversion.rar", "test_read_format_rar3_lowdist_reset.rar"}) {
    SCOPED_TRACE(name);
    const stdfs::path archive = kRarFixtures / name;
    fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The budget is the largest uint64_t, so header size never cuts the walk of these samples
    // short.
    HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
    auto walked = walk_rar(reader);
    ASSERT_TRUE(walked.has_value());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < walked->members.size(); ++i) {
      const auto& m = walked->members[i];
      // Skips directories, and Unix-made members whose mode type bits (mask 0xF000) equal 0xA000,
      // the symbolic link type. Every other member is compared, whatever the whole package's
      // outcome would be.
      if (m.is_directory || (m.unix_host && (m.attributes & 0xF000) == 0xA000)) continue;
      SCOPED_TRACE(m.name);
      // Addresses the member by its index in the walk, so unar's member i must be the same member.
      fixtures::UnarMember unar(archive, i);
      bool same = true;
      // Streams decoded chunks into unar's comparison. After the first mismatch, `same` stays
      // false and next_is is no longer called, and returning false asks the copy to stop.
      auto copied = copy_rar4_member(reader, m, [&](std::span<const std::byte> bytes) {
        same = same && unar.next_is(bytes);
        return same;
      });
      EXPECT_TRUE(copied.has_value());
      EXPECT_TRUE(same);
      EXPECT_TRUE(unar.ended_well());
      ++compared;
    }
    // Keeps a sample whose members were all skipped from passing without a single comparison.
    EXPECT_GT(compared, 0u);
  }
}

TEST_F(RarPackage, RarFourUnicodeNamesDecode) {
  // Copied under its own name, apart from package.rar, and read with the default header budget.
  stdfs::copy_file(kRarFixtures / "test_read_format_rar_unicode.rar", work_ / "unicode.rar");
  fs::UniqueFd fd(::open((work_ / "unicode.rar").c_str(), O_RDONLY | O_CLOEXEC));
  HeaderReader reader(fd.get(), HeaderReader::make_budget());
  auto walked = walk_rar(reader);
  ASSERT_TRUE(walked.has_value());
  ASSERT_GE(walked->members.size(), 2u);
  // Names come out as UTF-8 with '/' separators, including a folder two levels deep.
  EXPECT_EQ(walked->members[0].name, "表だよ/新しいフォルダ/新規テキスト ドキュメント.txt");
  EXPECT_EQ(walked->members[1].name, "表だよ/漢字長いファイル名long-filename-in-漢字.txt");
}

TEST_F(RarPackage, StoredMembersOfBothVersions) {
  using Write = std::function<std::string(const RarArchive&)>;
  // Runs one archive description through both writers, so the two formats must give identical
  // results.
  for (const auto& [label, write] : std::vector<std::pair<std::string, Write>>{
           {"RAR 4", fixtures::write_rar4}, {"RAR 5", fixtures::write_rar5}}) {
    SCOPED_TRACE(label);
    RarMember folder = member("Jogo", "");
    folder.directory = true;
    RarMember unicode = member("Jogo/ação/日本.bin", "dados");
    unicode.unicode_name = true;
    // A directory, a three-byte file, a Unicode-named file and the empty member vazio.
    ASSERT_EQ(extract(write(archive_of({folder, member("Jogo/a.bin", "abc"), unicode, member("vazio", "")}))),
              "ok");
    // The directory Jogo is not among the written paths but must exist on disk, while the empty
    // member still counts as written.
    EXPECT_EQ(written_paths(), (std::vector<std::string>{"Jogo/a.bin", "Jogo/ação/日本.bin", "vazio"}));
    EXPECT_EQ(files()[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(fixtures::read_file(root_ / "Jogo/ação/日本.bin"), "dados");
    EXPECT_TRUE(stdfs::is_directory(root_ / "Jogo"));
  }
}

// One changed field of an otherwise good archive, in both versions where the
// field exists in both.
struct FieldChange {
  std::string name;
  std::function<void(RarArchive&)> change;
  std::string rar4;  // expected outcome; empty: not applicable
  std::string rar5;
};

TEST_F(RarPackage, EveryRefusalBeforeAnythingIsWritten) {
  // Wraps a member change so it applies to members[1], b.bin, leaving a.bin ahead of it untouched.
  const auto second = [](auto change) { return [change](RarArchive& a) { change(a.members[1]); }; };
  // Each entry changes one field; several lambdas set two fields in one statement with the comma
  // operator. Dictionary bits 9 and 10 pass while 11 is refused as a limit, and an unpacked size
  // of 2000 exceeds the cap of 1000 passed below.
  const std::vector<FieldChange> mutations = {
      {"volume set", [](RarArchive& a) { a.archive_flags |= 0x1; }, "UNSUPPORTED_ARCHIVE",
       "UNSUPPORTED_ARCHIVE"},
      {"first volume", [](RarArchive& a) { a.archive_flags |= 0x100; }, "UNSUPPORTED_ARCHIVE", ""},
      {"volume number 1", [](RarArchive& a) { a.volume_number = 1; }, "", "UNSUPPORTED_ARCHIVE"},
      {"more volumes follow", [](RarArchive& a) { a.end_flags |= 0x1; }, "UNSUPPORTED_ARCHIVE",
       "UNSUPPORTED_ARCHIVE"},
      {"encrypted headers", [](RarArchive& a) { a.encrypted_headers = true; }, "", "UNSUPPORTED_ARCHIVE"},
      {"encrypted headers (RAR 4)", [](RarArchive& a) { a.archive_flags |= 0x80; }, "UNSUPPORTED_ARCHIVE",
       ""},
      {"split after", second([](RarMember& m) { m.split_after = true; }), "UNSUPPORTED_ARCHIVE",
       "UNSUPPORTED_ARCHIVE"},
      {"split before", second([](RarMember& m) { m.split_before = true; }), "UNSUPPORTED_ARCHIVE",
       "UNSUPPORTED_ARCHIVE"},
      {"encrypted member", second([](RarMember& m) { m.encrypted = true; }), "UNSUPPORTED_ARCHIVE",
       "UNSUPPORTED_ARCHIVE"},
      {"RAR 1.3 method", second([](RarMember& m) { m.unpack_version = 13, m.method = 0x31; }),
       "UNSUPPORTED_ARCHIVE", ""},
      {"unknown unpack version", second([](RarMember& m) { m.unpack_version = 40, m.method = 0x33; }),
       "UNSUPPORTED_ARCHIVE", ""},
      // A stored member leaves the solid stream as it is, so its flag changes nothing.
      {"RAR 4 stored solid member", second([](RarMember& m) { m.solid = true; }), "ok", ""},
      {"64 MiB dictionary", second([](RarMember& m) { m.dictionary_bits = 9; }), "", "ok"},
      {"128 MiB dictionary", second([](RarMember& m) { m.dictionary_bits = 10; }), "", "ok"},
      {"256 MiB dictionary", second([](RarMember& m) { m.dictionary_bits = 11; }), "",
       "ARCHIVE_LIMIT_EXCEEDED"},
      {"unknown size", second([](RarMember& m) { m.unknown_size = true; }), "", "ok"},
      {"unknown RAR 5 algorithm", second([](RarMember& m) { m.rar5_version = 1, m.rar5_method = 3; }), "",
       "UNSUPPORTED_ARCHIVE"},
      {"unpacked size over the cap", second([](RarMember& m) { m.unpacked_size = 2000; }),
       "ARCHIVE_LIMIT_EXCEEDED", "ARCHIVE_LIMIT_EXCEEDED"},
      {"Unix link", second([](RarMember& m) { m.attributes = 0120777; }), "INVALID_ARCHIVE",
       "INVALID_ARCHIVE"},
      {"Unix device", second([](RarMember& m) { m.attributes = 0020644; }), "INVALID_ARCHIVE",
       "INVALID_ARCHIVE"},
      {"Windows reparse point", second([](RarMember& m) { m.host_os = 2, m.attributes = 0x420; }),
       "INVALID_ARCHIVE", ""},
      {"Windows reparse point (RAR 5)", second([](RarMember& m) { m.host_os = 0, m.attributes = 0x420; }), "",
       "INVALID_ARCHIVE"},
      {"Windows attributes", second([](RarMember& m) { m.host_os = 2, m.attributes = 0x20; }), "ok", ""},
      {"Unix link record", second([](RarMember& m) { m.redirection = 1, m.redirection_target = "a"; }), "",
       "INVALID_ARCHIVE"},
      {"Windows link record", second([](RarMember& m) { m.redirection = 2, m.redirection_target = "a"; }), "",
       "INVALID_ARCHIVE"},
      {"junction record", second([](RarMember& m) { m.redirection = 3, m.redirection_target = "a"; }), "",
       "INVALID_ARCHIVE"},
      {"hard link record", second([](RarMember& m) { m.redirection = 4, m.redirection_target = "a"; }), "",
       "INVALID_ARCHIVE"},
      {"file copy record", second([](RarMember& m) { m.redirection = 5, m.redirection_target = "a"; }), "",
       "INVALID_ARCHIVE"},
      {"case collision", second([](RarMember& m) { m.name = "A.BIN"; }), "INVALID_ARCHIVE",
       "INVALID_ARCHIVE"},
      {"parent folder", second([](RarMember& m) { m.name = "../b.bin"; }), "INVALID_INSTALLATION_PATH",
       "INVALID_INSTALLATION_PATH"},
      {"absolute path", second([](RarMember& m) { m.name = "/etc/b.bin"; }), "INVALID_INSTALLATION_PATH",
       "INVALID_INSTALLATION_PATH"},
  };
  for (const auto& mutation : mutations) {
    for (int version : {4, 5}) {
      const std::string& expected = version == 4 ? mutation.rar4 : mutation.rar5;
      // Skips the version where the field has no counterpart.
      if (expected.empty()) continue;
      SCOPED_TRACE(mutation.name + " in RAR " + std::to_string(version));
      // Three members put the changed one in the middle, so a refusal must be found before a.bin,
      // which precedes it, is written.
      RarArchive a =
          archive_of({member("a.bin", "first"), member("b.bin", "second"), member("c.bin", "third")});
      mutation.change(a);
      // A cap of 1000 bytes is far above the members' few bytes but below the 2000 stated by the
      // oversize case.
      EXPECT_EQ(extract(version == 4 ? fixtures::write_rar4(a) : fixtures::write_rar5(a), 1000), expected);
      if (expected != "ok") {
        // a.bin's absence shows that each check ran before the data pass wrote anything.
        EXPECT_FALSE(stdfs::exists(root_ / "a.bin"));
      }
    }
  }
}

TEST_F(RarPackage, DataFailuresOfTheCopy) {
  struct Case {
    std::string name;
    std::function<void(RarMember&)> change;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"CRC mismatch", [](RarMember& m) { m.crc = 0x12345678; }, "INVALID_ARCHIVE"},
           {"stated size below the data", [](RarMember& m) { m.unpacked_size = 3; },
            "ARCHIVE_LIMIT_EXCEEDED"},
           {"stated size above the data", [](RarMember& m) { m.unpacked_size = 9; }, "INVALID_ARCHIVE"},
       }) {
    for (int version : {4, 5}) {
      SCOPED_TRACE(c.name + " in RAR " + std::to_string(version));
      // Five bytes of data: a stated size of 3 leaves surplus data, reported as a limit breach,
      // while 9 leaves the data short, which is invalid.
      RarMember m = member("a.bin", "hello");
      c.change(m);
      const auto a = archive_of({m});
      EXPECT_EQ(extract(version == 4 ? fixtures::write_rar4(a) : fixtures::write_rar5(a)), c.expected);
      // No partly copied member may stay recorded after a data failure.
      EXPECT_TRUE(files().empty());
    }
  }
  RarMember wrong_blake2 = member("a.bin", "hello");
  // With the CRC left out, only the BLAKE2 field checks the data, and it is given a digest
  // expected not to match "hello".
  wrong_blake2.write_crc = false;
  wrong_blake2.blake2 = std::array<std::uint8_t, 32>{};
  EXPECT_EQ(extract(fixtures::write_rar5(archive_of({wrong_blake2}))), "INVALID_ARCHIVE");
}

TEST_F(RarPackage, RarFourDecoderFailuresByKind) {
  struct Case {
    std::string name;
    std::string packed;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           // A PPM block asking for a new model of 256 MiB: refused before
           // the model is allocated.
           {"PPM model over the memory limit", std::string("\xA5\xFF\0\0\0\0", 6), "ARCHIVE_LIMIT_EXCEEDED"},
           {"PPM block without a model", std::string("\x85\0\0\0\0", 5), "INVALID_ARCHIVE"},
           {"LZ tables cut short", std::string("\x15\x55", 2), "INVALID_ARCHIVE"},
       }) {
    SCOPED_TRACE(c.name);
    RarMember m = member("a.bin", c.packed);
    // Method 0x33 makes the member compressed, so the packed bytes go through the RAR 4 decoder
    // instead of being copied.
    m.method = 0x33;
    // A stated size of 100 gives the decoder output to produce, so each packed string fails inside
    // decoding rather than on size.
    m.unpacked_size = 100;
    EXPECT_EQ(extract(fixtures::write_rar4(archive_of({m}))), c.expected);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(RarPackage, BrokenStructureIsInvalid) {
  const std::string good =
      fixtures::write_rar5(archive_of({member("a.bin", "hello"), member("b.bin", "world")}));
  const std::string good4 =
      fixtures::write_rar4(archive_of({member("a.bin", "hello"), member("b.bin", "world")}));
  std::string flipped = good;
  flipped[20] ^= 0x40;  // inside the archive header, under its CRC
  std::string flipped4 = good4;
  flipped4[40] ^= 0x01;  // inside the first file header
  // Every kind of damage, truncation or foreign data reports INVALID_ARCHIVE, an empty file
  // included.
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"header CRC (RAR 5)", flipped},
           {"header CRC (RAR 4)", flipped4},
           {"cut in the data", good.substr(0, good.size() - 12)},
           {"cut in a header (RAR 4)", good4.substr(0, 30)},
           {"not RAR", std::string("PK\x03\x04 not a rar archive at all")},
           {"empty", std::string()},
       }) {
    SCOPED_TRACE(label);
    EXPECT_EQ(extract(bytes), "INVALID_ARCHIVE");
  }
}

TEST_F(RarPackage, HeaderBudgetCoversHeadersOnly) {
  // Big data behind small headers passes: the walk seeks over it.
  const std::string big(20 * 1024 * 1024, 'd');
  EXPECT_EQ(extract(fixtures::write_rar5(archive_of({member("big.bin", big)}))), "ok");
  // The recorded size is the full 20 MiB, so the data pass read every byte the header walk
  // skipped.
  EXPECT_EQ(files().at(0).size_bytes, big.size());
  // Nine service headers of almost 2 MiB each spend more than 16 MiB.
  RarArchive heavy = archive_of({member("a.bin", "x")});
  // 9 × 2,000,000 = 18,000,000 bytes of names, above 16 MiB (16,777,216). No one header is large,
  // so only the total spends the budget.
  for (int i = 0; i < 9; ++i) {
    RarMember comment = member(std::string(2'000'000, 'c'), "");
    comment.service = true;
    heavy.members.push_back(comment);
  }
  EXPECT_EQ(extract(fixtures::write_rar5(heavy)), "INVALID_ARCHIVE");
  RarArchive huge_header = archive_of({member(std::string(3'000'000, 'n'), "x")});
  // One header of about 3 MB, below the 16 MiB total, is refused with ARCHIVE_LIMIT_EXCEEDED, a
  // different code from the spent total's INVALID_ARCHIVE.
  EXPECT_EQ(extract(fixtures::write_rar5(huge_header)), "ARCHIVE_LIMIT_EXCEEDED");
}

TEST_F(RarPackage, PauseDuringTheDataPass) {
  const std::string data(1024 * 1024, 'p');
  // The third free-space query sends the pause, and the extraction then ends with DOWNLOAD_PAUSED
  // rather than ok.
  EXPECT_EQ(extract(fixtures::write_rar4(archive_of({member("a.bin", data)})), 1 << 30,
                    std::make_unique<PausingDiskSpace>(control_.sender, 3)),
            "DOWNLOAD_PAUSED");
}

}  // namespace
}  // namespace launcher
