// Installing a reviewed emulator package from its release file, and checking
// an installed version again. A version folder under
// emulators/packages/<id>/<sha256> only ever appears whole, by one rename of
// a staging folder that already passed the same check every later use runs.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "emulators/emulator_options.hpp"
#include "emulators/emulator_packages.hpp"
#include "records/data_layout.hpp"
#include "records/installation.hpp"
#include "records/managed_paths.hpp"
#include "support/error.hpp"
#include "support/file_lock.hpp"
#include "support/json.hpp"

namespace launcher {

LauncherError package_checksum();        // PACKAGE_CHECKSUM
LauncherError package_busy();            // PACKAGE_BUSY, this package's folder
LauncherError package_format();          // PACKAGE_FORMAT
LauncherError extracted_architecture();  // EMULATOR_ARCHITECTURE, the extracted executable
LauncherError package_mount();           // PACKAGE_MOUNT
LauncherError package_unmount();         // PACKAGE_UNMOUNT
LauncherError config_path();             // CONFIG_PATH

struct PackageReceipt {
  std::string package_id;
  std::string archive_sha256;
  std::vector<InstalledFile> files;
  std::map<std::string, std::string> links;

  json::Value to_json() const;
  // The four keys, no other; or the four values as an array in that order.
  static Result<PackageReceipt> from_json(const json::Value& value);
  friend bool operator==(const PackageReceipt&, const PackageReceipt&) = default;
};

struct InstalledEmulatorPackage {
  std::string package_id;
  std::filesystem::path content;     // canonical
  std::filesystem::path executable;  // content / entrypoint
  std::string version;
  friend bool operator==(const InstalledEmulatorPackage&, const InstalledEmulatorPackage&) = default;
};

// Checks a folder holding receipt.json and content against the reviewed
// record. Reads only; files the receipt does not list are not looked for.
Result<InstalledEmulatorPackage> verify_package(const EmulatorPackage& package,
                                                const std::filesystem::path& folder);

// Attaches the release file read-only at staging/mount through the disk-image
// tool, copies its bundleRoot into the extractor's root and always detaches.
Result<void> copy_disk_image(const std::filesystem::path& release, const std::filesystem::path& staging,
                             const EmulatorPackage& package, ArchiveExtractor& extractor,
                             const EmulatorOptions& options);

// The lock file `name` in `folder`, created empty on first use and locked
// without waiting. Anything that keeps it from being locked is `busy`.
Result<FileLock> lock_in_folder(const ManagedDirectory& folder, std::string_view name,
                                const LauncherError& busy);

// The content of a small file opened through open_checked: at most `limit`
// bytes, and whether there was more.
struct BoundedText {
  std::string bytes;
  bool over_limit = false;
};
Result<BoundedText> read_bounded(const std::filesystem::path& path, std::size_t limit);

// A staging folder named by a random UUID, with its `content` folder: in
// emulators/staging, or in a package's own folder there.
struct StagingFolder {
  ManagedDirectory parent;  // emulators/staging, or a package's folder in it
  std::string name;
  ManagedDirectory folder;
  ManagedDirectory content;
};
Result<StagingFolder> make_staging(const std::filesystem::path& data_root);
// The same in `parent`.
Result<StagingFolder> make_staging(ManagedDirectory parent);

// The staging folder of one package's attempts, emulators/staging/<id>,
// emptied of what earlier attempts left; FILESYSTEM_ERROR, with nothing
// removed, when it is itself where a volume is mounted. Only under the
// package's install.lock: attempts of other packages, which run meanwhile,
// stage in folders of their own.
Result<ManagedDirectory> package_attempts(const std::filesystem::path& data_root,
                                          std::string_view package_id);

// Removes an attempt's staging folder when the attempt ends without
// promoting it, so no failed, cancelled or paused installation keeps up to
// its whole byte budget on the disk.
class StagingCleanup {
 public:
  explicit StagingCleanup(const StagingFolder& staging) : staging_(&staging) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup();
  // The folder was renamed into place and is no longer a staging folder.
  void promoted() { staging_ = nullptr; }

 private:
  const StagingFolder* staging_;
};

// Removes what earlier runs left in emulators/staging: every entry named by a
// UUID (a preparation of RetroArch's resources, or a package attempt of the
// older layout), folder or not, never following a link. A package's own
// folder there stays: the package's next import empties it. Only for the
// start of the application, before anything can stage. An entry that cannot
// be removed stays where it is and gets one line on standard error naming it
// relative to the data folder; only a data folder that cannot be opened is
// an error.
Result<void> remove_staging_leftovers(const std::filesystem::path& data_root);

// Writes `text` as a new file `name` in `folder` and flushes it to disk.
Result<void> write_new_file(const ManagedDirectory& folder, std::string_view name, std::string_view text);

// Whether `name` exists in `folder`, looked at without following a link.
Result<bool> entry_exists(const ManagedDirectory& folder, std::string_view name);

}  // namespace launcher
