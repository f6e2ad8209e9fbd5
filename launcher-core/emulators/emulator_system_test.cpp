/*
 * Exercises importing BIOS, firmware and key files, in both the basic known-file regime and the
 * standalone regime, along with the bounded readers and the format checks for DS, DSi NAND and PS3
 * files. Each test builds real files in a temporary directory, often through an EmulatorBed that
 * supplies a manager and registered profiles, and then compares the result's code or stored name
 * with the expected one. Repeat imports are checked with tree snapshots and inode numbers, which
 * show that nothing already stored is rewritten. Hard-link and symlink cases check where a source
 * may sit relative to the data root.
 */
#include "emulators/emulator_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulators/emulator_data.hpp"
#include "emulators/emulator_register.hpp"
#include "emulators/readiness.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/executable_images.hpp"
#include "testing/system_images.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::ps2_bios;
using fixtures::read_file;
using fixtures::write_file;

// Byte i is (i * 31 + seed) & 0xFF, so seed 1 starts 1, 32, 63 and seed 2 starts 2, 33, 64. Two
// seeds give files of equal size but different digests, which is how the tests build a wrong file
// of a known size.
std::string patterned(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return bytes;
}

// Folds success and failure into one comparable string, "ok:" plus the stored name or the bare
// error code, so each expectation fits in a single EXPECT_EQ.
std::string code_or_text(const Result<std::string>& result) {
  return result ? "ok:" + *result : result.error().code;
}

