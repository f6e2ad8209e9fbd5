#include "emulators/package_install.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_manager.hpp"
#include "support/digest.hpp"
#include "support/file_lock.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"
#include "testing/mount_namespace.hpp"
#include "testing/open_interposer.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using fixtures::read_file;
using fixtures::run_tool;
using fixtures::write_file;
using testing::code_of;
using testing::count_entries;
using Links = std::map<std::string, std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;

const Links kFrameworkLinks = {
    {"App.app/Contents/Frameworks/X.framework/Resources", "Versions/Current/Resources"},
    {"App.app/Contents/Frameworks/X.framework/Versions/Current", "A"},
    {"App.app/Contents/Frameworks/X.framework/X", "Versions/Current/X"},
};
const std::string kEntry = "App.app/Contents/MacOS/app";

Files app_files(std::string executable) {
  return {{kEntry, std::move(executable)},
          {"App.app/Contents/Info.plist", "<plist/>"},
          {"App.app/Contents/Frameworks/X.framework/Versions/A/X", "framework code"},
          {"App.app/Contents/Frameworks/X.framework/Versions/A/Resources/r.txt", "resource"}};
}

// The app with a resource large enough to take several chunks to write.
Files files_with_data(std::string executable) {
  Files files = app_files(std::move(executable));
  files.emplace_back("App.app/Contents/Resources/data", std::string(300 * 1024, 'd'));
  return files;
}

// The free-space probe extraction asks before every chunk it writes: always
// plenty of room, and on its `at`-th question `step` runs first.
class SteppingDiskSpace final : public DiskSpace {
 public:
  SteppingDiskSpace(std::size_t at, std::function<void()> step) : at_(at), step_(std::move(step)) {}
  IoResult<std::uint64_t> available(const stdfs::path&) const override {
    if (++asked_ == at_) step_();
    return std::uint64_t{1} << 40;
  }

 private:
  std::size_t at_;
  std::function<void()> step_;
  mutable std::atomic<std::size_t> asked_{0};
};

stdfs::path package_staging(const stdfs::path& root, const std::string& package_id) {
  return root / "emulators" / "staging" / package_id;
}

// The staging folders imports of one package left, and whether each holds a
// receipt.
std::vector<bool> staging_receipts(const stdfs::path& root, const std::string& package_id) {
  std::vector<bool> receipts;
  if (!stdfs::exists(package_staging(root, package_id))) return receipts;
  for (const auto& entry : stdfs::directory_iterator(package_staging(root, package_id)))
    receipts.push_back(stdfs::exists(entry.path() / "receipt.json"));
  return receipts;
}

ino_t inode_of(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::size_t regular_files_below(const stdfs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder))
    count += entry.is_regular_file() && !entry.is_symlink() ? 1 : 0;
  return count;
}

// One import in a child process that this process traces, killed at one of
// its system calls.
using testing::kNeverKill;
using testing::run_traced;
using testing::TracedRun;

// An import on a thread of its own that stops inside its extraction, at its
// first free-space question, until it is let go: at the latest when the
// helper goes, before its thread is joined.
class HeldImport {
 public:
  HeldImport(EmulatorOptions options, const stdfs::path& root, const EmulatorPackage& package,
             const stdfs::path& release, const ControlReceiver& control) {
    options.package_fetch.disk = std::make_shared<SteppingDiskSpace>(1, [this] {
      reached();
      release_.wait();
    });
    manager_.emplace(
        EmulatorManager::create(root / "library.sqlite", root, HostTarget::mac_arm64, options).value());
    thread_ = std::jthread([this, package, release, &control] {
      result_ = manager_->import_package(package, release, control);
      done_ = true;
      reached();
    });
  }
  HeldImport(const HeldImport&) = delete;
  HeldImport& operator=(const HeldImport&) = delete;
  ~HeldImport() { let_go(); }

  // Whether the import is inside its extraction, rather than over already.
  bool wait_inside() {
    inside_.wait();
    return !done_;
  }
  Result<InstalledEmulatorPackage> finish() {
    let_go();
    thread_.join();
    return result_;
  }

 private:
  void reached() {
    if (!reached_.exchange(true)) inside_.count_down();
  }
  void let_go() {
    if (!released_.exchange(true)) release_.count_down();
  }

  std::latch inside_{1}, release_{1};
  std::atomic<bool> reached_{false}, released_{false}, done_{false};
  std::optional<EmulatorManager> manager_;
  Result<InstalledEmulatorPackage> result_ = fail(errors::filesystem());
  std::jthread thread_;
};

class PackageInstall : public ::testing::Test {
 protected:
  EmulatorManager manager(HostTarget host = HostTarget::mac_arm64) {
    stdfs::create_directories(root_);
    return EmulatorManager::create(dir_ / "library.sqlite", root_, host, options_).value();
  }

  // A folder holding `files` and `links`, made fresh under work/.
  stdfs::path tree(const std::string& name, const Files& files, const Links& links = {}) {
    const stdfs::path folder = dir_ / "work" / name;
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    for (const auto& [path, bytes] : files) {
      stdfs::create_directories((folder / path).parent_path());
      write_file(folder / path, bytes);
    }
    for (const auto& [path, target] : links) {
      stdfs::create_directories((folder / path).parent_path());
      stdfs::create_symlink(target, folder / path);
    }
    return folder;
  }

