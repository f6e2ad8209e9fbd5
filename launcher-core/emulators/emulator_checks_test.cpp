/*
 * Tests the emulator checks against fabricated binaries and a scripted arch tool. The fixture
 * writes a shell script that logs its arguments and exits 0 or 1, so a test can choose whether
 * Rosetta seems present and count how often the tool was asked. Tests build managers for chosen
 * hosts over a temporary data root, and two of them replace the reviewed package list with inline
 * JSON. The registration tests first break one field at a time, then pile up faults from the last
 * check to the first, pinning which error verify_registration reports first.
 */
#include "emulators/emulator_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "emulators/emulator_data.hpp"
#include "support/digest.hpp"
#include "support/enum_text.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"
#include "testing/host_targets.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::write_file;
using testing::code_of;
using testing::kArm;
using testing::kIntel;
using testing::kNone;
using testing::kWindows;

class EmulatorChecks : public ::testing::Test {
 protected:
  // An architecture tool that logs each call and answers as scripted.
  void fake_arch(bool rosetta) {
    // Each run appends its arguments as one line to log_, so the log holds one line per call. Exit
    // 0 stands for Rosetta being present.
    const stdfs::path script = dir_ / "arch";
    write_file(script,
               "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\nexit " + (rosetta ? "0" : "1") + "\n");
    ::chmod(script.c_str(), 0755);
    options_.tools.arch = script;
  }
  std::size_t arch_calls() const {
    // No log means the tool has not run since the log was last removed.
    if (!stdfs::exists(log_)) return 0;
    const std::string log = read_file(log_);
    // One newline per logged call.
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  EmulatorManager manager(HostTarget host) {
    // The root must exist before create. The manager is built from the current options_, so tests
    // call this after fake_arch or after changing the reviewed list.
    stdfs::create_directories(root_);
    return EmulatorManager::create(dir_ / "library.sqlite", root_, host, options_).value();
  }
  stdfs::path file(const std::string& name, const std::string& bytes) {
    const stdfs::path path = dir_ / "files" / name;
    stdfs::create_directories(path.parent_path());
    // Removing the file first lets a name be reused with new bytes. ArchitectureTable rewrites
    // "exe" for each kind, and several cases rewrite "intel" or "other".
    stdfs::remove(path);
    write_file(path, bytes);
    return stdfs::canonical(path);
  }

  testing::TempDir dir_;
  // The manager uses root_ as its root; installed packages and data folders go below it.
  stdfs::path root_ = dir_ / "data";
  stdfs::path log_ = dir_ / "arch.log";
  EmulatorOptions options_;
};

// Every pairing of four binaries, translation allowed or not, Rosetta present or not, and four
// hosts: 4 × 2 × 2 × 4 = 64 calls of check_architecture. Each result is compared against a rule
// table written out separately from check_targets.
TEST_F(EmulatorChecks, ArchitectureTable) {
  enum class Kind { universal, intel, arm, pe };
  const std::vector<std::pair<Kind, std::string>> files = {
      {Kind::universal, fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64})},
      {Kind::intel, fixtures::macho(fixtures::kCpuX86_64)},
      {Kind::arm, fixtures::macho(fixtures::kCpuArm64)},
      {Kind::pe, fixtures::pe_x64()}};
  // What the rules say, written out per kind of file.
  auto expected = [](Kind kind, HostTarget host, bool allowed, bool rosetta) -> std::string {
    switch (kind) {
      case Kind::universal:
        // A universal binary with arm64 and x86_64 slices fits either Mac host, but not Windows or
        // the unsupported host.
        return host == kArm || host == kIntel ? "ok" : "binary";
      case Kind::intel:
        if (host == kIntel) return "ok";
        if (host != kArm) return "binary";
        // Example: an Intel file on the arm host with translation refused gives native_required,
        // whatever the tool would answer.
        if (!allowed) return "native";
        return rosetta ? "ok" : "ROSETTA_REQUIRED";
      case Kind::arm:
        return host == kArm ? "ok" : "binary";
      case Kind::pe:
        return host == kWindows ? "ok" : "binary";
    }
    // Not reached for the four kinds; it only keeps every path returning a value.
    return "";
  };
  for (const auto& [kind, bytes] : files) {
    const stdfs::path path = file("exe", bytes);
    for (bool allowed : {true, false}) {
      for (bool rosetta : {true, false}) {
        // The script is rewritten for each Rosetta answer before managers are built for the hosts.
        fake_arch(rosetta);
        for (HostTarget host : {kArm, kIntel, kWindows, kNone}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (allowed ? " standalone" : " basic") +
                       (rosetta ? " rosetta " : " no rosetta ") + std::string(enum_text(host)));
          // Clearing the log makes arch_calls count only this one check's calls.
          stdfs::remove(log_);
          const auto result = check_architecture(manager(host), path, allowed);
          const std::string want = expected(kind, host, allowed, rosetta);
          if (want == "ok") {
            EXPECT_TRUE(result) << result.error();
          } else if (want == "binary") {
            EXPECT_EQ(result.error(), binary_architecture());
          } else if (want == "native") {
            EXPECT_EQ(result.error(), native_required());
          } else {
            EXPECT_EQ(result.error(), rosetta_required());
          }
          // The tool is asked only for an Intel-only file where it is allowed.
          EXPECT_EQ(arch_calls(), kind == Kind::intel && host == kArm && allowed ? 1u : 0u);
        }
      }
    }
  }
  stdfs::remove(log_);
  fake_arch(true);
  ASSERT_TRUE(rosetta_available(options_));
  // Outside the table: the tool receives exactly these two arguments, logged as one line.
  EXPECT_EQ(read_file(log_), "-x86_64 /usr/bin/true\n");
  // This machine's own tool refuses the option.
  EXPECT_FALSE(rosetta_available(EmulatorOptions{}));
}

