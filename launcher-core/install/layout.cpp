/*
 * Implements the installer's folder and file steps on descriptors that are already open. A
 * relative path is split into names, and each name is opened relative to the folder opened before
 * it, so no full path is resolved again. Receipts are read up to a byte cap before strict JSON
 * parsing. Hashing checks the descriptor's length before reading and stops once more bytes arrive
 * than expected. Renames and folder creation call the `*at` system calls directly on the held
 * descriptors.
 */
#include "install/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>

#include "archive/archive.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {
namespace {

// O_NOFOLLOW makes the open fail when the final name is a link, and O_DIRECTORY when it is not a
// folder, so an open with these flags only succeeds on a real folder at that name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
// Serves as the buffer for both receipt reads and hashing, so hashing checks the control at least
// once per 64 KiB read.
constexpr std::size_t kHashChunk = 64 * 1024;

// Splits on every '/' and keeps empty pieces: "a/b" gives {"a", "b"} and "" gives {""}. The views
// point into `relative`, which must outlive the vector.
std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(relative.substr(start));
      return parts;
    }
    parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
}

// Reads at most `limit` bytes; more is reported by returning limit + 1 of them.
Result<std::string> read_bounded(int fd, std::uint64_t limit) {
  std::string text;
  std::array<std::byte, kHashChunk> chunk{};
  // The loop ends at end of file or once limit + 1 bytes are held. With limit 10, each read asks
  // for at most 11 minus what is held, so a 20-byte file yields exactly 11 bytes.
  while (text.size() <= limit) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit + 1 - text.size()));
    auto got = fs::read_some(fd, std::span<std::byte>(chunk.data(), room));
    if (!got) return fail(errors::filesystem());
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  return text;
}

Result<FileDigest> hash_open_file(int fd, std::uint64_t expected_size, const ControlReceiver& control) {
  // The length comes from the open descriptor before the first control check, so a wrong size is
  // reported ahead of any pause or cancel.
  if (TRY(io_to_result(fs::size_of(fd))) != expected_size) return fail(installation_changed());
  Sha256 digest;
  std::uint64_t count = 0;
  std::vector<std::byte> buffer(kHashChunk);
  while (true) {
    // The control is checked before every read, the first one included, so even an empty file
    // reports a pause or cancel.
    TRY(check_control(control));
    auto got = fs::read_some(fd, buffer);
    if (!got) return fail(errors::filesystem());
    if (*got == 0) break;
    digest.update(std::span<const std::byte>(buffer.data(), *got));
    count += *got;
    // A file that grew after the size check fails as soon as the extra bytes arrive. A file that
    // shrank just ends early with a smaller count.
    if (count > expected_size) return fail(installation_changed());
  }
  return FileDigest{count, TRY(io_to_result(digest.finish_hex()))};
}

}  // namespace

// ---- Receipt ----

json::Value Receipt::to_json() const {
  json::Value out = json::Value::object();
  out["jobId"] = job_id;
  out["installation"] = installation.to_json();
  json::Value folders = json::Value::array();
  for (const std::string& directory : directories) folders.push_back(directory);
  out["directories"] = std::move(folders);
  return out;
}

Result<Receipt> Receipt::from_json(const json::Value& value) {
  auto reader = TRY(json::ObjectReader::open(value));
  Receipt receipt;
  receipt.job_id = TRY(reader.string("jobId"));
  receipt.installation = TRY(Installation::from_json(*TRY(reader.required("installation"))));
  const json::Value* folders = TRY(reader.required("directories"));
  // A `directories` value that is not an array is INVALID_DATA. Each element must pass
  // json::as_string, and that failure is returned as it is.
  if (!folders->is_array()) return fail(errors::invalid_data());
  for (const json::Value& folder : *folders) receipt.directories.push_back(TRY(json::as_string(folder)));
  TRY(reader.close());
  return receipt;
}

// ---- Paths ----

namespace {

Result<void> check_canonical_id(std::string_view text) {
  const auto id = uuid::parse(text);
  // Parsing alone would accept other spellings. The parsed id must print back as the same text, so
  // one id gives exactly one folder or lock name.
  if (!id || id->text() != text) return fail(installation_changed());
  return {};
}

}  // namespace

Result<void> check_job_id(std::string_view job_id) {
  return check_canonical_id(job_id);
}

Result<void> check_game_id(std::string_view game_id) {
  return check_canonical_id(game_id);
}

PathSplit split_parent(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

Result<bool> exists(const ManagedDirectory& folder, std::string_view name) {
  const std::string entry(name);
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW inspects the link itself, so a dangling link counts as present. Any errno
  // other than ENOENT is a filesystem failure, not false.
  if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errors::filesystem());
}

