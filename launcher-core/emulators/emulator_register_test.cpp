/*
 * Exercises probe_version against real shell-script children (output cap, deadline, exit status,
 * UTF-8, the argument passed) and the two output matchers, then registers emulators end to end:
 * RetroArch with a core on an arm64 Mac, PPSSPP on Windows, and melonDS installed from a reviewed
 * package. The Registration fixture keeps a temporary data root and library database. Each test
 * fills options_ (reviewed package list, runner, tools) before calling manager(), which reads
 * options_ only at that moment. probe_with reroutes the version probe of one executable to a
 * script, so a test sets what the emulator reports by rewriting that script between calls.
 */
#include "emulators/emulator_register.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulators/emulator_checks.hpp"
#include "emulators/emulator_data.hpp"
#include "emulators/emulator_profiles.hpp"
#include "emulators/package_install.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/emulator_bed.hpp"
#include "testing/executable_images.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::write_file;
using testing::code_of;

// Writes a /bin/sh script and makes it executable (0755) so the runner can exec it. Writing to the
// same path again replaces the body, and the returned path lets a call sit inside an assignment.
stdfs::path script(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProbeVersion, ScriptChildren) {
  testing::TempDir dir;
  const EmulatorOptions options;
  struct Case {
    std::string name, body, code, output;
  };
  // The limit is tested at its edge: 8,192 bytes is exactly kProbeOutputLimit and passes, 8,193
  // fails, and endless output must fail rather than block. A right answer followed by exit 1 or a
  // SIGKILL is still refused, so the exit status counts as well as the text.
  for (const Case& c : std::vector<Case>{
           {"right line", "echo 'Version: 1.22.2'", "ok", "Version: 1.22.2\n"},
           {"8,192 bytes", "head -c 8192 /dev/zero | tr '\\0' a", "ok", std::string(8192, 'a')},
           {"8,193 bytes", "head -c 8193 /dev/zero | tr '\\0' a", "INVALID_BINARY", ""},
           {"endless output", "while true; do echo aaaaaaaa; done", "INVALID_BINARY", ""},
           {"a hang", "exec sleep 30", "EMULATOR_TIMEOUT", ""},
           {"exit 1 with right output", "echo 'Version: 1.22.2'; exit 1", "INVALID_BINARY", ""},
           {"killed by a signal", "echo 'Version: 1.22.2'; kill -9 $$", "INVALID_BINARY", ""},
           {"bad UTF-8", "printf 'Version: \\377\\n'", "INVALID_BINARY", ""},
           {"its argument", "echo \"$@\"", "ok", "--version\n"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same script. The 500 ms deadline keeps the hang case short: it would
    // sleep 30 s, and because of exec the sleeping process is the child itself.
    const stdfs::path program = script(dir / "probe.sh", c.body);
    const auto output = probe_version(options, program, kProbeOutputLimit, std::chrono::milliseconds(500));
    EXPECT_EQ(code_of(output), c.code);
    // Output is compared only on success; a failing case's expected text is empty and unused.
    if (output) {
      EXPECT_EQ(*output, c.output);
    }
  }
  // A path with no file fails as FILESYSTEM_ERROR before any output rule applies, here with the
  // default limit and deadline.
  EXPECT_EQ(code_of(probe_version(options, dir / "missing")), "FILESYSTEM_ERROR");
  // Every child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// RetroArch's rule wants "Version:" at the start of a line, after blanks, then the version as a
// whole word. So "1.22.21" and a prefix on the same line fail, while a trailing "(git abc)" or
// "\r" passes. PPSSPP's rule wants the whole trimmed output, with only lower-case leading "v"s
// removed, so "V1.22.2" and " 1.22.2 x" fail.
TEST(ProbeVersion, Matchers) {
  struct Case {
    std::string output;
    bool retroarch, ppsspp;
  };
  for (const Case& c : std::vector<Case>{
           {"Version: 1.22.2\n", true, false},
           {"RetroArch\nVersion: 1.22.2 (git abc)\r\n", true, false},
           {"  Version:\t1.22.2", true, false},
           {"Version 1.22.2", false, false},
           {"RetroArch Version: 1.22.2", false, false},
           {"Version: 1.22.21", false, false},
           {"1.22.2", false, true},
           {"v1.22.2\n", false, true},
           {"vv1.22.2", false, true},
           {"V1.22.2", false, false},
           {" 1.22.2 x", false, false},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(retroarch_reports(c.output, "1.22.2"), c.retroarch);
    EXPECT_EQ(ppsspp_reports(c.output, "1.22.2"), c.ppsspp);
  }
}

// SetUp creates the data root and opens the catalog store at database_ once, before any manager is
// created over it.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_);
    ASSERT_TRUE(CatalogStore::open(database_));
  }
  // A runner that sends the probe of `executable` to `probe` instead.
  void probe_with(const stdfs::path& executable, const stdfs::path& probe) {
    // Only a request whose program equals `executable` exactly is sent to `probe`; every other
    // command runs unchanged. Paths are compared as given, so callers pass the canonical
    // executable path.
    options_.run_command = [executable, probe](const CommandRequest& request) {
      CommandRequest sent = request;
      if (request.program == executable) sent.program = probe;
      return run_child_command(sent);
    };
  }
  // Builds a manager from options_ as they are now; .value() throws if creation fails. A later
  // change to options_ needs a new manager, as the ROSETTA_REQUIRED check does.
  EmulatorManager manager(HostTarget host) {
    return EmulatorManager::create(database_, root_, host, options_).value();
  }

  testing::TempDir dir_;
  stdfs::path root_ = dir_ / "data";
  stdfs::path database_ = root_ / "library.sqlite";
  EmulatorOptions options_;
  std::string list_;
};

// The executable is a universal arm64 and x86_64 Mach-O inside an .app bundle, so resource
// preparation finds the bundle; its assets.zip holds one file under assets/.
TEST_F(Registration, RetroArchWithItsCore) {
  const stdfs::path app = dir_ / "Apps/RetroArch.app";
  const stdfs::path binary = app / "Contents/MacOS/RetroArch";
  stdfs::create_directories(binary.parent_path());
  write_file(binary, fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64}));
  stdfs::create_directories(dir_ / "assets-tree/assets");
  write_file(dir_ / "assets-tree/assets/a.png", "png");
  stdfs::create_directories(app / "Contents/Resources");
  // Zipping from inside assets-tree makes "assets" a top-level folder of the archive, which
  // verify_resources requires.
  ASSERT_EQ(run_tool({"zip", "-q", "-r", (app / "Contents/Resources/assets.zip").string(), "."},
                     dir_ / "assets-tree"),
            0);
  const std::string core_bytes = fixtures::macho(fixtures::kCpuArm64, "fceumm");
  const stdfs::path core = dir_ / "cores/fceumm_libretro.dylib";
  stdfs::create_directories(core.parent_path());
  write_file(core, core_bytes);
  // The reviewed package list carries the SHA-256 of these core bytes, so this core matches a
  // reviewed core package and core_identity_verified becomes true.
  list_ = "[" +
          testing::reviewed_package_json("fceumm-test", "fceumm", "x", "macArm64", std::string(64, 'a'), 1,
                                         "e", sha256_hex(core_bytes)) +
          "]";
  options_.reviewed_packages = list_;
  const stdfs::path probe = dir_ / "probe.sh";
  probe_with(stdfs::canonical(binary), probe);
  const EmulatorManager emulators = manager(HostTarget::mac_arm64);

  struct Case {
    std::string name, version, probe_body;
    std::optional<stdfs::path> core;
    std::string code;
  };
  // The first case asks for 1.22.1 with an executable path that does not exist and still gets
  // EMULATOR_VERSION, so the asked version is checked before the file. The success case is last;
  // each failing case before it checks that no "nes" registration exists.
  for (const Case& c : std::vector<Case>{
           {"an older version, nothing read", "1.22.1", "exit 1", std::nullopt, "EMULATOR_VERSION"},
           {"no core", "1.22.2", "echo 'Version: 1.22.2'", std::nullopt, "CORE_MISSING"},
           {"an Intel core", "1.22.2", "echo 'Version: 1.22.2'", dir_ / "intel.dylib",
            "EMULATOR_ARCHITECTURE"},
           {"another version reported", "1.22.2", "echo 'Version: 1.22.3'", core, "EMULATOR_VERSION"},
           {"a core not reviewed", "1.22.2", "echo 'Version: 1.22.2'", dir_ / "other.dylib", "CORE_IDENTITY"},
           {"registered", "1.22.2", "echo 'RetroArch'; echo 'Version: 1.22.2 extra'", core, "ok"},
       }) {
    SCOPED_TRACE(c.name);
    // Both foreign cores are rewritten each case: intel.dylib is x86_64 only, and other.dylib is
    // arm64 with bytes that match no reviewed package.
    write_file(dir_ / "intel.dylib", fixtures::macho(fixtures::kCpuX86_64));
    write_file(dir_ / "other.dylib", fixtures::macho(fixtures::kCpuArm64, "other"));
    script(probe, c.probe_body);
    const auto result = register_emulator(
        emulators, "nes", c.name.starts_with("an older") ? dir_ / "none" : binary, c.core, c.version);
    EXPECT_EQ(code_of(result), c.code);
    if (c.code != "ok") {
      EXPECT_EQ(emulators.registration("nes").value(), std::nullopt);
      continue;
    }
    EXPECT_EQ(result->binary, stdfs::canonical(binary));
    EXPECT_EQ(result->core, stdfs::canonical(core));
    EXPECT_EQ(result->core_sha256, sha256_hex(core_bytes));
    EXPECT_TRUE(result->core_identity_verified);
    EXPECT_EQ(emulators.registration("nes").value(), *result);
    // The resources were prepared.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "emulators/retroarch-resources"),
                            stdfs::directory_iterator()),
              2);
  }
  // A cancelled control stops before anything.
  auto control = rt::watch<DownloadControl>(DownloadControl::cancel);
  // Valid inputs with a control that is already cancelled are refused first.
  EXPECT_EQ(code_of(register_emulator_controlled(emulators, "nes", binary, core, "1.22.2", control.receiver)),
            "DOWNLOAD_CANCELED");

  // One more step broken at a time, from the last to the first: the error is
  // always the earliest broken step's, and the stored registration stays.
  const EmulatorRegistration stored = emulators.registration("nes").value().value();
  // An x86_64-only executable at an .app path, refused on the arm64 host just like the Intel core.
  const stdfs::path intel_app = dir_ / "Intel.app/Contents/MacOS/RetroArch";
  stdfs::create_directories(intel_app.parent_path());
  write_file(intel_app, fixtures::macho(fixtures::kCpuX86_64));
  struct Attempt {
    std::string profile = "nes", version = "1.22.2";
    stdfs::path binary;
    std::optional<stdfs::path> core;
    DownloadControl control = DownloadControl::run;
  };
  // The attempt starts valid, and each step below breaks one more thing without undoing the
  // others, going from the last check to the first. The expected error is always the new step's,
  // which pins the order: control, profile, asked version, executable file and architecture, core
  // file and architecture, reported version, core identity.
  Attempt attempt;
  attempt.binary = binary;
  attempt.core = core;
  // The probe is reset to the right answer so that only the steps' breaks take effect.
  script(probe, "echo 'Version: 1.22.2'");
  struct Step {
    std::string name;
    std::function<void(Attempt&)> breaks;
    LauncherError error;
  };
  for (const Step& step : std::vector<Step>{
           {"a core not reviewed", [&](auto& a) { a.core = dir_ / "other.dylib"; }, core_not_reviewed()},
           {"another version reported", [&](auto&) { script(probe, "echo 'Version: 1.22.3'"); },
            version_reported()},
           {"an Intel core", [&](auto& a) { a.core = dir_ / "intel.dylib"; }, native_required()},
           {"no core file", [&](auto& a) { a.core = dir_ / "no-core.dylib"; }, errors::filesystem()},
           {"an Intel executable", [&](auto& a) { a.binary = intel_app; }, native_required()},
           {"no executable file", [&](auto& a) { a.binary = dir_ / "none"; }, errors::filesystem()},
           {"another version asked for", [](auto& a) { a.version = "1.22.1"; }, version_not_profile()},
           {"no profile", [](auto& a) { a.profile = "dreamcast"; }, profile_unavailable()},
           {"cancelled", [](auto& a) { a.control = DownloadControl::cancel; },
            LauncherError{"DOWNLOAD_CANCELED", "Instalação cancelada."}},
       }) {
    SCOPED_TRACE(step.name);
    step.breaks(attempt);
    const auto control = rt::watch<DownloadControl>(attempt.control);
    const auto result = register_emulator_controlled(emulators, attempt.profile, attempt.binary, attempt.core,
                                                     attempt.version, control.receiver);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), step.error);
    // Every refused attempt leaves the registration stored by the success case untouched.
    EXPECT_EQ(emulators.registration("nes").value(), stored);
  }
}