  // The folder packed by the real tool a package of `format` comes from.
  stdfs::path pack(const stdfs::path& folder, const std::string& format) {
    const stdfs::path out = folder.string() + "." + format;
    stdfs::remove(out);
    int status = -1;
    if (format == "zip") status = run_tool({"zip", "-q", "-r", "-y", out, "."}, folder);
    if (format == "7z") status = run_tool({"7zz", "a", "-snl", "-bso0", "-bsp0", out, "."}, folder);
    if (format == "tar.xz")
      status = run_tool({"sh", "-c", "tar -cf - * | xz > '" + out.string() + "'"}, folder);
    if (format == "dmg") status = run_tool({"sh", "-c", "tar -cf '" + out.string() + "' *"}, folder);
    EXPECT_EQ(status, 0) << format;
    return out;
  }

  static EmulatorPackage record(const std::string& id, const std::string& format, const stdfs::path& release,
                                const std::string& executable, const Links& links = {}) {
    EmulatorPackage package;
    package.id = id;
    package.name = "melonDS";
    package.version = "1.1";
    package.targets = {HostTarget::mac_arm64, HostTarget::mac_x64};
    package.url = "https://example.invalid/" + id;
    package.format = format;
    package.size_bytes = stdfs::file_size(release);
    package.sha256 = fixtures::file_sha256_hex(release);
    package.max_expanded_bytes = 64 << 20;
    package.entrypoint = kEntry;
    package.binary_sha256 = sha256_hex(executable);
    package.links = links;
    package.license = "GPL";
    package.source = "https://example.invalid/";
    package.observed_at = "2026-09-28";
    return package;
  }

  stdfs::path version_folder(const EmulatorPackage& package) const {
    return root_ / "emulators" / "packages" / package.id / package.sha256;
  }

  // A copy of the package's version folder at `to`, links kept as links, so a
  // test can change it without touching the installed one.
  void copy_version_folder(const EmulatorPackage& package, const stdfs::path& to) const {
    stdfs::copy(version_folder(package), to,
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }

  // A disk-image tool that unpacks the tar it is given at the mount point and
  // exits with the scripted statuses; every call is logged. The shell command
  // `on_detach` runs at the detach, with the mount point in "$2".
  void fake_disk_tool(int attach_status, int detach_status, const std::string& on_detach = "") {
    const stdfs::path script = dir_ / "hdiutil";
    write_file(script, "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "tool.log").string() +
                           "'\n"
                           "if [ \"$1\" = attach ]; then\n"
                           "  [ " +
                           std::to_string(attach_status) + " = 0 ] || exit " + std::to_string(attach_status) +
                           "\n  mkdir -p \"$6\" && tar -xf \"$7\" -C \"$6\" && exit 0\n  exit 9\nfi\n" +
                           on_detach + "\nexit " + std::to_string(detach_status) + "\n");
    ::chmod(script.c_str(), 0755);
    options_.tools.hdiutil = script;
  }

  testing::TempDir dir_;
  stdfs::path root_ = dir_ / "data";
  EmulatorOptions options_;
  rt::WatchPair<DownloadControl> control_ = rt::watch<DownloadControl>(DownloadControl::run);
};

TEST_F(PackageInstall, ArchivesOfEachFormatInstallOnceAndVerify) {
  const std::string executable = fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64});
  for (const std::string format : {"zip", "7z", "tar.xz"}) {
    SCOPED_TRACE(format);
    const Links links = format == "tar.xz" ? Links{} : kFrameworkLinks;
    const stdfs::path release = pack(tree("app-" + format, app_files(executable), links), format);
    const EmulatorPackage package = record("pkg-" + format, format, release, executable, links);
    const EmulatorManager emulators = manager();

    const auto installed = emulators.import_package(package, release, control_.receiver);
    ASSERT_TRUE(installed) << installed.error();
    const stdfs::path content = stdfs::canonical(version_folder(package) / "content");
    EXPECT_EQ(installed->package_id, package.id);
    EXPECT_EQ(installed->content, content);
    EXPECT_EQ(installed->executable, content / kEntry);
    EXPECT_EQ(installed->version, "1.1");
    EXPECT_EQ(stdfs::status(content / kEntry).permissions() & stdfs::perms::all,
              static_cast<stdfs::perms>(0755));

    // The receipt lists every file as written, with the reviewed links.
    const auto receipt = PackageReceipt::from_json(
        json::parse_strict(read_file(version_folder(package) / "receipt.json")).value());
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->package_id, package.id);
    EXPECT_EQ(receipt->archive_sha256, package.sha256);
    EXPECT_EQ(receipt->links, links);
    std::map<std::string, std::string> listed;
    for (const InstalledFile& file : receipt->files) {
      listed[file.path] = file.sha256;
      EXPECT_EQ(file.size_bytes, stdfs::file_size(content / file.path));
    }
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : app_files(executable)) expected[path] = sha256_hex(bytes);
    EXPECT_EQ(listed, expected);
    for (const auto& [path, target] : links) EXPECT_EQ(stdfs::read_symlink(content / path), target);

    // The second import only checks what is there.
    const std::size_t staged = count_entries(root_ / "emulators" / "staging");
    const auto again = emulators.import_package(package, release, control_.receiver);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *installed);
    EXPECT_EQ(count_entries(root_ / "emulators" / "staging"), staged);
  }
}