class SystemImports : public ::testing::Test {
 protected:
  // Every picked source lives under picked/ in the test's temporary directory, outside any data
  // root used by the tests.
  stdfs::path source(const std::string& name, const std::string& bytes) {
    const stdfs::path path = dir_ / "picked" / name;
    stdfs::create_directories(path.parent_path());
    // Removing first gives each call a fresh file even when a name such as x.bin is reused, so no
    // earlier content or hard link carries over.
    stdfs::remove(path);
    write_file(path, bytes);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(SystemImports, KnownFileIsStoredOnceAndNeverReplaced) {
  const std::string disk = patterned(8192, 1);
  const std::string digest = md5_hex(disk);
  // The first entry has a different size from the test file, so only the 8192-byte disksys.rom
  // entry can match.
  const SystemFile known[] = {{"other.rom", 16, "00000000000000000000000000000000"},
                              {"disksys.rom", 8192, digest}};
  const stdfs::path root = dir_ / "data";
  stdfs::create_directories(root);
  const stdfs::path stored = root / "emulators/system/fds/disksys.rom";

  EXPECT_EQ(code_or_text(import_known_system_file(root, "fds", known, source("disk.bin", disk))),
            "ok:disksys.rom");
  EXPECT_EQ(read_file(stored), disk);
  struct stat first {};
  ASSERT_EQ(::stat(stored.c_str(), &first), 0);
  // The second import must leave the whole tree identical and keep the same inode, which shows an
  // identical file is recognised and never rewritten.
  const auto before = testing::snapshot_tree(root);
  EXPECT_EQ(code_or_text(import_known_system_file(root, "fds", known, source("again.bin", disk))),
            "ok:disksys.rom");
  struct stat second {};
  ASSERT_EQ(::stat(stored.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_TRUE(testing::snapshot_tree(root) == before);

  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
  };
  // Each wrong source is refused as SYSTEM_FILE_UNKNOWN whether its content differs at the right
  // size, its size is one byte short, or it is empty.
  for (const Case& c : std::vector<Case>{
           {"another MD5", patterned(8192, 2), "SYSTEM_FILE_UNKNOWN"},
           {"no known size", patterned(8191, 1), "SYSTEM_FILE_UNKNOWN"},
           {"empty", "", "SYSTEM_FILE_UNKNOWN"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_or_text(import_known_system_file(root, "fds", known, source("x.bin", c.bytes))), c.code);
  }
  // Beyond the code, the refusal is the exact error that system_file_not_known builds.
  EXPECT_EQ(import_known_system_file(root, "fds", known, source("x.bin", patterned(8192, 2))).error(),
            system_file_not_known());

  // A source reached through a link is refused before anything is read.
  const stdfs::path link = dir_ / "picked" / "link.rom";
  stdfs::create_symlink(source("real.rom", disk), link);
  EXPECT_EQ(code_or_text(import_known_system_file(root, "fds", known, link)), "UNSAFE_MANAGED_PATH");

  // A different file already at the target stays as it is.
  const stdfs::path other_root = dir_ / "other";
  // A separate root holds a different disksys.rom at the target, so the conflict is checked
  // without touching the first root's stored file.
  stdfs::create_directories(other_root / "emulators/system/fds");
  write_file(other_root / "emulators/system/fds/disksys.rom", "mine");
  const auto refused = import_known_system_file(other_root, "fds", known, source("disk.bin", disk));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), system_file_conflict());
  EXPECT_EQ(read_file(other_root / "emulators/system/fds/disksys.rom"), "mine");
}

TEST_F(SystemImports, BasicProfilesTakeOnlyTheirKnownFiles) {
  testing::EmulatorBed bed(dir_.path(), HostTarget::windows_x64);
  // None of these basic profiles accepts these patterned bytes, so each refusal is
  // system_file_not_known.
  for (const std::string profile : {"fds", "nes", "psp"}) {
    SCOPED_TRACE(profile);
    const auto result = import_system_file(bed.manager(), profile, source("disksys.rom", patterned(8192, 1)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), system_file_not_known());
  }
  // The dreamcast profile is unavailable on this bed's Windows host, and the import stops before
  // any storage is made; the last check confirms emulators/system was never created.
  EXPECT_EQ(code_or_text(import_system_file(bed.manager(), "dreamcast", source("x", "x"))),
            "PROFILE_UNAVAILABLE");
  EXPECT_FALSE(stdfs::exists(bed.root() / "emulators/system"));
}

// Writes a shell script and makes it executable so that the tool and command hooks below can run
// it as a child process.
stdfs::path executable_script(const stdfs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A user's own executable, core or system file may have a second hard link
// outside the data folder: registration, the readiness check and the import
// read it as it is. A file below the data folder with a second link (a
// package's executable, a file picked there) is still refused.
TEST(UserFiles, ASecondLinkIsAcceptedOnlyOutsideTheDataFolder) {
  // The store must exist at library.sqlite before EmulatorManager::create opens it.
  testing::TempDir dir;
  const stdfs::path root = dir / "data";
  stdfs::create_directories(root);
  ASSERT_TRUE(CatalogStore::open(root / "library.sqlite"));
  const stdfs::path app = dir / "Apps/RetroArch.app";
  const stdfs::path binary = app / "Contents/MacOS/RetroArch";
  stdfs::create_directories(binary.parent_path());
  // A universal image with arm64 and x86_64 slices, so that the binary suits the mac_arm64 host
  // used below.
  write_file(binary, fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64}));
  stdfs::create_directories(app / "Contents/Resources");
  stdfs::create_directories(dir / "assets-tree/assets");
  write_file(dir / "assets-tree/assets/a.png", "png");
  // zip runs inside assets-tree, so the archive holds assets/a.png relative to that folder.
  ASSERT_EQ(fixtures::run_tool({"zip", "-q", "-r", (app / "Contents/Resources/assets.zip").string(), "."},
                               dir / "assets-tree"),
            0);
  const std::string core_bytes = fixtures::macho(fixtures::kCpuArm64, "fceumm");
  const stdfs::path core = dir / "cores/fceumm_libretro.dylib";
  stdfs::create_directories(core.parent_path());
  write_file(core, core_bytes);
  const std::string bios = patterned(8192, 3);
  const std::string bios_md5 = md5_hex(bios);
  const SystemFile known[] = {{"disksys.rom", 8192, bios_md5}};
  write_file(dir / "bios.rom", bios);

  // melonDS where its reviewed package puts it, registered.
  const std::string melon = fixtures::macho(fixtures::kCpuX86_64, "melonDS");
  const std::string entry = "melonDS.app/Contents/MacOS/melonDS";
  const std::string archive(64, 'c');
  // The package path is built from the reviewed package's id, its 64-character archive field and
  // its entry, all below the data root, so this executable counts as a file below the data folder.
  const stdfs::path packaged = root / "emulators/packages/melonds-test" / archive / "content" / entry;
  stdfs::create_directories(packaged.parent_path());
  write_file(packaged, melon);

  EmulatorOptions options;
  // Each reviewed package pins the SHA-256 of the exact bytes written above, so registration can
  // match the user's binary, the core and the packaged melonDS to a reviewed entry.
  const std::string list =
      "[" +
      testing::reviewed_package_json("retroarch-test", "RetroArch", "1.22.2", "macArm64",
                                     std::string(64, 'a'), 1, "e", sha256_hex(read_file(binary))) +
      "," +
      testing::reviewed_package_json("fceumm-test", "fceumm", "x", "macArm64", std::string(64, 'b'), 1, "e",
                                     sha256_hex(core_bytes)) +
      "," +
      testing::reviewed_package_json("melonds-test", "melonDS", "1.1", "macX64", archive, 1, entry,
                                     sha256_hex(melon)) +
      "]";
  options.reviewed_packages = list;
  options.tools.arch = executable_script(dir / "arch", "exit 0");
  const stdfs::path probe = executable_script(dir / "probe.sh", "echo 'Version: 1.22.2'");
  // Only a run of the canonical RetroArch binary is redirected to the probe script, which prints
  // the version the registration expects; every other command runs unchanged.
  options.run_command = [probe, program = stdfs::canonical(binary)](const CommandRequest& request) {
    CommandRequest sent = request;
    if (request.program == program) sent.program = probe;
    return run_child_command(sent);
  };
  const EmulatorManager emulators =
      EmulatorManager::create(root / "library.sqlite", root, HostTarget::mac_arm64, options).value();
  EmulatorRegistration melon_registration;
  melon_registration.profile_id = "nds";
  melon_registration.binary = stdfs::canonical(packaged);
  melon_registration.version = "1.1";
  melon_registration.binary_sha256 = sha256_hex(melon);
  // The melonDS registration is saved directly, without register_emulator, so the readiness check
  // has a registration to inspect even though registering it through register_emulator is refused.
  ASSERT_TRUE(emulators.save_registration(melon_registration));

  // Second names: the user's files in a backup of theirs, the package's
  // executable in the same place, and a file picked inside the data folder.
  write_file(root / "picked.rom", bios);
  stdfs::create_directories(dir / "backup");
  // Each hard link raises the file's link count to two; the test then shows that a count of two is
  // accepted outside the data root and refused below it.
  for (const auto& [file, name] :
       std::vector<std::pair<stdfs::path, std::string>>{{binary, "RetroArch"},
                                                        {core, "core.dylib"},
                                                        {app / "Contents/Resources/assets.zip", "assets.zip"},
                                                        {dir / "bios.rom", "bios.rom"},
                                                        {packaged, "melonDS"},
                                                        {root / "picked.rom", "picked.rom"}})
    stdfs::create_hard_link(file, dir / "backup" / name);

  const auto registered = [&](std::string_view profile_id, const stdfs::path& executable,
                              const std::optional<stdfs::path>& library, std::string_view version) {
    const auto registration = register_emulator(emulators, profile_id, executable, library, version);
    return registration ? std::string("ok") : registration.error().code;
  };
  // Joins issue codes with commas, returns "ready" when there are none, and returns the error code
  // when prepare_profile itself fails.
  const auto readiness = [&](std::string_view profile_id) {
    const auto status = prepare_profile(emulators, profile_id);
    if (!status) return status.error().code;
    std::string codes;
    for (const LauncherError& issue : status->issues) codes += (codes.empty() ? "" : ",") + issue.code;
    return codes.empty() ? std::string("ready") : codes;
  };
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"registering the user's RetroArch and core",
            [&] { return registered("nes", binary, core, "1.22.2"); }, "ok"},
           {"the readiness of that registration", [&] { return readiness("nes"); }, "ready"},
           {"importing the user's BIOS",
            [&] { return code_or_text(import_known_system_file(root, "fds", known, dir / "bios.rom")); },
            "ok:disksys.rom"},
           {"registering the package's executable", [&] { return registered("nds", packaged, {}, "1.1"); },
            "UNSAFE_MANAGED_PATH"},
           {"the readiness of the package's registration", [&] { return readiness("nds"); },
            "UNSAFE_MANAGED_PATH"},
           {"importing a file picked in the data folder",
            [&] { return code_or_text(import_known_system_file(root, "fds", known, root / "picked.rom")); },
            "UNSAFE_MANAGED_PATH"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

// 100 bytes pass a limit of 100 and 101 bytes fail it. A missing file is FILESYSTEM_ERROR for
// bounded_bytes but an empty optional for optional_bytes, while a symlink or a directory is
// refused as UNSAFE_MANAGED_PATH.
TEST(BoundedReaders, LimitsAreCheckedBeforeReading) {
  testing::TempDir dir;
  write_file(dir / "exact", std::string(100, 'a'));
  write_file(dir / "over", std::string(101, 'a'));
  EXPECT_EQ(bounded_bytes(dir / "exact", 100).value().size(), 100u);
  EXPECT_EQ(bounded_bytes(dir / "over", 100).error(), system_file_unfit());
  EXPECT_EQ(bounded_bytes(dir / "missing", 100).error().code, "FILESYSTEM_ERROR");
  EXPECT_FALSE(optional_bytes(dir / "missing", 100).value().has_value());
  EXPECT_EQ(optional_bytes(dir / "exact", 100).value(), std::string(100, 'a'));
  stdfs::create_symlink(dir / "exact", dir / "link");
  EXPECT_EQ(optional_bytes(dir / "link", 100).error().code, "UNSAFE_MANAGED_PATH");
  stdfs::create_directory(dir / "folder");
  EXPECT_EQ(optional_bytes(dir / "folder", 100).error().code, "UNSAFE_MANAGED_PATH");
  write_file(dir / "header", "0123456789");
  // read_header returns what lies between offset and the end of the file: 4 and 3 give "456", 8
  // and 10 give the last two bytes, and an offset past the end gives an empty string, not an
  // error.
  EXPECT_EQ(read_header(dir / "header", 4, 3).value(), "456");
  EXPECT_EQ(read_header(dir / "header", 8, 10).value(), "89");
  EXPECT_EQ(read_header(dir / "header", 20, 10).value(), "");
  // A FIFO is never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(bounded_bytes(dir / "fifo", 100).error().code, "UNSAFE_MANAGED_PATH");
}

TEST(DsSystemFiles, NandFooterAtTheEndOrAtItsOldPlace) {
  testing::TempDir dir;
  std::string footer = "DSi eMMC CID/CPU";
  // The footer is 16 text bytes followed by 16, 8 and 24 filler bytes, 64 bytes in all, which
  // matches the pwrite count checked below.
  footer += std::string(16, '\x5A') + std::string(8, '\x17') + std::string(24, '\0');
  // ftruncate sets the full size without writing the body, so these large images stay sparse. Only
  // the 512-byte first sector and the optional footer hold data.
  const auto nand = [&](const std::string& name, std::uint64_t size, std::optional<std::uint64_t> at) {
    const stdfs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    const std::string head = patterned(512, 3);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 512);
    if (at) {
      EXPECT_EQ(::pwrite(fd, footer.data(), footer.size(), static_cast<off_t>(*at)), 64);
    }
    ::close(fd);
    return path;
  };
  struct Case {
    std::string name;
    std::uint64_t size;
    std::optional<std::uint64_t> footer_at;
    bool valid;
  };
  // Valid cases are a footer in the last 64 bytes, or one at 0xFF800 in a file of the second size.
  // A missing footer, a footer at another offset, or a size 512 bytes larger is refused.
  for (const Case& c : std::vector<Case>{
           {"footer at the end", 0xF000000, 0xF000000 - 64, true},
           {"footer at 0xFF800", 0xF580040, 0xFF800, true},
           {"no footer", 0xF000040, std::nullopt, false},
           {"footer elsewhere", 0xF580000, 0x100000, false},
           {"other size", 0xF000000 + 512, 0xF000000 + 512 - 64, false},
       }) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = nand(c.name, c.size, c.footer_at);
    // NAND files are checked with no size list, so only their own size and footer rules apply.
    EXPECT_EQ(valid_ds_system_file(path, "DSi.NANDPath", {}).value(), c.valid);
  }
  // A first sector of equal bytes is no NAND.
  const stdfs::path blank = nand("blank", 0xF000000, 0xF000000 - 64);
  {
    const int fd = ::open(blank.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string zeros(512, '\0');
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), 512);
    ::close(fd);
  }
  EXPECT_FALSE(valid_ds_system_file(blank, "DSi.NANDPath", {}).value());

  // Sizes are checked before the content.
  std::string bios(4096, '\x11');
  // The same 4096 bytes pass against a 4096 size list and fail against a 16384 one, which shows
  // the size list decides before any content check.
  bios[3] = '\xEA';
  write_file(dir / "bios9.bin", bios);
  const std::uint64_t bios9[] = {4096};
  const std::uint64_t bios7[] = {16384};
  EXPECT_TRUE(valid_ds_system_file(dir / "bios9.bin", "DS.BIOS9Path", bios9).value());
  EXPECT_FALSE(valid_ds_system_file(dir / "bios9.bin", "DS.BIOS7Path", bios7).value());
  // A missing file is an error rather than false, so callers can tell an unreadable file apart
  // from a wrong one.
  EXPECT_EQ(valid_ds_system_file(dir / "missing", "DS.BIOS9Path", bios9).error().code, "FILESYSTEM_ERROR");
}