// The executable is an x64 PE file whose digest is the reviewed PPSSPP package's executable
// digest. installed.txt beside it names a folder under the data root, which the registration
// returns, canonical, as memstick_directory.
TEST_F(Registration, PpssppOnWindows) {
  const std::string exe = fixtures::pe_x64("ppsspp");
  const stdfs::path binary = dir_ / "PPSSPP/PPSSPPWindows64.exe";
  stdfs::create_directories(binary.parent_path());
  write_file(binary, exe);
  write_file(binary.parent_path() / "installed.txt", (root_ / "saves/psp").string());
  list_ = "[" +
          testing::reviewed_package_json("ppsspp-test", "PPSSPP", "1.20.4", "windowsX64",
                                         std::string(64, 'a'), 1, "PPSSPPWindows64.exe", sha256_hex(exe)) +
          "]";
  options_.reviewed_packages = list_;
  // No probe on Windows: a runner that fails every call proves it.
  options_.run_command = [](const CommandRequest&) -> Result<CommandOutput> {
    return fail(errors::filesystem());
  };
  const EmulatorManager emulators = manager(HostTarget::windows_x64);
  // PPSSPP takes no core, so passing one, even the executable itself, is CORE_UNEXPECTED.
  EXPECT_EQ(code_of(register_emulator(emulators, "psp", binary, binary, "1.20.4")), "CORE_UNEXPECTED");
  const auto registered = register_emulator(emulators, "psp", binary, std::nullopt, "1.20.4");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->memstick_directory, stdfs::canonical(root_ / "saves/psp"));
  EXPECT_FALSE(registered->core_identity_verified);

  // New bytes at the same path no longer match the reviewed digest, so registration is refused and
  // the earlier registration stays stored.
  write_file(binary, fixtures::pe_x64("another build"));
  const auto other = register_emulator(emulators, "psp", binary, std::nullopt, "1.20.4");
  EXPECT_EQ(code_of(other), "PACKAGE_REQUIRED");
  EXPECT_EQ(other.error().message, "Selecione o executável do pacote oficial revisado do PPSSPP.");
  EXPECT_EQ(emulators.registration("psp").value(), *registered);
}