TEST_F(PackageInstall, ReceiptIsWrittenCompactInItsOrder) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const Files files = {{kEntry, executable}};
  const stdfs::path release = pack(tree("single", files, {{"App.app/l", "Contents"}}), "zip");
  const EmulatorPackage package = record("single", "zip", release, executable, {{"App.app/l", "Contents"}});
  ASSERT_TRUE(manager().import_package(package, release, control_.receiver));
  const std::string digest = sha256_hex(executable);
  EXPECT_EQ(read_file(version_folder(package) / "receipt.json"),
            R"({"packageId":"single","archiveSha256":")" + package.sha256 + R"(","files":[{"path":")" +
                kEntry + R"(","sizeBytes":)" + std::to_string(executable.size()) + R"(,"sha256":")" + digest +
                R"("}],"links":{"App.app/l":"Contents"}})");
  // The array form reads the same.
  const std::string array = R"(["single",")" + package.sha256 + R"(",[[")" + kEntry + R"(",)" +
                            std::to_string(executable.size()) + R"(,")" + digest +
                            R"("]],{"App.app/l":"Contents"}])";
  EXPECT_EQ(PackageReceipt::from_json(json::parse_strict(array).value()).value(),
            PackageReceipt::from_json(
                json::parse_strict(read_file(version_folder(package) / "receipt.json")).value())
                .value());
}

TEST_F(PackageInstall, TheReleaseFileMustBeTheReviewedOne) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("app", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage good = record("app", "zip", release, executable, kFrameworkLinks);
  EmulatorPackage shorter = good, longer = good, other = good;
  shorter.size_bytes -= 1;
  longer.size_bytes += 1;
  other.sha256[0] = other.sha256[0] == 'a' ? 'b' : 'a';
  const EmulatorManager emulators = manager();
  for (const EmulatorPackage* package : {&shorter, &longer, &other}) {
    const auto result = emulators.import_package(*package, release, control_.receiver);
    EXPECT_EQ(code_of(result), "PACKAGE_CHECKSUM");
  }
  // Refused before the package folder, its lock or a staging folder exist.
  EXPECT_FALSE(stdfs::exists(root_ / "emulators" / "packages" / "app"));
  EXPECT_FALSE(stdfs::exists(root_ / "emulators" / "staging"));

  // A link to the right file is refused.
  stdfs::create_symlink(release, dir_ / "link.zip");
  EXPECT_EQ(code_of(emulators.import_package(good, dir_ / "link.zip", control_.receiver)),
            "UNSAFE_MANAGED_PATH");

  // The formats are compared exactly.
  for (const std::string format : {"ZIP", "rar", "", "tar.gz"}) {
    EmulatorPackage odd = good;
    odd.format = format;
    EXPECT_EQ(code_of(emulators.import_package(odd, release, control_.receiver)), "PACKAGE_FORMAT") << format;
  }
  EXPECT_FALSE(stdfs::exists(version_folder(good)));

  // A request to stop before the start leaves nothing behind.
  control_.sender.send(DownloadControl::cancel);
  EXPECT_EQ(code_of(emulators.import_package(good, release, control_.receiver)), "DOWNLOAD_CANCELED");
}

// A release file above the executables' 512 MiB ceiling, of exactly the
// reviewed size and digest, installs: its reviewed size bounds its hash. The
// room between its entries and its directory is a hole, so it costs no disk.
TEST_F(PackageInstall, AReleaseFileOverTheExecutableCeilingInstalls) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path small = pack(tree("large", app_files(executable), kFrameworkLinks), "zip");
  const stdfs::path release = dir_ / "large.zip";
  fixtures::write_sparse_zip(release, read_file(small), kBinaryHashLimit + 4096);
  const EmulatorPackage package = record("large", "zip", release, executable, kFrameworkLinks);
  ASSERT_GT(package.size_bytes, kBinaryHashLimit);

  const auto installed = manager().import_package(package, release, control_.receiver);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(installed->executable), executable);
  EXPECT_TRUE(verify_package(package, version_folder(package)));
}

// The placeholder pins of the built-in list can never be met by a real file.
TEST_F(PackageInstall, UnpinnedPackagesFailClosed) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("app", app_files(executable)), "zip");
  const stdfs::path empty = dir_ / "empty";
  write_file(empty, "");
  const EmulatorManager emulators = manager();
  for (const stdfs::path& file : {release, empty})
    EXPECT_EQ(code_of(emulators.import_emulator_package("melonds-mac-1.1", file, control_.receiver)),
              "PACKAGE_CHECKSUM");
  EXPECT_EQ(code_of(emulators.import_emulator_package("melonds-windows-1.1", release, control_.receiver)),
            "EMULATOR_ARCHITECTURE");
  EXPECT_EQ(code_of(emulators.import_emulator_package("melonds", release, control_.receiver)),
            "PACKAGE_UNKNOWN");
}

TEST_F(PackageInstall, LinksMustBeExactlyTheReviewedOnes) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  Links fewer = kFrameworkLinks;
  fewer.erase(fewer.begin());
  Links more = kFrameworkLinks;
  more["App.app/extra"] = "Contents";
  const EmulatorManager emulators = manager();
  for (const Links& in_archive : {fewer, more}) {
    const stdfs::path release = pack(tree("app", app_files(executable), in_archive), "zip");
    const EmulatorPackage package = record("links", "zip", release, executable, kFrameworkLinks);
    EXPECT_EQ(code_of(emulators.import_package(package, release, control_.receiver)), "INVALID_ARCHIVE");
    EXPECT_FALSE(stdfs::exists(version_folder(package)));
  }
}

