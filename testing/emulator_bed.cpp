/*
 * Builds a test data root with an emulator manager and registers profiles' emulators made from
 * fixture executables. The constructor creates the library database, writes a stub architecture
 * tool, and creates the manager with the built-in reviewed package list. register_profile writes
 * the executable and any core. For standalone kinds it first rewrites the list with the fixture's
 * digest and rebuilds the manager, then saves the registration. packages_ holds the current list,
 * and manager_ is replaced whenever that list changes. Every failing launcher call becomes a
 * std::runtime_error through must.
 */
#include "testing/emulator_bed.hpp"

#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "emulators/emulator_data.hpp"
#include "emulators/emulator_options.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/emulator_profiles.hpp"
#include "store/store.hpp"
#include "support/digest.hpp"
#include "testing/archive_builders.hpp"
#include "testing/executable_images.hpp"

namespace launcher::testing {
namespace {

namespace stdfs = std::filesystem;

// Unwraps a result or throws a runtime_error that carries the label and the error's display text,
// so a fixture failure stops the test with a readable message.
template <class T>
T must(tl::expected<T, LauncherError> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(*result);
}

// Creates the parent folders, removes anything already at the path, then writes the bytes, so
// registering a profile again starts from no file.
void write_fresh(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  stdfs::remove(path);
  fixtures::write_file(path, bytes);
}

}  // namespace

// The arguments are spliced into the JSON without escaping, so they must not contain quotes or
// backslashes. The URL, the zip format and a 1 MiB expansion cap are fixed.
std::string reviewed_package_json(const std::string& id, const std::string& name, const std::string& version,
                                  const std::string& target, const std::string& sha256, std::uint64_t size,
                                  const std::string& entrypoint, const std::string& binary_sha256) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version + R"(","targets":[")" +
         target + R"("],"url":"https://example.invalid/","format":"zip","sizeBytes":)" +
         std::to_string(size) + R"(,"sha256":")" + sha256 + R"(","maxExpandedBytes":1048576,"entrypoint":")" +
         entrypoint + R"(","binarySha256":")" + binary_sha256 +
         R"(","links":{},"license":"l","source":"s","observedAt":"o"})";
}

// A Windows host gets a PE image; every other host gets a universal Mach-O with arm64 and x86-64
// slices. The tag follows the image, so different tags give different digests, and the padding
// zeros come after it.
std::string fixture_executable(HostTarget host, std::string_view tag, std::size_t padding) {
  std::string bytes = host == HostTarget::windows_x64
                          ? fixtures::pe_x64(tag)
                          : fixtures::universal({fixtures::kCpuArm64, fixtures::kCpuX86_64}, tag);
  bytes.resize(bytes.size() + padding, '\0');
  return bytes;
}

EmulatorBed::EmulatorBed(stdfs::path folder, HostTarget host)
    : folder_(std::move(folder)), root_(folder_ / "data"), host_(host) {
  stdfs::create_directories(root_);
  // Opening the store creates the library database before the manager is given its path; the
  // returned store itself is not kept.
  must(CatalogStore::open(root_ / "library.sqlite"), "library");
  // The architecture tool of a Mac that runs Intel code.
  const stdfs::path arch = folder_ / "arch";
  // A shell script that only exits 0, made executable with mode 0755 so the manager can run it as
  // its arch tool.
  fixtures::write_file(arch, "#!/bin/sh\nexit 0\n");
  ::chmod(arch.c_str(), 0755);
  packages_ = std::string(builtin_reviewed_packages());
  EmulatorOptions options;
  options.tools.arch = arch;
  // The lambda captures the home path by value, so it stays usable after the constructor returns.
  options.home = [home = folder_ / "home"] { return std::optional<stdfs::path>(home); };
  options.reviewed_packages = packages_;
  manager_ = must(EmulatorManager::create(root_ / "library.sqlite", root_, host, options), "manager");
}

EmulatorRegistration EmulatorBed::register_profile(std::string_view profile_id, std::size_t padding) {
  const EmulatorProfile chosen = must(profile(profile_id), "profile");
  const auto packages = must(profile_emulator_packages(profile_id, host_, manager_->options()), "packages");
  // Only the profile's first package is used, and its id doubles as the executable's tag.
  const EmulatorPackage& emulator = packages.front();
  const std::string binary = fixture_executable(host_, emulator.id, padding);

  EmulatorRegistration registration;
  registration.profile_id = std::string(profile_id);
  registration.version = std::string(chosen.version);
  registration.binary_sha256 = sha256_hex(binary);
  // For a standalone kind, each list entry with this package's id gets the fixture binary's
  // digest. The manager is then rebuilt from the new list, so its checks accept the executable
  // written below.
  if (is_standalone_kind(chosen.kind)) {
    // The reviewed list names this very executable, in its package folder.
    nlohmann::json list = nlohmann::json::parse(packages_);
    for (auto& entry : list)
      if (entry["id"] == emulator.id) entry["binarySha256"] = registration.binary_sha256;
    packages_ = list.dump();
    EmulatorOptions options = manager_->options();
    options.reviewed_packages = packages_;
    manager_ = must(EmulatorManager::create(root_ / "library.sqlite", root_, host_, options), "manager");
    // The path nests the package id, the package's sha256 and its entrypoint under
    // emulators/packages. These values come from the package as resolved before the list was
    // rewritten.
    const stdfs::path executable =
        root_ / "emulators/packages" / emulator.id / emulator.sha256 / "content" / emulator.entrypoint;
    write_fresh(executable, binary);
    // canonical needs the file to exist, so it runs after the write and stores the resolved
    // absolute path.
    registration.binary = stdfs::canonical(executable);
    registration.data_directory =
        must(prepare_emulator_data(root_, chosen.kind, registration.binary, host_, manager_->options()),
             "data folder");
  } else {
    // Emulators of other kinds live outside the data root, at folder/emulators/<profile>/emulator.
    const stdfs::path executable = folder_ / "emulators" / std::string(profile_id) / "emulator";
    write_fresh(executable, binary);
    registration.binary = stdfs::canonical(executable);
  }
  // A profile that names a core gets a second fixture image, tagged with the core name, next to
  // the emulator, and is recorded as verified.
  if (chosen.core_name) {
    const std::string core = fixture_executable(host_, *chosen.core_name, padding);
    const stdfs::path path = folder_ / "emulators" / std::string(profile_id) / "core";
    write_fresh(path, core);
    registration.core = stdfs::canonical(path);
    registration.core_sha256 = sha256_hex(core);
    registration.core_identity_verified = true;
  }
  // On a Windows host PPSSPP's memstick folder is created beside the executable, and its canonical
  // path is registered.
  if (chosen.kind == EmulatorKind::ppsspp && host_ == HostTarget::windows_x64) {
    const stdfs::path memstick = registration.binary.parent_path() / "memstick";
    stdfs::create_directories(memstick);
    registration.memstick_directory = stdfs::canonical(memstick);
  }
  // save_registration returns a value-less result, so map turns it into one holding an int that
  // must can unwrap.
  must(manager_->save_registration(registration).map([] { return 0; }), "registration");
  return registration;
}

// Throws when the profile has no registration or its registration has no data directory, which is
// the case for every non-standalone profile set up here.
stdfs::path EmulatorBed::data_folder(std::string_view profile_id) const {
  const auto registration = must(manager_->registration(profile_id), "registration");
  if (!registration || !registration->data_directory) throw std::runtime_error("no data folder");
  return *registration->data_directory;
}

}  // namespace launcher::testing