TEST(Ps3Executables, ReadFromTheFile) {
  testing::TempDir dir;
  // A 120-byte image with a handful of header bytes set is accepted. Its first 63 bytes alone give
  // false rather than an error.
  std::string elf =
      "\x7f"
      "ELF\x02\x02\x01";
  elf.resize(120, '\0');
  elf[19] = 21;
  elf[39] = 64;
  elf[53] = 64;
  elf[55] = 56;
  elf[57] = 1;
  write_file(dir / "EBOOT.BIN", elf);
  EXPECT_TRUE(ps3_executable(dir / "EBOOT.BIN").value());
  write_file(dir / "short", elf.substr(0, 63));
  EXPECT_FALSE(ps3_executable(dir / "short").value());
  EXPECT_EQ(ps3_executable(dir / "missing").error().code, "FILESYSTEM_ERROR");
}

class StandaloneImports : public SystemImports {
 protected:
  // The bed is built in the same temporary directory that source() uses, so picked files sit
  // outside the bed's data root.
  testing::EmulatorBed bed_{dir_.path(), HostTarget::windows_x64};
};

TEST_F(StandaloneImports, CemuKeysWithTheirRecord) {
  const stdfs::path data = bed_.register_profile("wiiu").data_directory.value();
  const std::string keys = "# Cemu keys\n0123456789abcdef0123456789ABCDEF ; disc\n";
  // Keys.txt with valid content is refused and nothing is written under either spelling, so the
  // target name must match exactly. Thirty-two zeros under the right name are refused on content.
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "wiiu", source("Keys.txt", keys))),
            "SYSTEM_FILE_UNKNOWN");
  EXPECT_FALSE(stdfs::exists(data / "Keys.txt"));
  EXPECT_FALSE(stdfs::exists(data / "keys.txt"));
  EXPECT_EQ(
      code_or_text(import_system_file(bed_.manager(), "wiiu", source("keys.txt", std::string(32, '0')))),
      "SYSTEM_FILE_UNKNOWN");

  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "wiiu", source("keys.txt", keys))),
            "ok:keys.txt");
  EXPECT_EQ(read_file(data / "keys.txt"), keys);
  // The first part of the record name equals the record's sha256 field; the whole name is fixed
  // here, so any change in import_record_name fails this test.
  const std::string record_name =
      "4bbdaa9fd41ea8d0b3be6954516845aa50e10346a7d4e22affe58dc109424956-"
      "9a9f4511ab359d4243da190f708e270ff18f55bf13af084b041030c32ec06329.json";
  EXPECT_EQ(testing::names_starting_with(data / "launcher-imports", ""),
            std::vector<std::string>{record_name});
  // sizeBytes is 52, the length of the keys text: 12 bytes for the comment line and 40 for the key
  // line.
  EXPECT_EQ(read_file(data / "launcher-imports" / record_name),
            "{\n"
            "  \"filename\": \"keys.txt\",\n"
            "  \"profileId\": \"wiiu\",\n"
            "  \"sha256\": \"4bbdaa9fd41ea8d0b3be6954516845aa50e10346a7d4e22affe58dc109424956\",\n"
            "  \"sizeBytes\": 52,\n"
            "  \"validation\": \"structure-only\"\n"
            "}");

  // Again: nothing changes.
  const auto before = testing::snapshot_tree(data);
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "wiiu", source("keys.txt", keys))),
            "ok:keys.txt");
  EXPECT_TRUE(testing::snapshot_tree(data) == before);

  // Other keys where keys.txt stands are kept.
  const std::string other = "fedcba9876543210fedcba9876543210\n";
  const auto kept = import_system_file(bed_.manager(), "wiiu", source("keys.txt", other));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), system_file_kept());
  EXPECT_TRUE(testing::snapshot_tree(data) == before);

  // A record that grew past its limit stops the import, even of the same file.
  write_file(data / "launcher-imports" / record_name, std::string(4097, ' '));
  EXPECT_EQ(import_system_file(bed_.manager(), "wiiu", source("keys.txt", keys)).error(),
            system_file_unfit());
  write_file(data / "launcher-imports" / record_name, "{}");
  EXPECT_EQ(import_system_file(bed_.manager(), "wiiu", source("keys.txt", keys)).error(),
            import_record_changed());
}