TEST_F(PackageInstall, EighteenThousandEntriesFitSevenZipOnly) {
  Files files = {{kEntry, fixtures::macho(fixtures::kCpuArm64)}};
  for (int i = 0; i < 18'000; ++i)
    files.emplace_back("App.app/r/" + std::to_string(i % 100) + "/" + std::to_string(i), "");
  const stdfs::path folder = tree("many", files);
  const EmulatorManager emulators = manager();
  for (const std::string format : {"7z", "zip"}) {
    SCOPED_TRACE(format);
    const stdfs::path release = pack(folder, format);
    const EmulatorPackage package = record("many-" + format, format, release, files.front().second);
    const auto result = emulators.import_package(package, release, control_.receiver);
    EXPECT_EQ(code_of(result), format == "7z" ? "ok" : "ARCHIVE_LIMIT_EXCEEDED");
  }
}

TEST_F(PackageInstall, TheExecutableMustFitTheHost) {
  struct Case {
    std::string executable;
    HostTarget host;
    std::string code;
  };
  const EmulatorManager arm = manager(HostTarget::mac_arm64);
  for (const Case& c : std::vector<Case>{
           {fixtures::macho(fixtures::kCpuX86_64), HostTarget::mac_arm64, "ok"},
           {fixtures::macho(fixtures::kCpuArm64), HostTarget::mac_x64, "EMULATOR_ARCHITECTURE"},
           {fixtures::pe_x64(), HostTarget::mac_arm64, "EMULATOR_ARCHITECTURE"},
           {fixtures::pe_x64(), HostTarget::windows_x64, "ok"},
           {fixtures::pe_x64(), HostTarget::unsupported, "EMULATOR_ARCHITECTURE"},
           {"not an executable", HostTarget::mac_arm64, "INVALID_BINARY"},
       }) {
    const stdfs::path release = pack(tree("arch", {{kEntry, c.executable}}), "zip");
    EmulatorPackage package = record("arch", "zip", release, c.executable);
    const auto result = manager(c.host).import_package(package, release, control_.receiver);
    EXPECT_EQ(code_of(result), c.code);
    if (!result) {
      EXPECT_FALSE(stdfs::exists(version_folder(package)));
    }
    if (!result && c.code == "EMULATOR_ARCHITECTURE") {
      EXPECT_EQ(result.error().message, "O executável extraído não corresponde a este computador.");
    }
    stdfs::remove_all(root_ / "emulators" / "packages");
  }
  // A wrong executable digest.
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("digest", {{kEntry, executable}}), "zip");
  EmulatorPackage package = record("digest", "zip", release, executable);
  package.binary_sha256 = sha256_hex("another");
  EXPECT_EQ(code_of(arm.import_package(package, release, control_.receiver)), "PACKAGE_CHECKSUM");
  package.binary_sha256.reset();
  EXPECT_EQ(code_of(arm.import_package(package, release, control_.receiver)), "ok");
}

TEST_F(PackageInstall, WindowsPpssppIsPointedAtTheSaveFolder) {
  const std::string executable = fixtures::pe_x64();
  const stdfs::path release = pack(tree("ppsspp", {{"PPSSPPWindows64.exe", executable}}), "zip");
  EmulatorPackage package = record("ppsspp-windows-1.20.4", "zip", release, executable);
  package.entrypoint = "PPSSPPWindows64.exe";
  const auto installed = manager(HostTarget::windows_x64).import_package(package, release, control_.receiver);
  ASSERT_TRUE(installed) << installed.error();
  const std::string saves = stdfs::canonical(root_ / "saves" / "psp").string();
  EXPECT_EQ(read_file(installed->content / "installed.txt"), saves);
  const auto receipt = PackageReceipt::from_json(
                           json::parse_strict(read_file(version_folder(package) / "receipt.json")).value())
                           .value();
  EXPECT_EQ(receipt.files.back(), (InstalledFile{"installed.txt", saves.size(), sha256_hex(saves)}));
}

TEST_F(PackageInstall, AnInstallationElsewhereMakesItBusy) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("app", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("busy", "zip", release, executable, kFrameworkLinks);
  stdfs::create_directories(root_ / "emulators" / "packages" / "busy");
  auto held = FileLock::try_acquire_path(root_ / "emulators" / "packages" / "busy" / "install.lock");
  ASSERT_TRUE(held);
  const auto busy = manager().import_package(package, release, control_.receiver);
  EXPECT_EQ(code_of(busy), "PACKAGE_BUSY");
  EXPECT_EQ(busy.error().message, "Este emulador já está sendo preparado.");
  held->release();
  EXPECT_EQ(code_of(manager().import_package(package, release, control_.receiver)), "ok");
}

// A folder bound from elsewhere at the package's staging folder itself is not
// the launcher's: the import stops with FILESYSTEM_ERROR before anything in it
// is removed, and before anything is unpacked into it.
TEST_F(PackageInstall, AStagingFolderThatIsItselfAMountStopsTheImport) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("bound", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("bound", "zip", release, executable, kFrameworkLinks);
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::create_directories(elsewhere / "sub");
  write_file(elsewhere / "keep.txt", "mine");
  write_file(elsewhere / "sub/deep.txt", "mine too");
  const auto kept = testing::snapshot_tree(elsewhere);
  stdfs::create_directories(package_staging(root_, package.id));
  bool unpacked = false;
  options_.package_fetch.disk = std::make_shared<SteppingDiskSpace>(1, [&] { unpacked = true; });
  const int code = testing::run_with_mounts({{package_staging(root_, package.id), elsewhere}}, [&] {
    const auto imported = manager().import_package(package, release, control_.receiver);
    if (unpacked) return 3;
    if (imported) return 1;
    return imported.error() == errors::filesystem() ? 0 : 2;
  });
  if (code == testing::kNoMountNamespace) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  EXPECT_EQ(code, 0) << "1: installed; 2: another error; 3: unpacked into the bound folder";
  EXPECT_EQ(testing::snapshot_tree(elsewhere), kept);
  EXPECT_FALSE(stdfs::exists(version_folder(package)));
}

