/*
 * Tests the readiness checks. The reference walk through cue sheets and m3u playlists runs on
 * files written to a temporary folder. Profile statuses are built on an emulator test bed for a
 * Windows x64 host or for a host without packages. Most cases compare error codes through code_of
 * and joined_codes. A few pin the exact JSON text and messages.
 */
#include "emulators/readiness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "emulators/emulator_profiles.hpp"
#include "records/host_target.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::write_file;
using testing::code_of;
using testing::joined_codes;

using FileTree = std::map<std::string, std::string>;

// A chain of playlists, each naming the next; the last names a disc image.
FileTree chain(int links) {
  // chain(n) writes n+1 playlists and a disc image, so the image is reached at depth n+1. chain(7)
  // puts it at depth 8, the deepest allowed, and chain(8) puts it at 9.
  FileTree tree;
  for (int i = 0; i < links; ++i)
    tree["list" + std::to_string(i) + ".m3u"] = "list" + std::to_string(i + 1) + ".m3u\n";
  tree["list" + std::to_string(links) + ".m3u"] = "disc.iso\n";
  tree["disc.iso"] = "";
  return tree;
}

TEST(ContentReferences, CueSheetsAndPlaylists) {
  // 1,048,575 comment characters. With its line feed the list is exactly the 1 MiB limit, and as a
  // comment it names nothing.
  const std::string mib(1024 * 1024 - 1, '#');
  struct Case {
    std::string name;
    FileTree tree;
    std::string entry;
    std::string expected;
  };
  // Each case writes its tree and expects either a code or ok. An unquoted FILE name needs a type
  // after it. In a subfolder cue a plain name resolves inside that subfolder, so an a.bin beside
  // the folder is missing. A playlist may name only disc images or lists, so a wav is refused. A
  // list named twice, by itself or in a cycle trips the seen-list rule. The extra blank line after
  // the 1 MiB text is the one byte over the limit.
  for (const Case& c : std::vector<Case>{
           {"plain file", {{"game.iso", ""}}, "game.iso", "ok"},
           {"entry not installed", {}, "game.iso", "INVALID_DISC_REFERENCE"},
           {"entry with ..", {{"game.iso", ""}}, "../game.iso", "INVALID_DISC_REFERENCE"},
           {"quoted name with a blank",
            {{"game.cue", "FILE \"Track 01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"},
             {"Track 01.bin", ""}},
            "game.cue",
            "ok"},
           {"unquoted name with its type",
            {{"game.cue", "file track.bin binary\r\n"}, {"track.bin", ""}},
            "game.cue",
            "ok"},
           {"unquoted name without a type",
            {{"game.cue", "FILE track.bin\n"}, {"track.bin", ""}},
            "game.cue",
            "INVALID_DISC_REFERENCE"},
           {"unknown type",
            {{"game.cue", "FILE track.bin OGG\n"}, {"track.bin", ""}},
            "game.cue",
            "INVALID_DISC_REFERENCE"},
           {"quote not closed",
            {{"game.cue", "FILE \"track.bin BINARY\n"}, {"track.bin", ""}},
            "game.cue",
            "INVALID_DISC_REFERENCE"},
           {"FILE without a name", {{"game.cue", "FILE\n"}}, "game.cue", "INVALID_DISC_REFERENCE"},
           {"referenced file missing",
            {{"game.cue", "FILE \"a.bin\" BINARY\n"}},
            "game.cue",
            "INVALID_DISC_REFERENCE"},
           {"cue in a subfolder",
            {{"disc/game.cue", "FILE \"a.bin\" BINARY\nFILE \"b.wav\" WAVE\n"},
             {"disc/a.bin", ""},
             {"disc/b.wav", ""}},
            "disc/game.cue",
            "ok"},
           {"cue in a subfolder naming a file beside the folder",
            {{"disc/game.cue", "FILE \"a.bin\" BINARY\n"}, {"a.bin", ""}},
            "disc/game.cue",
            "INVALID_DISC_REFERENCE"},
           {"cue with ..",
            {{"disc/game.cue", "FILE \"../a.bin\" BINARY\n"}, {"a.bin", ""}},
            "disc/game.cue",
            "INVALID_DISC_REFERENCE"},
           {"cue with an absolute path",
            {{"game.cue", "FILE \"/etc/passwd\" BINARY\n"}},
            "game.cue",
            "INVALID_DISC_REFERENCE"},
           {"byte-order marks and comments",
            {{"game.m3u", "\xEF\xBB\xBF\xEF\xBB\xBF# discs\n\ndisc1.cue\n"}, {"disc1.cue", ""}},
            "game.m3u",
            "ok"},
           {"not UTF-8",
            {{"game.m3u", "disc1.cue\n\xff\n"}, {"disc1.cue", ""}},
            "game.m3u",
            "INVALID_DISC_REFERENCE"},
           {"m3u naming a wav",
            {{"game.m3u", "track.wav\n"}, {"track.wav", ""}},
            "game.m3u",
            "INVALID_DISC_REFERENCE"},
           {"m3u naming discs in a folder",
            {{"game.m3u", "disc/1.chd\ndisc/2.CHD\n"}, {"disc/1.chd", ""}, {"disc/2.CHD", ""}},
            "game.m3u",
            "ok"},
           {"list named twice",
            {{"game.m3u", "a.cue\na.cue\n"}, {"a.cue", ""}},
            "game.m3u",
            "INVALID_DISC_REFERENCE"},
           {"self-reference", {{"game.m3u", "game.m3u\n"}}, "game.m3u", "INVALID_DISC_REFERENCE"},
           {"a cycle", {{"a.m3u", "b.m3u\n"}, {"b.m3u", "a.m3u\n"}}, "a.m3u", "INVALID_DISC_REFERENCE"},
           {"depth 8", chain(7), "list0.m3u", "ok"},
           {"depth 9", chain(8), "list0.m3u", "INVALID_DISC_REFERENCE"},
           {"list of 1 MiB", {{"game.cue", mib + "\n"}}, "game.cue", "ok"},
           {"list of 1 MiB and one byte", {{"game.cue", mib + "\n\n"}}, "game.cue", "INVALID_DISC_REFERENCE"},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::vector<std::string> files;
    // Every written path, lists included, goes into the installed set, so a case fails only by the
    // reference rules or through a file its tree lacks.
    for (const auto& [path, bytes] : c.tree) {
      stdfs::create_directories((dir / path).parent_path());
      write_file(dir / path, bytes);
      files.push_back(path);
    }
    EXPECT_EQ(code_of(validate_content_references(dir.path(), c.entry, files)), c.expected);
  }
}

// Seventeen lists of 1,048,513 bytes (1 MiB less 64, plus a feed) come to 17,824,721 bytes, over
// the 16,777,216-byte cap. Sixteen of them plus the playlist's 118 bytes come to 16,776,326, which
// is under it.
TEST(ContentReferences, AllListsTogetherStayUnder16MiB) {
  testing::TempDir dir;
  std::vector<std::string> files{"game.m3u"};
  std::string playlist;
  const std::string filler(1024 * 1024 - 64, '#');
  for (int i = 0; i < 17; ++i) {
    const std::string name = "d" + std::to_string(i) + ".cue";
    write_file(dir / name, filler + "\n");
    files.push_back(name);
    playlist += name + "\n";
  }
  write_file(dir / "game.m3u", playlist);
  EXPECT_EQ(code_of(validate_content_references(dir.path(), "game.m3u", files)), "INVALID_DISC_REFERENCE");
  // Dropping d16.cue from the installed files and cutting the playlist from its name onward leaves
  // sixteen lists.
  files.pop_back();
  playlist.erase(playlist.rfind("d16"));
  write_file(dir / "game.m3u", playlist);
  EXPECT_EQ(code_of(validate_content_references(dir.path(), "game.m3u", files)), "ok");
  // A list that is not a plain file stops with the opening error.
  stdfs::remove(dir / "d3.cue");
  // d3.cue becomes a link to d4.cue and stays among the installed files, so the walk reaches it
  // and the opening refuses it.
  stdfs::create_symlink(dir / "d4.cue", dir / "d3.cue");
  EXPECT_EQ(code_of(validate_content_references(dir.path(), "game.m3u", files)), "UNSAFE_MANAGED_PATH");
}

// An unregistered nes lacks both the emulator and the core. psp, whose profile names no core,
// lacks only the emulator. An unavailable id, or a known one in other letter case, is an error
// rather than a status.
TEST(ProfileReadiness, IssuesInTheOrderOfTheChecks) {
  testing::TempDir dir;
  testing::EmulatorBed bed(dir.path(), HostTarget::windows_x64);
  const auto nes = prepare_profile(bed.manager(), "nes").value();
  EXPECT_FALSE(nes.ready);
  EXPECT_EQ(nes.issues, (std::vector<LauncherError>{profile_emulator_missing(), profile_core_missing()}));
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "psp").value().issues), "EMULATOR_MISSING");
  EXPECT_EQ(prepare_profile(bed.manager(), "dreamcast").error().code, "PROFILE_UNAVAILABLE");
  EXPECT_EQ(prepare_profile(bed.manager(), "NES").error().code, "PROFILE_UNAVAILABLE");

  bed.register_profile("nes");
  const auto registered = prepare_profile(bed.manager(), "nes").value();
  EXPECT_TRUE(registered.ready);
  // A ready status writes an empty issue array.
  EXPECT_EQ(write_preparation_status(registered).value(), R"({"profileId":"nes","ready":true,"issues":[]})");

  bed.register_profile("fds");
  const auto fds = prepare_profile(bed.manager(), "fds").value();
  EXPECT_EQ(fds.issues,
            (std::vector<LauncherError>{
                {"SYSTEM_FILE_MISSING", "Importe o arquivo disksys.rom exigido por este console."}}));
  // The JSON keeps each issue's code and message in full.
  EXPECT_EQ(write_preparation_status(fds).value(),
            R"({"profileId":"fds","ready":false,"issues":[{"code":"SYSTEM_FILE_MISSING",)"
            R"("message":"Importe o arquivo disksys.rom exigido por este console."}]})");
  // A file of 8192 x bytes exists but is not the known one, so the issue turns from missing to
  // unknown.
  stdfs::create_directories(bed.root() / "emulators/system/fds");
  write_file(bed.root() / "emulators/system/fds/disksys.rom", std::string(8192, 'x'));
  EXPECT_EQ(prepare_profile(bed.manager(), "fds").value().issues,
            (std::vector<LauncherError>{
                {"SYSTEM_FILE_UNKNOWN", "O arquivo disksys.rom não corresponde à versão conhecida."}}));

  // A changed core is reported, and the system files are still checked.
  write_file(bed.manager().registration("fds").value()->core.value(),
             testing::fixture_executable(HostTarget::windows_x64, "changed"));
  // CORE_CHANGED comes first because the registration is checked before the system files.
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "fds").value().issues),
            "CORE_CHANGED,SYSTEM_FILE_UNKNOWN");
}