TEST_F(StandaloneImports, RunningEmulatorBlocksTheImport) {
  const stdfs::path data = bed_.register_profile("wiiu").data_directory.value();
  {
    // While this lock is held, import_system_file must fail to take the data folder's lock itself,
    // return emulator_running and leave the whole bed untouched.
    const auto lock = lock_emulator_data(bed_.root(), EmulatorKind::cemu, HostTarget::windows_x64,
                                         bed_.manager().options());
    ASSERT_TRUE(lock);
    const auto before = testing::snapshot_tree(bed_.root());
    const auto result =
        import_system_file(bed_.manager(), "wiiu", source("keys.txt", "0123456789abcdef0123456789abcdef"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), emulator_running());
    EXPECT_TRUE(testing::snapshot_tree(bed_.root()) == before);
  }
}

TEST_F(StandaloneImports, WhatEachEmulatorTakes) {
  // Before registration the PS3 import is import_emulator_missing. Once registered, a PUP is
  // refused with firmware_install_required rather than copied.
  EXPECT_EQ(import_system_file(bed_.manager(), "ps3", source("PS3UPDAT.PUP", "x")).error(),
            import_emulator_missing());
  for (const std::string profile : {"ps3", "nds", "3ds", "gamecube", "wii", "switch"})
    bed_.register_profile(profile);
  EXPECT_EQ(import_system_file(bed_.manager(), "ps3", source("PS3UPDAT.PUP", "x")).error(),
            firmware_install_required());
  for (const std::string profile : {"nds", "3ds", "gamecube", "wii"}) {
    SCOPED_TRACE(profile);
    // A one-byte bios7.bin fails every one of these emulators' structure checks with
    // system_file_unfit.
    EXPECT_EQ(import_system_file(bed_.manager(), profile, source("bios7.bin", "x")).error(),
              system_file_unfit());
  }
  const std::string prod = "header_key = " + std::string(64, 'b') + "\n";
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "switch", source("prod.keys", prod))),
            "ok:prod.keys");
  // prod.keys is stored under keys/ in the Switch data folder. title.keys with the same content
  // and PROD.keys are refused, so the name is matched exactly, case included.
  EXPECT_EQ(read_file(bed_.data_folder("switch") / "keys/prod.keys"), prod);
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "switch", source("title.keys", prod))),
            "SYSTEM_FILE_UNKNOWN");
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "switch", source("PROD.keys", prod))),
            "SYSTEM_FILE_UNKNOWN");
}