// Pause and cancel asked for while the archive is being written: the import
// ends there with the extractor's own error, removes its staging folder with
// what it had written, creates no version folder and lets go of the lock; the
// next import starts over in a staging folder of its own.
TEST_F(PackageInstall, AStopDuringExtractionLeavesNoStagingAndNoVersionFolder) {
  const std::string executable = fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64});
  Files files = app_files(executable);
  for (int i = 0; i < 4; ++i)
    files.emplace_back("App.app/Contents/Resources/data-" + std::to_string(i),
                       std::string(200 * 1024, static_cast<char>('a' + i)));
  struct Case {
    std::string format;
    DownloadControl stop;
    LauncherError error;
  };
  const LauncherError paused{"DOWNLOAD_PAUSED",
                             "Instalação pausada. Os arquivos baixados foram preservados."};
  const LauncherError canceled{"DOWNLOAD_CANCELED", "Instalação cancelada."};
  fake_disk_tool(0, 0);
  for (const Case& c : std::vector<Case>{{"zip", DownloadControl::cancel, canceled},
                                         {"7z", DownloadControl::cancel, canceled},
                                         {"tar.xz", DownloadControl::cancel, canceled},
                                         {"dmg", DownloadControl::cancel, canceled},
                                         {"zip", DownloadControl::pause, paused},
                                         {"7z", DownloadControl::pause, paused}}) {
    SCOPED_TRACE(c.format + (c.stop == DownloadControl::pause ? " paused" : " canceled"));
    stdfs::remove_all(root_);
    stdfs::remove(dir_ / "tool.log");
    const Links links = c.format == "tar.xz" ? Links{} : kFrameworkLinks;
    const stdfs::path release = pack(tree("stop-" + c.format, files, links), c.format);
    EmulatorPackage package = record("stop-" + c.format, c.format, release, executable, links);
    if (c.format == "dmg") package.bundle_root = "App.app";
    control_.sender.send(DownloadControl::run);
    // Asked before the third chunk is written, when the extraction has
    // written files into its staging folder.
    std::size_t written = 0;
    options_.package_fetch.disk = std::make_shared<SteppingDiskSpace>(3, [&, stop = c.stop] {
      written = regular_files_below(package_staging(root_, package.id));
      control_.sender.send(stop);
    });

    const auto stopped = manager().import_package(package, release, control_.receiver);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), c.error);
    EXPECT_GE(written, 1u);
    EXPECT_FALSE(stdfs::exists(version_folder(package)));
    EXPECT_EQ(staging_receipts(root_, package.id), std::vector<bool>{});
    EXPECT_TRUE(FileLock::try_acquire_path(version_folder(package).parent_path() / "install.lock"));
    if (c.format == "dmg") {
      EXPECT_NE(read_file(dir_ / "tool.log").find("\ndetach "), std::string::npos) << "left attached";
    }

    options_.package_fetch.disk = std::make_shared<SystemDiskSpace>();
    control_.sender.send(DownloadControl::run);
    const auto installed = manager().import_package(package, release, control_.receiver);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(verify_package(package, version_folder(package)));
    EXPECT_EQ(staging_receipts(root_, package.id), std::vector<bool>{});
  }
}

// Two imports of one package in this process, each through its own manager
// and so its own opening of the lock file: while the first is inside its
// extraction, the second is refused at once and leaves nothing; afterwards
// the same import only checks what the first installed.
TEST_F(PackageInstall, ASecondImportWhileOneExtractsIsBusy) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("both", files_with_data(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("both", "zip", release, executable, kFrameworkLinks);
  stdfs::create_directories(root_);
  HeldImport first(options_, root_, package, release, control_.receiver);
  ASSERT_TRUE(first.wait_inside()) << "the first import never reached its extraction";

  const EmulatorManager second_manager = manager();
  const auto second = second_manager.import_package(package, release, control_.receiver);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (LauncherError{"PACKAGE_BUSY", "Este emulador já está sendo preparado."}));
  EXPECT_FALSE(stdfs::exists(version_folder(package)));
  EXPECT_EQ(staging_receipts(root_, package.id).size(), 1u)
      << "the refused import made or removed a staging folder";

  const auto installed = first.finish();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(staging_receipts(root_, package.id), std::vector<bool>{});
  const auto again = second_manager.import_package(package, release, control_.receiver);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *installed);
  EXPECT_EQ(staging_receipts(root_, package.id), std::vector<bool>{});
}