// melonDS here is an x86_64 build on an arm64 Mac host, so registration needs the arch tool to
// succeed. The executable must also be the one inside the installed package's folder, not equal
// bytes elsewhere.
TEST_F(Registration, StandaloneFromItsInstalledPackage) {
  const std::string exe = fixtures::macho(fixtures::kCpuX86_64, "melonDS");
  const std::string entry = "melonDS.app/Contents/MacOS/melonDS";
  stdfs::create_directories(dir_ / "tree/melonDS.app/Contents/MacOS");
  write_file(dir_ / "tree" / entry, exe);
  ASSERT_EQ(run_tool({"zip", "-q", "-r", (dir_ / "melon.zip").string(), "."}, dir_ / "tree"), 0);
  const std::string zip = read_file(dir_ / "melon.zip");
  list_ = "[" +
          testing::reviewed_package_json("melonds-test", "melonDS", "1.1", "macX64", sha256_hex(zip),
                                         zip.size(), entry, sha256_hex(exe)) +
          "]";
  options_.reviewed_packages = list_;
  // An arch tool that exits 0 lets the x86_64 executable pass; the later one that exits 1 gives
  // ROSETTA_REQUIRED.
  options_.tools.arch = script(dir_ / "arch", "exit 0");
  const EmulatorManager emulators = manager(HostTarget::mac_arm64);
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  const auto installed =
      emulators.import_emulator_package("melonds-test", dir_ / "melon.zip", control.receiver);
  ASSERT_TRUE(installed) << installed.error();

  // The same bytes outside the package folder are refused.
  EXPECT_EQ(code_of(register_emulator(emulators, "nds", dir_ / "tree" / entry, std::nullopt, "1.1")),
            "PACKAGE_REQUIRED");
  {
    // While the emulator's data lock is held, registration is EMULATOR_RUNNING; the lock is
    // released at the end of this block.
    auto running = lock_emulator_data(root_, EmulatorKind::melon_ds, HostTarget::mac_arm64, options_);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(code_of(register_emulator(emulators, "nds", installed->executable, std::nullopt, "1.1")),
              "EMULATOR_RUNNING");
  }
  EXPECT_EQ(code_of(register_emulator(emulators, "nds", installed->executable, installed->executable, "1.1")),
            "CORE_UNEXPECTED");
  // A new manager is built because managers take options_ when they are created. emulators keeps
  // the succeeding arch tool, which is why the following registration passes.
  options_.tools.arch = script(dir_ / "arch-none", "exit 1");
  EXPECT_EQ(code_of(register_emulator(manager(HostTarget::mac_arm64), "nds", installed->executable,
                                      std::nullopt, "1.1")),
            "ROSETTA_REQUIRED");
  const auto registered = register_emulator(emulators, "nds", installed->executable, std::nullopt, "1.1");
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_TRUE(registered->data_directory);
  EXPECT_EQ(emulators.registration("nds").value(), *registered);
}

}  // namespace
}  // namespace launcher
