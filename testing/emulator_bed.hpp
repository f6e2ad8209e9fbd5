// A data root with an emulator manager for a chosen host and registered
// emulators made of fixture files: executables and cores of the host's
// format, standalone emulators installed where their reviewed package puts
// them (the package list is the built-in one with the fixtures' digests), and
// their data folders prepared as registration prepares them. Lets the checks
// of every profile run here with the rules of a host this is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_registration.hpp"
#include "records/host_target.hpp"

namespace launcher::testing {

// The session the launch-command tests build their commands for; the
// RetroArch configuration goldens name its folder.
inline constexpr std::string_view kLaunchSession = "0b5e7a61-0000-4000-8000-00000000000a";

class EmulatorBed {
 public:
  // `folder` must exist and outlive the bed; the data root is folder/data and
  // the library database folder/data/library.sqlite.
  EmulatorBed(std::filesystem::path folder, HostTarget host);
  EmulatorBed(const EmulatorBed&) = delete;
  EmulatorBed& operator=(const EmulatorBed&) = delete;

  const EmulatorManager& manager() const { return *manager_; }
  const std::filesystem::path& root() const { return root_; }

  // Registers the profile's emulator (and core) as registration would, and
  // returns what was stored. `padding` bytes are added to the executable and
  // to the core, so checks that hash them have work to do. PPSSPP's save
  // folder is the one its executable names.
  EmulatorRegistration register_profile(std::string_view profile_id, std::size_t padding = 0);
  // The registered data folder of a standalone profile.
  std::filesystem::path data_folder(std::string_view profile_id) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path root_;
  HostTarget host_;
  std::string packages_;
  std::optional<EmulatorManager> manager_;
};

// One entry of a reviewed list: a ZIP package for one target.
std::string reviewed_package_json(const std::string& id, const std::string& name, const std::string& version,
                                  const std::string& target, const std::string& sha256, std::uint64_t size,
                                  const std::string& entrypoint, const std::string& binary_sha256);

// The fixture executable of a reviewed package on `host`, `padding` zero
// bytes added at the end; `tag` makes files differ.
std::string fixture_executable(HostTarget host, std::string_view tag, std::size_t padding = 0);

}  // namespace launcher::testing