// Imports started together, as they come: each one installs, is refused as
// busy, or finds the finished version folder; one version folder results,
// whole, and no attempt is left half done.
TEST_F(PackageInstall, ImportsStartedTogetherLeaveOneWholeVersionFolder) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("race", app_files(executable), kFrameworkLinks), "7z");
  const EmulatorPackage package = record("race", "7z", release, executable, kFrameworkLinks);
  constexpr int kImports = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    stdfs::remove_all(root_);
    std::vector<EmulatorManager> managers;
    for (int i = 0; i < kImports; ++i) managers.push_back(manager());
    std::vector<Result<InstalledEmulatorPackage>> results(
        kImports, Result<InstalledEmulatorPackage>(fail(errors::filesystem())));
    {
      std::latch start(kImports);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kImports; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = managers[i].import_package(package, release, control_.receiver);
        });
    }
    const auto whole = verify_package(package, version_folder(package));
    ASSERT_TRUE(whole) << whole.error();
    int installed = 0;
    for (const auto& result : results) {
      if (result) {
        ++installed;
        EXPECT_EQ(*result, *whole);
      } else {
        EXPECT_EQ(result.error(), package_busy());
      }
    }
    EXPECT_GE(installed, 1);
    EXPECT_EQ(staging_receipts(root_, package.id), std::vector<bool>{});
  }
}

// Two packages installed at once, each under its own lock and in its own
// staging folder: while the first is held inside its extraction, an attempt
// of the second that is cancelled removes only its own folder, the next one
// removes what a killed one left and installs, and the first then goes on
// and installs, its staging folder untouched by the other's work.
TEST_F(PackageInstall, DifferentPackagesInstallAtOnceEachInItsOwnStagingFolder) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const Files files = files_with_data(executable);
  const stdfs::path first_release = pack(tree("first", files, kFrameworkLinks), "zip");
  const EmulatorPackage first_package = record("first", "zip", first_release, executable, kFrameworkLinks);
  const stdfs::path second_release = pack(tree("second", files, kFrameworkLinks), "7z");
  const EmulatorPackage second_package = record("second", "7z", second_release, executable, kFrameworkLinks);
  stdfs::create_directories(root_);

  HeldImport first(options_, root_, first_package, first_release, control_.receiver);
  ASSERT_TRUE(first.wait_inside()) << "the first import never reached its extraction";
  ASSERT_EQ(staging_receipts(root_, first_package.id), std::vector<bool>{false});
  const stdfs::path held = stdfs::directory_iterator(package_staging(root_, first_package.id))->path();

  auto second_control = rt::watch<DownloadControl>(DownloadControl::run);
  EmulatorOptions cancelling = options_;
  cancelling.package_fetch.disk =
      std::make_shared<SteppingDiskSpace>(2, [&] { second_control.sender.send(DownloadControl::cancel); });
  const EmulatorManager cancelled =
      EmulatorManager::create(root_ / "library.sqlite", root_, HostTarget::mac_arm64, cancelling).value();
  EXPECT_EQ(code_of(cancelled.import_package(second_package, second_release, second_control.receiver)),
            "DOWNLOAD_CANCELED");
  EXPECT_EQ(staging_receipts(root_, second_package.id), std::vector<bool>{});

  const stdfs::path killed =
      package_staging(root_, second_package.id) / "e1b1f3c6-3f57-4c1e-9c55-2d0b6d1f7a10";
  stdfs::create_directories(killed / "content/App.app");
  write_file(killed / "content/App.app/half", "half written");
  const auto second = manager().import_package(second_package, second_release, control_.receiver);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(count_entries(package_staging(root_, second_package.id)), 0u);

  EXPECT_TRUE(stdfs::is_directory(held / "content"));
  EXPECT_EQ(staging_receipts(root_, first_package.id), std::vector<bool>{false});
  const auto installed = first.finish();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(verify_package(first_package, version_folder(first_package)));
  EXPECT_TRUE(verify_package(second_package, version_folder(second_package)));
  EXPECT_EQ(count_entries(package_staging(root_, first_package.id)), 0u);
}

// The import killed outright at system calls spread over its whole run, and
// at every one near a flush or the final rename: each time the package folder
// holds no version folder or a whole one that verifies, and the next import
// (the lock is free again) ends with the package installed, extracting again
// only when no version folder was there, and with whatever the killed attempt
// left in its staging folder gone.
TEST_F(PackageInstall, AnImportKilledAnywhereLeavesNoVersionFolderOrAWholeOne) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  Files files = app_files(executable);
  for (int i = 0; i < 3; ++i)
    files.emplace_back("App.app/Contents/Resources/data-" + std::to_string(i),
                       std::string(96 * 1024 + i, static_cast<char>('k' + i)));
  const stdfs::path release = pack(tree("killed", files, kFrameworkLinks), "zip");
  const EmulatorPackage package = record("killed", "zip", release, executable, kFrameworkLinks);
  const stdfs::path runs = dir_ / "runs";
  auto root_of = [&](long run) { return runs / std::to_string(run) / "data"; };
  auto import_in = [&](const stdfs::path& root) {
    stdfs::create_directories(root);
    const EmulatorManager emulators =
        EmulatorManager::create(root / "library.sqlite", root, HostTarget::mac_arm64, options_).value();
    return emulators.import_package(package, release, control_.receiver);
  };
  auto version_in = [&](const stdfs::path& root) {
    return root / "emulators" / "packages" / package.id / package.sha256;
  };

  const TracedRun whole = run_traced([&] { return import_in(root_of(0)).has_value(); }, kNeverKill);
  ASSERT_EQ(whole.exit_code, 0);
  ASSERT_GT(whole.stops, 0);
  ASSERT_TRUE(verify_package(package, version_in(root_of(0))));

  // Every stop near the promoting rename and the flushes around it, and a
  // spread of the others.
  const std::set<long> points =
      testing::kill_points(whole, {SYS_renameat2, SYS_renameat, SYS_rename, SYS_fsync}, 2, 40);

  int killed = 0, absent = 0, present = 0, left_behind = 0;
  for (const long point : points) {
    SCOPED_TRACE("killed at system-call stop " + std::to_string(point) + " of " +
                 std::to_string(whole.stops));
    const stdfs::path root = root_of(point + 1);
    const TracedRun run = run_traced([&] { return import_in(root).has_value(); }, point);
    killed += run.killed ? 1 : 0;
    const bool there = stdfs::exists(version_in(root));
    if (there) {
      ++present;
      const auto found = verify_package(package, version_in(root));
      EXPECT_TRUE(found) << found.error();
    } else {
      ++absent;
    }
    left_behind += count_entries(package_staging(root, package.id)) > 0 ? 1 : 0;
    const ino_t folder = there ? inode_of(version_in(root)) : 0;
    // The import ends by checking the version folder it returns.
    const auto next = import_in(root);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(read_file(next->executable), executable);
    EXPECT_EQ(count_entries(package_staging(root, package.id)), 0u);
    if (there) {
      EXPECT_EQ(inode_of(version_in(root)), folder) << "a whole version folder was replaced";
    }
    stdfs::remove_all(root.parent_path());
  }
  EXPECT_GT(killed, 30);
  // Both ends were reached, or the points all fell on one side.
  EXPECT_GT(absent, 0);
  EXPECT_GT(present, 0);
  EXPECT_GT(left_behind, 0) << "no kill fell inside an extraction";
}

