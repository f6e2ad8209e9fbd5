// The entry object of the emulator subsystem: where the library database and
// the application data directory are, and which host target the launcher was
// built for. A plain value, copied freely and never changed after creation;
// it holds no lock and no open handle, so copies are independent. Every
// operation blocks on the file system or the database.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "emulators/emulator_options.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/host_target.hpp"
#include "records/transfer_control.hpp"
#include "support/error.hpp"

namespace launcher {

struct EmulatorPackage;
struct EmulatorPackageSource;
struct InstalledEmulatorPackage;
struct PackageTransfer;

class EmulatorManager {
 public:
  // Makes sure `root`/emulators is a real folder (a link or anything else
  // there is UNSAFE_MANAGED_PATH), then keeps `root` resolved to its
  // canonical path (FILESYSTEM_ERROR when that fails). `database` is kept as
  // given and not touched.
  static Result<EmulatorManager> create(std::filesystem::path database, const std::filesystem::path& root,
                                        HostTarget host, EmulatorOptions options = {});

  const std::filesystem::path& database() const { return database_; }
  const std::filesystem::path& root() const { return root_; }
  HostTarget host() const { return host_; }
  const EmulatorOptions& options() const { return options_; }

  // The profile's registration, none when it has no row. An id that names no
  // profile is PROFILE_UNAVAILABLE before the database is touched; a stored
  // text that is no registration, INVALID_DATA; the database, DATABASE_ERROR.
  Result<std::optional<EmulatorRegistration>> registration(std::string_view profile_id) const;
  // Replaces the profile's row whole, in one autocommit statement on a
  // connection of its own. Nothing is written when the registration cannot
  // be written as JSON (INVALID_DATA).
  Result<void> save_registration(const EmulatorRegistration& registration) const;

  // Installs the reviewed package from its release file, or only checks the
  // version already installed from the same file. The file is opened once:
  // its size, its digest and the extraction all read that one open file.
  Result<InstalledEmulatorPackage> import_package(const EmulatorPackage& package,
                                                  const std::filesystem::path& release,
                                                  const ControlReceiver& control) const;
  // import_package of the reviewed package with this id, if it fits the host.
  Result<InstalledEmulatorPackage> import_emulator_package(std::string_view package_id,
                                                           const std::filesystem::path& release,
                                                           const ControlReceiver& control) const;

  // The installed copy of the package when one is there and verifies (a copy
  // that fails verification is that failure: it is never replaced here);
  // otherwise the package downloaded through `transfer`, checked and
  // installed. Every network wait ends as soon as the control is written.
  Result<InstalledEmulatorPackage> install_package_with(const EmulatorPackage& package,
                                                        const PackageTransfer& transfer,
                                                        ControlReceiver control) const;
  // install_package_with of the reviewed package with this id, over a
  // transfer of its own.
  Result<InstalledEmulatorPackage> install_emulator_package(std::string_view package_id,
                                                            ControlReceiver control) const;

  // Makes the profile's emulator ready from its reviewed packages: each one
  // installed (downloaded, or imported from the user's file when `sources`
  // are given, one per needed package), then registered. Packages installed
  // before a failure stay and are reused by the next call.
  Result<EmulatorRegistration> prepare_emulator_packages(
      std::string_view profile_id, const std::optional<std::vector<EmulatorPackageSource>>& sources,
      ControlReceiver control) const;

 private:
  EmulatorManager(std::filesystem::path database, std::filesystem::path root, HostTarget host,
                  EmulatorOptions options)
      : database_(std::move(database)), root_(std::move(root)), host_(host), options_(std::move(options)) {}

  std::filesystem::path database_;
  std::filesystem::path root_;
  HostTarget host_;
  EmulatorOptions options_;
};

}  // namespace launcher