// Runs check_profile_host over the built-in reviewed packages, then validate_core_identity over an
// inline list.
TEST_F(EmulatorChecks, ProfileHostAndCoreIdentity) {
  struct Case {
    std::string profile;
    HostTarget host;
    bool rosetta;
    std::string code;
  };
  // On the arm host, ps2 depends on the fake tool's answer, while on the Intel host it passes even
  // though the tool refuses. Lookup failures arrive as PACKAGE_UNAVAILABLE and
  // PROFILE_UNAVAILABLE.
  for (const Case& c : std::vector<Case>{
           {"nes", kArm, false, "ok"},
           {"ps2", kArm, true, "ok"},
           {"ps2", kArm, false, "ROSETTA_REQUIRED"},
           {"ps2", kIntel, false, "ok"},
           {"switch", kIntel, true, "PACKAGE_UNAVAILABLE"},
           {"psp", kNone, true, "PACKAGE_UNAVAILABLE"},
           {"dreamcast", kArm, true, "PROFILE_UNAVAILABLE"},
       }) {
    SCOPED_TRACE(c.profile);
    fake_arch(c.rosetta);
    EXPECT_EQ(code_of(check_profile_host(manager(c.host), c.profile)), c.code);
  }

  // Two distinct 64-character digests, one per core.
  const std::string fceumm(64, 'a'), snes9x(64, 'b');
  // Two reviewed cores, each listed for macArm64 only. validate_core_identity reads only name,
  // targets and binarySha256 from them.
  const std::string list =
      R"([{"id":"f","name":"fceumm","version":"x","targets":["macArm64"],"url":"u",)"
      R"("format":"zip","sizeBytes":1,"sha256":"s","maxExpandedBytes":1,"entrypoint":"e",)"
      R"("binarySha256":")" +
      fceumm +
      R"(","links":{},"license":"l","source":"s","observedAt":"o"},)"
      R"({"id":"s","name":"snes9x","version":"x","targets":["macArm64"],"url":"u",)"
      R"("format":"zip","sizeBytes":1,"sha256":"s","maxExpandedBytes":1,"entrypoint":"e",)"
      R"("binarySha256":")" +
      snes9x + R"(","links":{},"license":"l","source":"s","observedAt":"o"}])";
  options_.reviewed_packages = list;
  EXPECT_TRUE(validate_core_identity("fceumm", kArm, fceumm, options_));
  // Each failing call changes one of the three matched fields: first the digest, then the host,
  // then the name.
  EXPECT_EQ(validate_core_identity("fceumm", kArm, snes9x, options_).error(), core_not_reviewed());
  EXPECT_EQ(validate_core_identity("fceumm", kIntel, fceumm, options_).error(), core_not_reviewed());
  EXPECT_EQ(validate_core_identity("snes9x", kArm, fceumm, options_).error(), core_not_reviewed());
  // The built-in placeholders match no real file.
  EXPECT_EQ(validate_core_identity("fceumm", kArm, sha256_hex("core"), EmulatorOptions{}).error().code,
            "CORE_IDENTITY");
}

