/*
 * Installs a downloaded release file into packages/<id>/<sha256> and rechecks installed copies.
 * import_package checks the release's size and SHA-256 against the reviewed values, takes the
 * package's lock and clears earlier attempts. If a folder for that digest already exists, it
 * returns that folder's verification; otherwise it extracts into a UUID-named staging folder,
 * checks the executable, writes a receipt and verifies the staging copy. The staging folder is
 * then renamed into place without replacing anything and verified again. verify_package rereads
 * the receipt and checks every listed file's size and digest and every link's target.
 * StagingCleanup and remove_staging_leftovers remove staging folders that were never promoted.
 */
#include "emulators/package_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "archive/archive_formats.hpp"
#include "archive/archive_tar.hpp"
#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_manager.hpp"
#include "records/data_layout.hpp"
#include "records/install_model.hpp"
#include "support/digest.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;

// Attaching and copying a large image can take minutes; the deadline only
// keeps a hung tool from holding the package lock for ever.
constexpr std::chrono::minutes kDiskImageToolDeadline{30};
// Entry cap used only while a 7z release is extracted; extract_release restores the default
// afterwards.
constexpr std::uint64_t kSevenZipEntries = 20'000;

// `inner` lies at or below `outer`, component by component.
bool inside(const stdfs::path& inner, const stdfs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a)
    if (a == inner.end() || *a != *b) return false;
  return true;
}

// The path is validated before it is joined to content. Size is compared first, so the digest is
// read only for a file of the recorded length.
Result<void> check_file(const stdfs::path& content, const InstalledFile& file) {
  TRY(validate_installation_path(file.path));
  const fs::UniqueFd opened = TRY(open_checked(content / file.path, false));
  if (TRY(io_to_result(fs::size_of(opened.get()))) != file.size_bytes) return fail(package_checksum());
  // The receipt pins the size: a content file may be larger than any
  // executable.
  if (TRY(file_sha256_within(opened, file.size_bytes, package_checksum())) != file.sha256)
    return fail(package_checksum());
  return {};
}

// The stored target must match the receipt text exactly. The resolved link must also stay inside
// content, so a link that escapes content fails as a checksum mismatch even when its text matches.
// Failing to read or resolve the link is a filesystem error.
Result<void> check_link(const stdfs::path& content, const std::string& path, const std::string& target) {
  TRY(validate_installation_path(path));
  TRY(validate_installation_path(target));
  std::error_code error;
  const stdfs::path stored = stdfs::read_symlink(content / path, error);
  if (error) return fail(errors::filesystem());
  if (stored.native() != target) return fail(package_checksum());
  const auto resolved = canonicalize(content / path);
  if (!resolved) return fail(errors::filesystem());
  if (!inside(*resolved, content)) return fail(package_checksum());
  return {};
}

// std::map equality: the same paths with the same targets; the maps are ordered, so insertion
// order does not matter.
bool same_links(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  return a == b;
}

// Runs the configured disk-image tool under the 30-minute deadline. A nonzero exit or a timeout
// gives `refused`; failing to run the tool at all gives run_command's own error.
Result<void> run_disk_image_tool(const EmulatorOptions& options, std::vector<std::string> args,
                                 const LauncherError& refused) {
  CommandRequest request;
  request.program = options.tools.hdiutil;
  request.args = std::move(args);
  request.deadline = kDiskImageToolDeadline;
  const CommandOutput output = TRY(options.run_command(request));
  if (output.exit_status != 0 || output.timed_out) return fail(refused);
  return {};
}

