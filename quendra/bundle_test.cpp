// The bundle as the build installs and packages it: the executable at the
// top of the install folder beside the install marker and the replacement
// helper, and the package holding that folder. An update from the package
// onto the installed folder, through the privileged way, runs the helper the
// installed version carries beside its executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quendra/install.hpp"
#include "quendra/target.hpp"
#include "quendra/updater.hpp"
#include "testing/helper_test_key.hpp"
#include "testing/needed_libraries.hpp"
#include "testing/temp_dir.hpp"

namespace quendra {
namespace {

namespace stdfs = std::filesystem;
using launcher::testing::TempDir;

bool executable_file(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::vector<std::uint8_t> read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const stdfs::path& path, const std::string& text, stdfs::perms mode = stdfs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  stdfs::permissions(path, mode);
}

TEST(Bundle, InstallsTheHelperBesideTheExecutableAndPackagesBoth) {
  TempDir dir("bundle");
  const stdfs::path install = dir / "Launcher";
  auto installed = run_mover_program({LAUNCHER_CMAKE, "--install", LAUNCHER_BUILD_DIR, "--prefix",
                                      install.string(), "--component", "application"});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_TRUE(executable_file(install / "launcher"));
  EXPECT_TRUE(executable_file(install / kReplaceHelperName));
  EXPECT_EQ(extract_path_from_executable(install / "launcher"), install)
      << "the marker makes it the install folder";

  const stdfs::path packages = dir / "packages";
  auto packaged =
      run_mover_program({LAUNCHER_CPACK, "-G", "TGZ", "--config",
                         std::string(LAUNCHER_BUILD_DIR) + "/CPackConfig.cmake", "-B", packages.string()});
  ASSERT_TRUE(packaged.has_value()) << packaged.error();
  std::vector<stdfs::path> archives;
  for (const auto& entry : stdfs::directory_iterator(packages))
    if (entry.path().string().ends_with(".tar.gz")) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);

  // The package replaces the installed folder where only an administrator
  // may change its parent: a stand-in for pkexec runs the installed helper.
  write_text(install / "from-the-installed-version", "old\n");
  const stdfs::path elevator = dir / "elevate";
  write_text(elevator, "#!/bin/sh\nexec \"$@\"\n", stdfs::perms(0755));
  stdfs::create_directories(dir / "private");
  const std::vector<std::uint8_t> package = read_bytes(archives.front());
  Update update{.version = "1.1.0",
                .extract_path = extract_path_from_executable(install / "launcher").value(),
                .executable = "launcher",
                .download_url = launcher::url::parse("https://updates.invalid/p").value(),
                .signature = launcher::testing::helper_test_signer().sign(
                    std::string_view(reinterpret_cast<const char*>(package.data()), package.size()),
                    "timestamp:1700000000\tversion:1.1.0")};
  update.context.install.fault = [](InstallStep step) {
    return step == InstallStep::create_beside ? EACCES : 0;
  };
  update.context.install.privileged_mover = helper_mover_through(elevator);
  update.context.install.private_temp_root = dir / "private";
  // The installed helper trusts only the channel's key it was built with,
  // never the test key that signed this package.
  const auto refused = update.install_inner(package);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kPrivilegedMoveFailed);
  EXPECT_TRUE(stdfs::exists(install / "from-the-installed-version"));
  // The build of it that trusts the test key takes the same package.
  stdfs::remove(install / kReplaceHelperName);
  stdfs::copy_file(LAUNCHER_TEST_KEY_HELPER, install / kReplaceHelperName);
  auto replaced = update.install_inner(package);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();

  EXPECT_FALSE(stdfs::exists(install / "from-the-installed-version"));
  EXPECT_TRUE(executable_file(install / "launcher"));
  EXPECT_TRUE(executable_file(install / kReplaceHelperName)) << "the package carries the helper";
  EXPECT_TRUE(stdfs::is_regular_file(install / kInstallMarkerName));
  EXPECT_EQ(stdfs::file_size(install / "launcher"), stdfs::file_size(LAUNCHER_EXECUTABLE));

  // Without the helper beside the executable nothing is started.
  stdfs::remove(install / kReplaceHelperName);
  const auto missing = helper_mover_through(elevator)(
      PrivilegedRequest{dir / "private/package", dir / "private/signature", "1.1.0", install});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the replacement helper is missing");
}

// The helper runs as root, so it loads only the libraries of what it runs:
// libsodium checks the signature, libarchive reads the package and ICU the
// signed comment's text, beside the C and C++ runtimes (and the sanitizers'
// in a sanitized build). Never libcurl, libcrypto, SQLite or libuuid, which
// the updater's client beside it in quendra and the core's support call.
TEST(Bundle, TheHelperNeedsOnlyTheLibrariesOfWhatItRuns) {
  static constexpr std::string_view kRuns[] = {"libsodium.so.", "libarchive.so.", "libicuuc.so.",
                                               "libstdc++.so.", "libm.so.",       "libgcc_s.so.",
                                               "libc.so.",      "libasan.so.",    "libubsan.so."};
  for (const char* helper : {LAUNCHER_REPLACE_HELPER, LAUNCHER_TEST_KEY_HELPER}) {
    SCOPED_TRACE(helper);
    const auto needed = launcher::testing::needed_libraries(helper);
    ASSERT_TRUE(needed.has_value());
    EXPECT_NE(std::find(needed->begin(), needed->end(), "libc.so.6"), needed->end());
    for (const auto& library : *needed) {
      EXPECT_TRUE(std::any_of(std::begin(kRuns), std::end(kRuns), [&](std::string_view runs) {
        return library.starts_with(runs);
      })) << library;
    }
  }
}

}  // namespace
}  // namespace quendra