// A registration for the nes profile that is valid on the arm host; each case then breaks it in
// one way.
TEST_F(EmulatorChecks, RetroArchRegistrationOneChangeAtATime) {
  fake_arch(true);
  // A universal executable fits arm64 without asking for Rosetta. The core is arm64-only, since
  // cores are checked with translation refused.
  const std::string binary_bytes = fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64});
  const std::string core_bytes = fixtures::macho(fixtures::kCpuArm64, "core");
  EmulatorRegistration valid;
  valid.profile_id = "nes";
  valid.binary = file("RetroArch", binary_bytes);
  valid.core = file("fceumm_libretro.dylib", core_bytes);
  // Must equal the nes profile's version exactly.
  valid.version = "1.22.2";
  valid.binary_sha256 = sha256_hex(binary_bytes);
  valid.core_sha256 = sha256_hex(core_bytes);
  // nes names a core, so the stored match flag must be set.
  valid.core_identity_verified = true;
  const EmulatorManager emulators = manager(kArm);
  // The baseline must pass, so each failure below comes from its single change.
  ASSERT_TRUE(verify_registration(emulators, valid));

  struct Case {
    std::string name;
    std::function<void(EmulatorRegistration&)> change;
    LauncherError error;
  };
  // An Intel executable or core gives native_required, because this profile's kind is checked with
  // translation refused. A different arm64 executable passes the architecture step and fails on
  // its digest.
  for (const Case& c : std::vector<Case>{
           {"no profile", [](auto& r) { r.profile_id = "dreamcast"; }, profile_unavailable()},
           {"core never matched", [](auto& r) { r.core_identity_verified = false; }, core_never_matched()},
           {"older version", [](auto& r) { r.version = "1.22.1"; }, registration_outdated()},
           {"Intel executable",
            [&](auto& r) { r.binary = file("intel", fixtures::macho(fixtures::kCpuX86_64)); },
            native_required()},
           {"changed executable",
            [&](auto& r) { r.binary = file("other", fixtures::macho(fixtures::kCpuArm64)); },
            emulator_changed()},
           {"no core", [](auto& r) { r.core.reset(); }, core_missing()},
           {"no core digest", [](auto& r) { r.core_sha256.reset(); }, core_missing()},
           {"Intel core",
            [&](auto& r) { r.core = file("intel-core", fixtures::macho(fixtures::kCpuX86_64)); },
            native_required()},
           {"changed core",
            [&](auto& r) { r.core = file("other-core", fixtures::macho(fixtures::kCpuArm64)); },
            core_changed()},
           {"older version and changed executable",
            [&](auto& r) {
              // Both the version and the executable change. The version is checked first, so
              // registration_outdated is reported.
              r.version = "1.0";
              r.binary = file("other", "x");
            },
            registration_outdated()},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the valid registration.
    EmulatorRegistration changed = valid;
    c.change(changed);
    const auto result = verify_registration(emulators, changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A profile without a core refuses one.
  EmulatorRegistration psp = valid;
  // The psp profile names no core, so the RetroArch core still carried here is rejected at the
  // core step. With psp's own version set, no earlier step fails.
  psp.profile_id = "psp";
  psp.version = "1.20.4";
  psp.core_identity_verified = false;
  EXPECT_EQ(verify_registration(emulators, psp).error(), core_missing());

  // One more step broken at a time, from the last check to the first: the
  // error is always the earliest broken step's.
  const stdfs::path intel_core = file("intel-core", fixtures::macho(fixtures::kCpuX86_64));
  const stdfs::path intel = file("intel", fixtures::macho(fixtures::kCpuX86_64));
  // broken is never reset, so each case adds one more fault and expects the new earliest error.
  // Example: after two cases the core is Intel and its digest differs, and native_required is
  // reported because architecture is checked before the core hash.
  EmulatorRegistration broken = valid;
  for (const Case& c : std::vector<Case>{
           {"another core digest", [](auto& r) { r.core_sha256 = sha256_hex("x"); }, core_changed()},
           {"an Intel core", [&](auto& r) { r.core = intel_core; }, native_required()},
           {"no core digest", [](auto& r) { r.core_sha256.reset(); }, core_missing()},
           {"another executable digest", [](auto& r) { r.binary_sha256 = sha256_hex("x"); },
            emulator_changed()},
           {"an Intel executable", [&](auto& r) { r.binary = intel; }, native_required()},
           {"an older version", [](auto& r) { r.version = "1.22.1"; }, registration_outdated()},
           {"the core never matched", [](auto& r) { r.core_identity_verified = false; },
            core_never_matched()},
           {"no profile", [](auto& r) { r.profile_id = "dreamcast"; }, profile_unavailable()},
       }) {
    SCOPED_TRACE(c.name);
    c.change(broken);
    const auto result = verify_registration(emulators, broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// A standalone melonDS executable is accepted only at the installed package's entry point with the
// reviewed digest, and by verify_registration only once its data folder is prepared.
TEST_F(EmulatorChecks, StandaloneExecutableMustBeTheInstalledPackage) {
  fake_arch(true);
  const std::string bytes = fixtures::macho(fixtures::kCpuArm64, "melonDS");
  const std::string digest = sha256_hex(bytes);
  // The archive digest serves both as the list's sha256 and as the name of the package's folder.
  const std::string archive(64, 'c');
  const std::string list = R"([{"id":"melonds-test","name":"melonDS","version":"1.1","targets":["macArm64"],)"
                           R"("url":"u","format":"zip","sizeBytes":1,"sha256":")" +
                           archive +
                           R"(","maxExpandedBytes":1,"entrypoint":"melonDS.app/Contents/MacOS/melonDS",)"
                           R"("binarySha256":")" +
                           digest + R"(","links":{},"license":"l","source":"s","observedAt":"o"}])";
  options_.reviewed_packages = list;
  const EmulatorManager emulators = manager(kArm);
  // The same layout package_folder builds: root, the package folder for the id, the archive
  // sha256, then content.
  const stdfs::path content = root_ / "emulators/packages/melonds-test" / archive / "content";
  stdfs::create_directories(content / "melonDS.app/Contents/MacOS");
  write_file(content / "melonDS.app/Contents/MacOS/melonDS", bytes);
  const stdfs::path executable = stdfs::canonical(content / "melonDS.app/Contents/MacOS/melonDS");

  EXPECT_TRUE(verify_advanced_identity(emulators, "nds", executable, digest, false));
  // Not installed through a receipt: the deep check refuses it.
  EXPECT_FALSE(verify_advanced_identity(emulators, "nds", executable, digest, true));
  // Same bytes and digest as the installed executable, at a different path.
  const stdfs::path copy = file("melonDS", bytes);
  EXPECT_EQ(verify_advanced_identity(emulators, "nds", copy, digest, false).error(),
            reviewed_package_required());
  EXPECT_EQ(verify_advanced_identity(emulators, "nds", executable, sha256_hex("x"), false).error(),
            reviewed_package_required());

  EmulatorRegistration registration;
  registration.profile_id = "nds";
  registration.binary = executable;
  registration.version = "1.1";
  registration.binary_sha256 = digest;
  // Everything before it matches, so the missing data folder is the first failure.
  EXPECT_EQ(verify_registration(emulators, registration).error(), data_directory_pending());
  // melonDS uses a link named portable. Walking up from the executable reaches melonDS.app, so the
  // link goes in content/portable.
  const auto data = prepare_emulator_data(root_, EmulatorKind::melon_ds, executable, kArm, options_);
  ASSERT_TRUE(data) << data.error();
  registration.data_directory = *data;
  EXPECT_TRUE(verify_registration(emulators, registration))
      << verify_registration(emulators, registration).error();
  // The copy has the same digest, so it fails only at the package-path comparison.
  registration.binary = copy;
  EXPECT_EQ(verify_registration(emulators, registration).error(), reviewed_package_required());

  // One more step broken at a time, from the last check to the first: the
  // error is always the earliest broken step's.
  registration.binary = executable;
  ASSERT_TRUE(verify_registration(emulators, registration));
  // A Windows executable fits no Mac target, so on the arm host it gives binary_architecture. That
  // is reported before the digest step, which is already broken by then.
  const stdfs::path windows = file("windows.exe", fixtures::pe_x64());
  struct Step {
    std::string name;
    std::function<void(EmulatorRegistration&)> breaks;
    LauncherError error;
  };
  EmulatorRegistration broken = registration;
  for (const Step& step : std::vector<Step>{
           {"a core",
            [&](auto& r) {
              // The copy and its digest pass as files; the core is rejected only because the nds
              // profile names no core.
              r.core = copy;
              r.core_sha256 = digest;
            },
            core_missing()},
           {"no data folder", [](auto& r) { r.data_directory.reset(); }, data_directory_pending()},
           {"a copy outside the package", [&](auto& r) { r.binary = copy; }, reviewed_package_required()},
           {"another digest", [](auto& r) { r.binary_sha256 = sha256_hex("x"); }, emulator_changed()},
           {"a Windows executable", [&](auto& r) { r.binary = windows; }, binary_architecture()},
           {"an older version", [](auto& r) { r.version = "1.0"; }, registration_outdated()},
           {"no profile", [](auto& r) { r.profile_id = "dreamcast"; }, profile_unavailable()},
       }) {
    SCOPED_TRACE(step.name);
    step.breaks(broken);
    const auto result = verify_registration(emulators, broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), step.error);
  }
}

}  // namespace
}  // namespace launcher
