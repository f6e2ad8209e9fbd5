/*
 * Reads emulator configuration files and decides whether the paths they name stay inside a data
 * folder. Each read checks that the file exists without following links, caps its size and
 * requires UTF-8. confined resolves the deepest existing part of a path through its links and
 * compares its whole parts with the canonical root. ini_files lists the INI files to check, and
 * rpcs3_paths builds the five RPCS3 device paths from vfs.yml, putting in the emulator folder and
 * confining each result.
 */
#include "emulators/emulator_storage_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>

#include "emulators/emulator_storage_yaml.hpp"
#include "support/ascii.hpp"
#include "support/directory_listing.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// Device keys of vfs.yml. A device left unset maps to the emulator folder plus its name without
// slashes: "/d/" and "/dev_hdd0/" give "/d/dev_hdd0".
constexpr std::array<std::string_view, 5> kRpcs3Devices = {"/dev_hdd0/", "/dev_hdd1/", "/dev_flash/",
                                                           "/dev_flash2/", "/dev_flash3/"};
// Placeholder in vfs.yml values, replaced by the emulator folder, which ends in one slash.
constexpr std::string_view kEmulatorDir = "$(EmulatorDir)";

// An oversized file or one that is not UTF-8 is EMULATOR_CONFIG; only a failed read is a
// filesystem error.
Result<std::string> read_opened(fs::UniqueFd file) {
  auto text = fs::read_all(file.get(), kConfigFileLimit);
  if (!text) {
    // read_all reports an oversized file as `other`, a failed read as `os`.
    return fail(text.error().kind() == IoError::Kind::os ? errors::filesystem() : emulator_config());
  }
  if (!unicode::is_valid_utf8(*text)) return fail(emulator_config());
  return std::move(*text);
}

// Whether the entry exists, looked at without following a link.
Result<bool> exists_at(int dirfd, const char* name) {
  struct stat info {};
  // A dangling link counts as present, so the caller goes on to open it rather than treat the file
  // as missing.
  if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Any other failure, such as a permission error, is a filesystem error rather than absence.
  if (errno == ENOENT) return false;
  return fail(errors::filesystem());
}

bool is_control(char32_t code_point) {
  // C0 controls, DEL, and the C1 range U+0080 to U+009F.
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The names of a path between "/", without empty and "." parts.
std::vector<std::string_view> path_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop also runs when start equals the size, so the text after the last slash is kept.
  // "/a//./b/" gives a and b; ".." parts stay in, for the caller to refuse.
  while (start <= value.size()) {
    std::size_t slash = value.find('/', start);
    if (slash == std::string_view::npos) slash = value.size();
    const std::string_view part = value.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  auto resolved = canonicalize(path);
  if (!resolved) return fail(errors::filesystem());
  return std::move(*resolved);
}

// Compares whole parts, so /d/data is within /d but /data is not, and a path equal to the root is
// within it.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto inside = path.begin();
  for (const auto& part : root) {
    if (inside == path.end() || *inside != part) return false;
    ++inside;
  }
  return true;
}

// The comparison ignores case, so "a.INI" counts and "a.ini.bak" does not.
bool has_ini_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".ini") has no extension.
  return dot != std::string_view::npos && dot != 0 && ascii::iequal(name.substr(dot + 1), "ini");
}

// If $(EmulatorDir) is absent or empty, the folder is the data folder itself. If the key has no
// value, the result is EMULATOR_CONFIG. Otherwise the value must be an absolute path inside the
// data folder.
Result<std::string> emulator_folder(const std::filesystem::path& data_folder, const YamlStrings& entries) {
  std::string folder;
  const auto set = entries.find(std::string(kEmulatorDir));
  if (set == entries.end() || (set->second && set->second->empty())) {
    folder = data_folder.native();
    if (!unicode::is_valid_utf8(folder)) return fail(emulator_config());
  } else if (!set->second) {
    return fail(emulator_config());
  } else {
    TRY(confined(data_folder, *set->second, false));
    folder = *set->second;
  }
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  folder.push_back('/');
  return folder;
}

}  // namespace

Result<std::optional<std::string>> read_config(const std::filesystem::path& path) {
  // A missing file gives an empty result, not an error, so each caller decides what absence means.
  if (!TRY(exists_at(AT_FDCWD, path.c_str()))) return std::optional<std::string>();
  fs::UniqueFd file = TRY(open_checked(path, false));
  return TRY(read_opened(std::move(file)));
}

// The same read, relative to an open managed directory.
Result<std::optional<std::string>> read_config(const ManagedDirectory& folder, std::string_view name) {
  const std::string entry(name);
  if (!TRY(exists_at(folder.get(), entry.c_str()))) return std::optional<std::string>();
  fs::UniqueFd file = TRY(open_checked(folder, name, false));
  return TRY(read_opened(std::move(file)));
}