TEST_F(PackageInstall, VerifyFindsEveryTamper) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("app", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("tamper", "zip", release, executable, kFrameworkLinks);
  ASSERT_TRUE(manager().import_package(package, release, control_.receiver));
  const stdfs::path pristine = dir_ / "pristine";
  copy_version_folder(package, pristine);
  const std::string receipt = read_file(pristine / "receipt.json");
  const std::string link = "App.app/Contents/Frameworks/X.framework/X";

  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string code;
  };
  const auto replace_receipt = [&](std::string from, std::string to) {
    return [=](const stdfs::path& folder) {
      std::string text = receipt;
      text.replace(text.find(from), from.size(), to);
      stdfs::remove(folder / "receipt.json");
      write_file(folder / "receipt.json", text);
    };
  };
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](const stdfs::path&) {}, "ok"},
           {"one byte of a file",
            [](const stdfs::path& folder) {
              write_file(folder / "content/App.app/Contents/Info.plist", "<plist?>");
            },
            "PACKAGE_CHECKSUM"},
           {"a longer file",
            [](const stdfs::path& folder) {
              write_file(folder / "content/App.app/Contents/Info.plist", "<plist/>\n");
            },
            "PACKAGE_CHECKSUM"},
           {"a missing file",
            [](const stdfs::path& folder) { stdfs::remove(folder / "content/App.app/Contents/Info.plist"); },
            "FILESYSTEM_ERROR"},
           {"an unlisted file", [](const stdfs::path& folder) { write_file(folder / "content/extra", "x"); },
            "ok"},
           {"a link in the receipt", replace_receipt(R"("links":{)", R"("links":{"App.app/y":"Contents",)"),
            "PACKAGE_CHECKSUM"},
           {"another package", replace_receipt(R"("packageId":"tamper")", R"("packageId":"other")"),
            "PACKAGE_CHECKSUM"},
           {"another archive", replace_receipt(package.sha256, std::string(64, 'f')), "PACKAGE_CHECKSUM"},
           {"no files",
            replace_receipt(receipt.substr(receipt.find("[{"), receipt.find("}]") + 2 - receipt.find("[{")),
                            "[]"),
            "PACKAGE_CHECKSUM"},
           {"an extra key", replace_receipt(R"("links":)", R"("extra":1,"links":)"), "INVALID_DATA"},
           {"a link made a file",
            [&](const stdfs::path& folder) {
              stdfs::remove(folder / "content" / link);
              write_file(folder / "content" / link, "x");
            },
            "FILESYSTEM_ERROR"},
           {"a link retargeted",
            [&](const stdfs::path& folder) {
              stdfs::remove(folder / "content" / link);
              stdfs::create_symlink("Versions/A/X", folder / "content" / link);
            },
            "PACKAGE_CHECKSUM"},
           {"a dangling link",
            [&](const stdfs::path& folder) {
              stdfs::remove(folder / "content/App.app/Contents/Frameworks/X.framework/Versions/A/X");
            },
            "FILESYSTEM_ERROR"},
           {"a listed file made a link",
            [](const stdfs::path& folder) {
              stdfs::remove(folder / "content/App.app/Contents/Info.plist");
              stdfs::create_symlink("MacOS/app", folder / "content/App.app/Contents/Info.plist");
            },
            "UNSAFE_MANAGED_PATH"},
           {"a receipt over 16 MiB",
            [](const stdfs::path& folder) {
              stdfs::remove(folder / "receipt.json");
              write_file(folder / "receipt.json", std::string(kMaxReceiptBytes + 1, ' '));
            },
            "PACKAGE_CHECKSUM"},
       }) {
    SCOPED_TRACE(c.name);
    const stdfs::path folder = dir_ / "copy";
    stdfs::remove_all(folder);
    stdfs::copy(pristine, folder, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    c.change(folder);
    EXPECT_EQ(code_of(verify_package(package, folder)), c.code);
  }
  // The entry point must be one of the listed files.
  EmulatorPackage wrong_entry = package;
  wrong_entry.entrypoint = "App.app/Contents/MacOS/other";
  EXPECT_EQ(code_of(verify_package(wrong_entry, pristine)), "PACKAGE_CHECKSUM");
}