TEST_F(StandaloneImports, Ps2BiosGoesToTheConfiguredFolder) {
  const stdfs::path data = bed_.register_profile("ps2").data_directory.value();
  const std::string bios = ps2_bios(4 * 1024 * 1024);
  ASSERT_TRUE(valid_ps2_bios(bios));
  stdfs::create_directories(data / "inis");
  // The Bios setting is relative, so bios_directory resolves it inside the data folder to
  // firmware/ps2.
  write_file(data / "inis/PCSX2.ini", "[Folders]\nBios = firmware/ps2\n");
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "ps2", source("scph39001.bin", bios))),
            "ok:scph39001.bin");
  EXPECT_EQ(read_file(data / "firmware/ps2/scph39001.bin"), bios);

  // Padded past 8 MiB it is refused before it is read.
  std::string padded = bios;
  // One byte over the 8 MiB import target limit, so the size check refuses it before reading and
  // nothing reaches the BIOS folder.
  padded.resize(8 * 1024 * 1024 + 1, '\0');
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "ps2", source("big.bin", padded))),
            "SYSTEM_FILE_UNKNOWN");
  EXPECT_FALSE(stdfs::exists(data / "firmware/ps2/big.bin"));

  // A folder outside the data folder is refused by the setting's check.
  write_file(data / "inis/PCSX2.ini", "[Folders]\nBios = /tmp\n");
  EXPECT_EQ(code_or_text(import_system_file(bed_.manager(), "ps2", source("scph39001.bin", bios))),
            "SAVE_DIRECTORY_CHANGED");
}

}  // namespace
}  // namespace launcher