// Step 9: the release file is extracted from the descriptor its digest was
// taken from; only a disk image is handed to the tool by its path.
Result<void> extract_release(const EmulatorPackage& package, int release_fd, const stdfs::path& release,
                             const StagingFolder& staging, ArchiveExtractor& extractor,
                             const EmulatorOptions& options) {
  // The format comes from the reviewed entry; any format not handled here gives PACKAGE_FORMAT.
  if (package.format == "zip")
    return extract_with_reviewed_links(extractor, release_fd, ArtifactFormat::zip, "", &package.links);
  if (package.format == "7z") {
    extractor.set_max_entries(kSevenZipEntries);
    // The result is kept so the default entry cap is restored whether or not extraction succeeded.
    auto extracted =
        extract_with_reviewed_links(extractor, release_fd, ArtifactFormat::sevenz, "", &package.links);
    extractor.set_max_entries(ArchiveExtractor::kDefaultMaxEntries);
    return extracted;
  }
  if (package.format == "tar.xz") return extract_reviewed_tar_xz(extractor, release_fd);
  if (package.format == "dmg")
    return copy_disk_image(release, staging.folder.path, package, extractor, options);
  return fail(package_format());
}

// Step 14: the Windows PPSSPP build reads its memory-stick folder from
// installed.txt beside its executable.
Result<InstalledFile> write_ppsspp_pointer(const stdfs::path& data_root, const ManagedDirectory& content) {
  // The saves folder's path is written as text, so it must be valid UTF-8, or CONFIG_PATH is
  // returned. The returned entry carries the size and digest, so the receipt covers the file and
  // verify_package checks it.
  const ManagedDirectory saves = TRY(managed_directory(data_root, kPspSavesFolder));
  const std::string text = saves.path.native();
  if (!unicode::is_valid_utf8(text)) return fail(config_path());
  TRY(write_new_file(content, "installed.txt", text));
  Sha256 digest;
  digest.update(text);
  return InstalledFile{"installed.txt", text.size(), TRY(io_to_result(digest.finish_hex()))};
}

// The mode is set through the opened descriptor.
Result<void> make_executable(const stdfs::path& executable) {
  const fs::UniqueFd file = TRY(open_checked(executable, false));
  if (::fchmod(file.get(), 0755) != 0) return fail(errors::filesystem());
  return {};
}

constexpr std::string_view kStagingLeftAsItWas =
    "Não foi possível remover este item temporário de emulador; ele foi mantido como estava: ";