// A file a receipt lists is hashed with the listed size as the bound: a
// content file above the executables' ceiling verifies, and the same file one
// byte longer is refused. The file is a hole but for its last bytes.
TEST_F(PackageInstall, AContentFileOverTheExecutableCeilingVerifies) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("content", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("content", "zip", release, executable, kFrameworkLinks);
  ASSERT_TRUE(manager().import_package(package, release, control_.receiver));
  const stdfs::path folder = dir_ / "staged";
  copy_version_folder(package, folder);

  const std::string large = "App.app/Contents/data.pak";
  fixtures::write_sparse_file(folder / "content" / large, kBinaryHashLimit + 1, "end of the data");
  PackageReceipt receipt =
      PackageReceipt::from_json(json::parse_strict(read_file(folder / "receipt.json")).value()).value();
  receipt.files.push_back(
      {large, kBinaryHashLimit + 1, fixtures::file_sha256_hex(folder / "content" / large)});
  stdfs::remove(folder / "receipt.json");
  write_file(folder / "receipt.json", json::write(receipt.to_json()).value());
  const auto verified = verify_package(package, folder);
  EXPECT_TRUE(verified) << verified.error();

  std::ofstream(folder / "content" / large, std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(code_of(verify_package(package, folder)), "PACKAGE_CHECKSUM");
}

TEST_F(PackageInstall, DiskImagesAreAttachedCopiedAndAlwaysDetached) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("image", app_files(executable), kFrameworkLinks), "dmg");
  EmulatorPackage package = record("image", "dmg", release, executable, kFrameworkLinks);
  package.bundle_root = "App.app";
  struct Case {
    std::string name;
    int attach, detach;
    bool bundle_root;
    std::string code;
    std::size_t calls;
  };
  for (const Case& c : std::vector<Case>{
           {"mount refused", 1, 0, true, "PACKAGE_MOUNT", 1},
           {"unmount refused after a good copy", 0, 1, true, "PACKAGE_UNMOUNT", 2},
           {"no bundle root", 0, 0, false, "PACKAGE_CHECKSUM", 2},
           {"no bundle root, unmount refused", 0, 1, false, "PACKAGE_UNMOUNT", 2},
           {"installed", 0, 0, true, "ok", 2},
       }) {
    SCOPED_TRACE(c.name);
    stdfs::remove(dir_ / "tool.log");
    fake_disk_tool(c.attach, c.detach);
    EmulatorPackage each = package;
    if (!c.bundle_root) each.bundle_root.reset();
    const auto result = manager().import_package(each, release, control_.receiver);
    EXPECT_EQ(code_of(result), c.code);
    EXPECT_EQ(stdfs::exists(version_folder(each)), c.code == "ok");
    const std::string log = read_file(dir_ / "tool.log");
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.calls) << log;
    EXPECT_TRUE(log.starts_with("attach -readonly -nobrowse -noautoopen -mountpoint "));
    if (c.calls == 2) {
      EXPECT_NE(log.find("\ndetach "), std::string::npos);
    }
  }
  // No tool at all.
  options_.tools.hdiutil = dir_ / "missing-tool";
  stdfs::remove_all(root_ / "emulators" / "packages");
  EXPECT_EQ(code_of(manager().import_package(package, release, control_.receiver)), "FILESYSTEM_ERROR");
}

// The check before the promoting rename is the last look at the staged copy:
// one that differs from its receipt must never become the version folder,
// which every later import would only check and refuse.
TEST_F(PackageInstall, AStagedFileChangedBeforeThePromotingRenameIsNeverPromoted) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("image", app_files(executable), kFrameworkLinks), "dmg");
  EmulatorPackage package = record("image", "dmg", release, executable, kFrameworkLinks);
  package.bundle_root = "App.app";
  // The receipt takes each file's digest as it is copied; the tool changes a
  // copied file after that, as it detaches the image.
  fake_disk_tool(0, 0, "printf x >> \"$(dirname \"$2\")/content/App.app/Contents/Info.plist\"");
  const EmulatorManager emulators = manager();
  EXPECT_EQ(code_of(emulators.import_package(package, release, control_.receiver)), "PACKAGE_CHECKSUM");
  EXPECT_FALSE(stdfs::exists(version_folder(package)));
  EXPECT_EQ(count_entries(package_staging(root_, package.id)), 0u);

  fake_disk_tool(0, 0);  // the same tool, rewritten to change nothing
  const auto installed = emulators.import_package(package, release, control_.receiver);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(installed->content / "App.app/Contents/Info.plist"), "<plist/>");
}

// The bytes unpacked are the bytes whose size and digest were checked: the
// release file is opened once, for both. A second open, even while the first
// is still open, would be counted.
TEST_F(PackageInstall, TheReleaseFileIsOpenedOncePerImport) {
  const std::string executable = fixtures::macho(fixtures::kCpuArm64);
  const stdfs::path release = pack(tree("app", app_files(executable), kFrameworkLinks), "zip");
  const EmulatorPackage package = record("once", "zip", release, executable, kFrameworkLinks);
  const EmulatorManager emulators = manager();
  // Unpacked, then found installed and checked again.
  for (const char* import : {"first", "again"}) {
    SCOPED_TRACE(import);
    const testing::OpenCounter counter(release);
    ASSERT_TRUE(emulators.import_package(package, release, control_.receiver));
    EXPECT_EQ(counter.opens(), 1u);
  }
}

}  // namespace
}  // namespace launcher