Result<ManagedDirectory> directory_at(const ManagedDirectory& root, std::string_view relative) {
  TRY(validate_installation_path(relative));
  // The walk starts with no descriptor: the first step opens from root and each later step from
  // the previous one. `path` grows by the same names, so it ends as root/relative.
  ManagedDirectory current{fs::UniqueFd(), root.path};
  for (std::string_view component : components(relative)) {
    const std::string name(component);
    current.fd = TRY(open_folder_step(current.fd ? current.get() : root.get(), name));
    current.path /= name;
  }
  return current;
}

Result<std::optional<PlacedFolder>> find_folder(const ManagedDirectory& root, std::string_view relative) {
  TRY(validate_installation_path(relative));
  const PathSplit split = split_parent(relative);
  // A single name has no holding folder below root to return, so it is refused; "x/y" is the
  // shortest path accepted.
  if (split.parent.empty()) return fail(installation_changed());
  ManagedDirectory parent{fs::UniqueFd(), root.path};
  for (std::string_view component : components(split.parent)) {
    const ManagedDirectory& here = parent.fd ? parent : root;
    // Checking for the name before opening it makes a missing step an empty result instead of the
    // FILESYSTEM_ERROR that opening a missing folder gives.
    if (!TRY(exists(here, component))) return std::optional<PlacedFolder>{};
    const std::string name(component);
    parent.fd = TRY(open_folder_step(here.get(), name));
    parent.path /= name;
  }
  if (!TRY(exists(parent, split.name))) return std::optional<PlacedFolder>{};
  // The last step goes through directory_at, so a link or a non-folder there is refused the same
  // way as on the way down.
  ManagedDirectory folder = TRY(directory_at(parent, split.name));
  return std::optional<PlacedFolder>(
      PlacedFolder{std::move(parent), std::string(split.name), std::move(folder)});
}

Result<Receipt> read_receipt(const ManagedDirectory& folder) {
  fs::UniqueFd file = TRY(open_checked(folder, kReceiptFile, false));
  const std::string text = TRY(read_bounded(file.get(), kMaxReceiptBytes));
  // The file is closed as soon as its text is held, before parsing.
  file.reset();
  // read_bounded returns limit + 1 bytes for anything longer than the limit, so this catches
  // exactly the files over the cap.
  if (text.size() > kMaxReceiptBytes) return fail(installation_changed());
  auto value = json::parse_strict(text);
  if (!value) return fail(errors::invalid_data());
  auto receipt = Receipt::from_json(*value);
  // Both a parse failure and a wrong shape become INVALID_DATA, and the underlying error is
  // dropped.
  if (!receipt) return fail(errors::invalid_data());
  return std::move(*receipt);
}

Result<FileDigest> hash_file(const ManagedDirectory& folder, std::string_view relative,
                             std::uint64_t expected_size, const ControlReceiver& control) {
  const PathSplit split = split_parent(relative);
  std::optional<ManagedDirectory> parent;
  // Only a nested path opens a parent folder; a bare name is opened directly in `folder`.
  if (!split.parent.empty()) parent = TRY(directory_at(folder, split.parent));
  const fs::UniqueFd file = TRY(open_checked(parent ? *parent : folder, split.name, false));
  return hash_open_file(file.get(), expected_size, control);
}

Result<std::vector<std::string>> entry_names(const ManagedDirectory& folder) {
  return folder_entries(folder.get());
}

Result<void> sync_directory(const ManagedDirectory& folder) {
  return io_to_result(fs::sync_directory(folder.get()));
}

Result<void> rename_no_replace(const ManagedDirectory& from_folder, std::string_view from_name,
                               const ManagedDirectory& to_folder, std::string_view to_name) {
  const std::string from(from_name);
  const std::string to(to_name);
  if (::renameat2(from_folder.get(), from.c_str(), to_folder.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(errors::filesystem());
  return {};
}

Result<ManagedDirectory> create_new_directory(const ManagedDirectory& parent, std::string_view name) {
  const std::string entry(name);
  // mkdirat fails when the name already exists, so an existing folder is never reused. The 0777
  // mode is narrowed by the process umask.
  if (::mkdirat(parent.get(), entry.c_str(), 0777) != 0) return fail(errors::filesystem());
  // The new folder is reopened with the no-follow, folder-only flags, so the descriptor returned
  // is of a real folder at that name.
  auto opened = fs::open_at(parent.get(), entry, kFolderFlags);
  if (!opened) return fail(errors::filesystem());
  return ManagedDirectory{std::move(*opened), parent.path / entry};
}

}  // namespace launcher