TEST(ProfileReadiness, StandaloneProfilesAddTheirSystemChecks) {
  testing::TempDir dir;
  testing::EmulatorBed bed(dir.path(), HostTarget::windows_x64);
  bed.register_profile("ps2");
  bed.register_profile("gamecube");
  // ps2 reports a missing BIOS from its standalone checks, and gamecube's checks come back empty.
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "ps2").value().issues), "BIOS_MISSING");
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "gamecube").value().issues), "");
  // A check that cannot complete is one issue.
  stdfs::create_directories(bed.data_folder("ps2") / "inis");
  write_file(bed.data_folder("ps2") / "inis/PCSX2.ini", "[Filenames]\nBIOS = a/b.bin\n");
  // The ini points its BIOS entry at a/b.bin, and the result is exactly one SYSTEM_FILE_UNKNOWN in
  // place of BIOS_MISSING.
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "ps2").value().issues), "SYSTEM_FILE_UNKNOWN");
  // A registration that no longer verifies skips them.
  write_file(bed.manager().registration("ps2").value()->binary,
             testing::fixture_executable(HostTarget::windows_x64, "changed"));
  // Only EMULATOR_CHANGED remains, and the earlier BIOS issue is no longer produced.
  EXPECT_EQ(joined_codes(prepare_profile(bed.manager(), "ps2").value().issues), "EMULATOR_CHANGED");
}