Result<SettingMap> ini_values(const std::filesystem::path& path, IniFormat format) {
  const auto text = TRY(read_config(path));
  // A missing INI file reads as no settings, so it redirects nothing.
  if (!text) return SettingMap{};
  return parse_settings(*text, format);
}

Result<std::optional<std::string>> ini_setting(const std::filesystem::path& path, std::string_view section,
                                               std::string_view key) {
  // The file is always read with the plain format, whatever the emulator.
  const SettingMap settings = TRY(ini_values(path, IniFormat::plain()));
  const auto raw = value(settings, section, key);
  if (!raw) return std::optional<std::string>();
  return TRY(text_value(*raw, false));
}

Result<void> confined(const std::filesystem::path& root, std::string_view value, bool relative_allowed) {
  // An empty value is refused here, before value.front() is read below.
  if (value.empty()) return fail(save_directory_changed());
  std::size_t offset = 0;
  while (const auto code_point = unicode::decode_next(value, offset))
    if (is_control(*code_point)) return fail(save_directory_changed());
  // Any ".." part is refused before the path is resolved, so a path cannot climb out through a
  // folder that is missing.
  const std::vector<std::string_view> parts = path_parts(value);
  for (std::string_view part : parts)
    if (part == "..") return fail(save_directory_changed());

  const bool relative = value.front() != '/';
  if (relative && !relative_allowed) return fail(save_directory_changed());
  // An absolute value is rebuilt from the filesystem root using its parts only, so empty and "."
  // parts drop out.
  std::filesystem::path full = relative ? root : std::filesystem::path("/");
  for (std::string_view part : parts) full /= std::string(part);

  // The deepest part that exists decides where links lead; what is missing
  // below it can only be created where that part is.
  std::vector<std::filesystem::path> missing;
  // Climbs to the deepest existing ancestor and remembers the missing names. If the top is reached
  // with nothing existing, the value is refused.
  while (!TRY(exists_at(AT_FDCWD, full.c_str()))) {
    if (!full.has_filename() || !full.has_parent_path() || full.parent_path() == full)
      return fail(save_directory_changed());
    missing.push_back(full.filename());
    full = full.parent_path();
  }
  // Only the existing part is canonicalized, so the links in it are followed; the missing names
  // are added back unresolved. With root /d, where /d/link is a link to /e, "/d/link/saves"
  // resolves to /e/saves and is refused.
  std::filesystem::path resolved = TRY(resolved_path(full));
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) resolved /= *name;
  // The root is canonicalized too, so a data folder reached through a link still compares equal.
  const std::filesystem::path canonical_root = TRY(resolved_path(root));
  if (!within(resolved, canonical_root)) return fail(save_directory_changed());
  return {};
}

// The main file always comes first, even when it does not exist. A missing folder adds nothing,
// and any other listing failure is a filesystem error.
Result<std::vector<std::filesystem::path>> ini_files(const std::filesystem::path& root,
                                                     std::string_view folder, std::string_view main_file) {
  std::vector<std::filesystem::path> files{root / main_file};
  const std::filesystem::path listed = root / folder;
  auto names = fs::list_directory(AT_FDCWD, listed);
  if (!names) {
    if (names.error().error_number() == ENOENT) return files;
    return fail(errors::filesystem());
  }
  for (const std::string& name : *names)
    if (has_ini_extension(name)) files.push_back(listed / name);
  return files;
}

Result<Rpcs3Paths> rpcs3_paths(const std::filesystem::path& data_folder, HostTarget host) {
  // On Windows vfs.yml sits under config. A missing file leaves every device at its default.
  const std::filesystem::path file =
      host == HostTarget::windows_x64 ? data_folder / "config" / "vfs.yml" : data_folder / "vfs.yml";
  const auto text = TRY(read_config(file));
  const YamlStrings entries = text ? TRY(parse_yaml_strings(*text)) : YamlStrings{};
  const std::string folder = TRY(emulator_folder(data_folder, entries));

  Rpcs3Paths paths;
  for (std::string_view device : kRpcs3Devices) {
    std::string path;
    const auto set = entries.find(std::string(device));
    // An empty value falls back to the default, as an absent one does; a key with no value is
    // EMULATOR_CONFIG.
    if (set == entries.end() || (set->second && set->second->empty())) {
      path = folder + ascii::replace_all(device, "/", "");
    } else if (!set->second) {
      return fail(emulator_config());
    } else {
      // A set value may use the placeholder: "$(EmulatorDir)dev_hdd0/" with folder "/d/" becomes
      // "/d/dev_hdd0/".
      path = ascii::replace_all(*set->second, kEmulatorDir, folder);
    }
    // Every device path, default or set, must be absolute and inside the data folder. The first
    // that is not fails the whole call.
    TRY(confined(data_folder, path, false));
    paths.emplace(std::string(device), std::move(path));
  }
  return paths;
}

}  // namespace launcher