// Goes to stderr only; callers carry on after reporting.
void tell_left(std::string_view relative) {
  const std::string line = std::string(kStagingLeftAsItWas) + std::string(relative) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// `relative` below the root, component by component, without following a
// link or creating anything; none when something on the way is missing.
Result<std::optional<ManagedDirectory>> existing_folder(const ManagedDirectory& root,
                                                        std::string_view relative) {
  // Each component is opened relative to the previous one with O_NOFOLLOW, so a link anywhere on
  // the way fails as a filesystem error. ENOENT at any step gives none.
  fs::UniqueFd at;
  for (const stdfs::path& part : stdfs::path(relative)) {
    auto opened = fs::open_at(at ? at.get() : root.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened && opened.error().error_number() == ENOENT) return std::nullopt;
    if (!opened) return fail(errors::filesystem());
    at = std::move(*opened);
  }
  return std::optional<ManagedDirectory>(ManagedDirectory{std::move(at), root.path / relative});
}

// A missing entry counts as already removed. A directory is opened without following links and
// removed as a whole tree.
Result<void> remove_entry(const ManagedDirectory& parent, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : fail(errors::filesystem());
  if (!S_ISDIR(info.st_mode)) {
    // A link goes as a link: what it points at is never looked at.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errors::filesystem());
    return {};
  }
  auto opened = fs::open_at(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return fail(errors::filesystem());
  const ManagedDirectory folder{std::move(*opened), parent.path / name};
  return remove_tree(parent, name, folder);
}

}  // namespace

// PACKAGE_CHECKSUM is returned for every mismatch between the reviewed or recorded values and what
// is on disk.
LauncherError package_checksum() {
  return {
      "PACKAGE_CHECKSUM",
      "O pacote não corresponde ao tamanho e ao hash revisados. Obtenha a versão indicada pelo aplicativo."};
}
LauncherError package_busy() {
  return {"PACKAGE_BUSY", "Este emulador já está sendo preparado."};
}
LauncherError package_format() {
  return {"PACKAGE_FORMAT", "Formato de pacote não revisado."};
}
LauncherError extracted_architecture() {
  return {"EMULATOR_ARCHITECTURE", "O executável extraído não corresponde a este computador."};
}
LauncherError package_mount() {
  return {"PACKAGE_MOUNT", "Não foi possível montar o pacote do emulador somente para leitura."};
}
LauncherError package_unmount() {
  return {"PACKAGE_UNMOUNT",
          "O pacote foi lido, mas seu volume não pôde ser desmontado. Ejete-o antes de tentar novamente."};
}
LauncherError config_path() {
  return {"CONFIG_PATH", "A pasta de saves não pode ser representada como texto."};
}

// links_to_json serialises the reviewed links, the same map verify_package compares against.
json::Value PackageReceipt::to_json() const {
  json::Value files_json = json::Value::array();
  for (const InstalledFile& file : files) files_json.push_back(file.to_json());
  return json::Value{{"packageId", package_id},
                     {"archiveSha256", archive_sha256},
                     {"files", std::move(files_json)},
                     {"links", links_to_json(links)}};
}

// Accepts two shapes: an array of exactly four elements in the order id, digest, files, links, or
// an object with those four named keys.
Result<PackageReceipt> PackageReceipt::from_json(const json::Value& value) {
  PackageReceipt receipt;
  if (value.is_array()) {
    if (value.size() != 4) return fail(errors::invalid_data());
    receipt.package_id = TRY(json::as_string(value[0]));
    receipt.archive_sha256 = TRY(json::as_string(value[1]));
    receipt.files = TRY(installed_files_from_json(value[2]));
    receipt.links = TRY(links_from_json(value[3]));
    return receipt;
  }
  auto reader = TRY(json::ObjectReader::open(value));
  receipt.package_id = TRY(reader.string("packageId"));
  receipt.archive_sha256 = TRY(reader.string("archiveSha256"));
  receipt.files = TRY(installed_files_from_json(*TRY(reader.required("files"))));
  receipt.links = TRY(links_from_json(*TRY(reader.required("links"))));
  TRY(reader.close());
  return receipt;
}

// Reads at most limit + 1 bytes, so one extra byte shows the file is too long. With limit 10 and
// an 11-byte file, over_limit is true and 10 bytes are kept.
Result<BoundedText> read_bounded(const stdfs::path& path, std::size_t limit) {
  const fs::UniqueFd file = TRY(open_checked(path, false));
  std::string bytes = TRY(io_to_result(fs::read_all(file.get(), limit + 1)));
  BoundedText text;
  text.over_limit = bytes.size() > limit;
  if (text.over_limit) bytes.resize(limit);
  text.bytes = std::move(bytes);
  return text;
}

// Opens the lock file, creates it if absent, and opens it again if the creation lost a race. The
// lock is tried without waiting, and any failure to take it becomes `busy`.
Result<FileLock> lock_in_folder(const ManagedDirectory& folder, std::string_view name,
                                const LauncherError& busy) {
  auto opened = open_checked(folder, name, false);
  if (!opened) {
    auto created = create_regular(folder, name);
    // Another opener may have made it between the two looks.
    opened = created ? std::move(created) : open_checked(folder, name, false);
  }
  if (!opened) return fail(opened.error());
  auto lock = FileLock::try_acquire(std::move(*opened));
  if (!lock) return fail(busy);
  return std::move(*lock);
}

Result<StagingFolder> make_staging(const stdfs::path& data_root) {
  return make_staging(TRY(managed_directory(data_root, kEmulatorStagingFolder)));
}

// The UUID v4 name is what remove_staging_leftovers recognises; the content folder is created
// inside it at once.
Result<StagingFolder> make_staging(ManagedDirectory parent) {
  std::string name = uuid::generate_v4().text();
  ManagedDirectory folder = TRY(managed_directory(parent, name));
  ManagedDirectory content = TRY(managed_directory(folder, kContentFolder));
  return StagingFolder{std::move(parent), std::move(name), std::move(folder), std::move(content)};
}

StagingCleanup::~StagingCleanup() {
  // The failure being returned matters more than this one; what stays is
  // removed by the package's next import, or by the next start.
  if (staging_) (void)remove_tree(staging_->parent, staging_->name, staging_->folder);
}

// Problems inside the staging area never fail the start: they are reported on stderr and the call
// succeeds. Only a failure to open the managed root is returned.
Result<void> remove_staging_leftovers(const stdfs::path& data_root) {
  const ManagedDirectory root = TRY(managed_root(data_root));
  const auto staging = existing_folder(root, kEmulatorStagingFolder);
  if (!staging) {
    tell_left(kEmulatorStagingFolder);
    return {};
  }
  if (!*staging) return {};
  // A listing failure leaves everything in place and reports the staging folder as a whole.
  auto names = fs::list_directory((*staging)->get());
  if (!names) {
    tell_left(kEmulatorStagingFolder);
    return {};
  }
  for (const std::string& name : *names) {
    // Only a preparation or an attempt of the older layout is named so; a
    // package id never is.
    if (!uuid::parse(name)) continue;
    if (!remove_entry(**staging, name)) tell_left(std::string(kEmulatorStagingFolder) + "/" + name);
  }
  return {};
}

Result<ManagedDirectory> package_attempts(const stdfs::path& data_root, std::string_view package_id) {
  ManagedDirectory attempts = TRY(managed_directory(data_root, emulator_package_attempts_folder(package_id)));
  // A volume mounted at the folder itself is not the launcher's to empty or
  // to unpack into: the import stops there.
  TRY(check_not_mounted(attempts));
  // Only a holder of the package's lock stages into this folder, so whatever
  // it holds was left by an attempt that was killed. One that cannot be
  // removed now (a disk image still attached in it) waits for the next.
  (void)remove_contents(attempts);
  return attempts;
}

// Syncing and checking close() make a late write error show up here, before the file is relied on.
Result<void> write_new_file(const ManagedDirectory& folder, std::string_view name, std::string_view text) {
  fs::UniqueFd file = TRY(create_regular(folder, name));
  TRY(io_to_result(fs::write_all(file.get(), text)));
  TRY(io_to_result(fs::full_sync(file.get())));
  TRY(io_to_result(file.close()));
  return {};
}

// Does not follow links, so a link under that name counts as existing.
Result<bool> entry_exists(const ManagedDirectory& folder, std::string_view name) {
  struct stat info {};
  if (::fstatat(folder.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errors::filesystem());
}

// The receipt is size-bounded, must match the reviewed id, archive digest and links, and must list
// files. The content folder is canonicalised first so link containment is judged on real paths.
// The entrypoint must be among the listed files.
Result<InstalledEmulatorPackage> verify_package(const EmulatorPackage& package, const stdfs::path& folder) {
  const BoundedText text = TRY(read_bounded(folder / kReceiptFile, kMaxReceiptBytes));
  if (text.over_limit) return fail(package_checksum());
  const PackageReceipt receipt = TRY(PackageReceipt::from_json(TRY(json::parse_strict(text.bytes))));
  if (receipt.package_id != package.id || receipt.archive_sha256 != package.sha256 ||
      !same_links(receipt.links, package.links) || receipt.files.empty())
    return fail(package_checksum());
  const auto content = canonicalize(folder / kContentFolder);
  if (!content) return fail(errors::filesystem());
  for (const InstalledFile& file : receipt.files) TRY(check_file(*content, file));
  for (const auto& [path, target] : receipt.links) TRY(check_link(*content, path, target));
  bool listed = false;
  for (const InstalledFile& file : receipt.files) listed = listed || file.path == package.entrypoint;
  if (!listed) return fail(package_checksum());
  return InstalledEmulatorPackage{package.id, *content, *content / package.entrypoint, package.version};
}

// Attaches the image read-only at staging/mount. `copied` starts as a checksum failure, so a
// package without bundle_root fails. Detach is attempted after any copy result, and a detach
// failure is returned instead of the copy result.
Result<void> copy_disk_image(const stdfs::path& release, const stdfs::path& staging,
                             const EmulatorPackage& package, ArchiveExtractor& extractor,
                             const EmulatorOptions& options) {
  const stdfs::path mount = staging / kMountFolder;
  TRY(run_disk_image_tool(
      options,
      {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount.native(), release.native()},
      package_mount()));
  Result<void> copied = fail(package_checksum());
  if (package.bundle_root)
    copied = copy_reviewed_tree(extractor, mount / *package.bundle_root, *package.bundle_root, package.links);
  TRY(run_disk_image_tool(options, {"detach", mount.native()}, package_unmount()));
  return copied;
}

// The release is checked by size, then by a digest bounded by the reviewed size, before the lock
// is taken, so a wrong file never blocks the package.
Result<InstalledEmulatorPackage> EmulatorManager::import_package(const EmulatorPackage& package,
                                                                 const stdfs::path& release,
                                                                 const ControlReceiver& control) const {
  TRY(check_control(control));
  const fs::UniqueFd file = TRY(open_checked(release, false));
  if (TRY(io_to_result(fs::size_of(file.get()))) != package.size_bytes) return fail(package_checksum());
  // The reviewed size is the bound: a release file may be larger than any
  // executable.
  if (TRY(file_sha256_within(file, package.size_bytes, package_checksum())) != package.sha256)
    return fail(package_checksum());

  const ManagedDirectory package_folder = TRY(managed_directory(root(), emulator_package_folder(package.id)));
  // Held until return, so only one import per package stages or renames at a time.
  const FileLock lock = TRY(lock_in_folder(package_folder, kPackageInstallLockFile, package_busy()));
  ManagedDirectory attempts = TRY(package_attempts(root(), package.id));
  // An existing copy is verified rather than rebuilt; a broken one returns its failure.
  if (TRY(entry_exists(package_folder, package.sha256)))
    return verify_package(package, package_folder.path / package.sha256);

  const StagingFolder staging = TRY(make_staging(std::move(attempts)));
  // Removes the staging folder on any early return until promoted() is called.
  StagingCleanup cleanup(staging);
  const stdfs::path content_root = staging.content.path;
  ArchiveExtractor extractor = TRY(ArchiveExtractor::create(content_root, package.max_expanded_bytes, control,
                                                            *options().package_fetch.disk));
  TRY(extract_release(package, file.get(), release, staging, extractor, options()));
  TRY(extractor.wait_for_data());
  // The extractor's list of written files becomes the receipt's file list.
  PackageReceipt receipt{package.id, package.sha256, std::move(extractor).finish(), package.links};

  const stdfs::path executable = content_root / package.entrypoint;
  // The entrypoint must fit this host; an optional reviewed binary digest is checked as well.
  if (!fits_host(TRY(inspect_binary(executable)), host())) return fail(extracted_architecture());
  if (package.binary_sha256 && TRY(file_sha256(executable)) != *package.binary_sha256)
    return fail(package_checksum());
  TRY(make_executable(executable));
  if (package.id == "ppsspp-windows-1.20.4")
    receipt.files.push_back(TRY(write_ppsspp_pointer(root(), staging.content)));

  // The staging copy is verified through its own receipt before promotion, so a copy that fails
  // the check never gets the final name.
  TRY(write_new_file(staging.folder, kReceiptFile, TRY(json::write(receipt.to_json()))));
  TRY(verify_package(package, staging.folder.path));
  // Last point where a cancel is honoured; after the rename the install stands.
  TRY(check_control(control));
  // RENAME_NOREPLACE fails if a folder with that digest appeared meanwhile; the error is returned
  // and cleanup removes the staging copy.
  if (::renameat2(staging.parent.get(), staging.name.c_str(), package_folder.get(), package.sha256.c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail(errors::filesystem());
  // Called only after the rename succeeded, so the destructor leaves the promoted folder alone.
  cleanup.promoted();
  // Syncs the parent so the rename itself survives a crash.
  TRY(io_to_result(fs::sync_directory(package_folder.get())));
  return verify_package(package, package_folder.path / package.sha256);
}

// Resolves the id against the approved packages for this host and options before importing.
Result<InstalledEmulatorPackage> EmulatorManager::import_emulator_package(
    std::string_view package_id, const stdfs::path& release, const ControlReceiver& control) const {
  const EmulatorPackage package = TRY(approved(package_id, host(), options()));
  return import_package(package, release, control);
}

}  // namespace launcher