// On a host without packages the host check comes first for every profile and does not stop the
// rest, so PACKAGE_UNAVAILABLE leads each issue list.
TEST(ProfileReadiness, EveryProfileOnAHostWithoutPackages) {
  testing::TempDir dir;
  testing::EmulatorBed bed(dir.path(), HostTarget::unsupported);
  for (const EmulatorProfile& each : all_emulator_profiles()) {
    SCOPED_TRACE(each.id);
    const auto status = prepare_profile(bed.manager(), each.id).value();
    ASSERT_FALSE(status.issues.empty());
    EXPECT_EQ(status.issues.front().code, "PACKAGE_UNAVAILABLE");
    EXPECT_FALSE(status.ready);
  }
}

// With every profile registered, what is left is each console's own files.
TEST(ProfileReadiness, EveryProfileRegisteredOnWindows) {
  testing::TempDir dir;
  testing::EmulatorBed bed(dir.path(), HostTarget::windows_x64);
  std::string seen;
  // Profiles are registered one at a time in the order all_emulator_profiles gives, and each is
  // checked right after its own registration. An empty code list after the colon means ready.
  for (const EmulatorProfile& each : all_emulator_profiles()) {
    bed.register_profile(each.id);
    seen += std::string(each.id) + ":" +
            joined_codes(prepare_profile(bed.manager(), each.id).value().issues) + " ";
  }
  // Only fds, sufami, ps2, switch and ps3 have issues left. switch reports two, keys before
  // firmware, in the order its checks run.
  EXPECT_EQ(seen,
            "nes: fds:SYSTEM_FILE_MISSING snes: sufami:SYSTEM_FILE_MISSING n64: gb: gbc: gba: gameandwatch: "
            "virtualboy: psx: psp: nds: 3ds: gamecube: wii: ps2:BIOS_MISSING wiiu: "
            "switch:KEYS_MISSING,FIRMWARE_MISSING ps3:FIRMWARE_MISSING ");
}

}  // namespace
}  // namespace launcher
