/*
 * Finds, creates and checks PPSSPP's save folder. detect_ppsspp_saves chooses by host. On macOS it
 * asks osascript for a user default and falls back to home/.config/ppsspp when none is stored. On
 * Windows it reads the first line of installed.txt beside the executable, or uses memstick there
 * when that file is absent. prepare_save_directory refuses relative or ".." paths and works out
 * the folder's canonical location before creating anything. It refuses any location inside the
 * data root's installations or emulator packages folders. It then creates the folder, checks it
 * again through validate_save_directory and proves it writable with a probe file.
 */
#include "emulators/emulator_saves.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "records/data_layout.hpp"
#include "records/managed_paths.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace launcher {

namespace {

// Caps both the osascript output and the bytes read from installed.txt at 65536.
constexpr std::size_t max_output = 65536;
constexpr std::string_view probe_text = "launcher save directory probe";

// A stored string is printed as a JSON string, and a missing key as JSON null, so a successful run
// prints one JSON value.
std::string detect_script() {
  return std::string("ObjC.import('Foundation');") +
         "var defaults = $.NSUserDefaults.alloc.initWithSuiteName('" + ppsspp_defaults_suite + "');" +
         "var stored = defaults.stringForKey('UserPreferredMemoryStickDirectoryPath');" +
         "var value = stored.isNil() ? undefined : ObjC.unwrap(stored);" +
         "JSON.stringify(value === undefined ? null : value);";
}

// Whole components are compared, so a name such as "a..b" does not count.
bool has_dot_dot(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Component by component, equality included: installations2 is not inside
// installations.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
  auto f = folder.begin();
  // For example, folder /d/installations2 against subtree /d/installations differs at
  // "installations2", so the result is false. A folder with fewer components than the subtree is
  // also false.
  for (auto s = subtree.begin(); s != subtree.end(); ++s, ++f) {
    if (f == folder.end() || *f != *s) return false;
  }
  return true;
}

// Callers pass canonical paths, so a link into a protected folder is caught by where it resolves.
bool is_protected(const std::filesystem::path& folder, const std::filesystem::path& root) {
  return is_inside(folder, root / kInstallationsFolder) || is_inside(folder, root / kEmulatorPackagesFolder);
}

Result<std::filesystem::path> canonical_or_filesystem(const std::filesystem::path& path) {
  auto resolved = canonicalize(path);
  if (!resolved) return fail(errors::filesystem());
  return *resolved;
}

Result<std::filesystem::path> detect_on_mac(const EmulatorOptions& options) {
  CommandRequest request;
  request.program = options.tools.osascript;
  request.args = {"-l", "JavaScript", "-e", detect_script()};
  request.output_cap = max_output;
  // TRY passes on a failure to run the tool at all; the tests show a missing tool yields
  // FILESYSTEM_ERROR.
  auto output = TRY(options.run_command(request));
  // A non-zero exit, or output past the cap, means the folder cannot be determined.
  if (!output.succeeded() || output.stdout_bytes.size() > max_output) return fail(save_directory_pending());
  auto value = json::parse_strict(output.stdout_bytes);
  if (!value) return fail(save_directory_pending());
  // Null means no preference is stored, so the default under the home folder is used.
  if (value->is_null()) {
    auto home = options.home();
    if (!home) return fail(save_directory_pending());
    return *home / ".config/ppsspp";
  }
  if (!value->is_string()) return fail(save_directory_pending());
  auto text = value->get<std::string>();
  // A non-empty text is returned even when relative; prepare_save_directory refuses it later.
  if (text.empty()) return fail(save_directory_pending());
  return std::filesystem::path(text);
}

Result<std::filesystem::path> detect_on_windows(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return fail(save_directory_pending());
  std::filesystem::path folder = executable.parent_path();
  std::filesystem::path marker = folder / "installed.txt";
  struct stat info {};
  // lstat does not follow links, so ENOENT means the name itself is absent. Only then is memstick
  // beside the executable used.
  if (::lstat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT) return folder / "memstick";
    return fail(errors::filesystem());
  }
  // A marker that is a link is refused here; the tests show UNSAFE_MANAGED_PATH.
  auto file = TRY(open_checked(marker, false));
  // Reading one byte past the cap reveals an over-long file without reading all of it. For
  // example, 65537 bytes read fails the size check below.
  auto bytes = fs::read_all(file.get(), max_output + 1);
  if (!bytes) {
    // Operating-system read errors become filesystem errors; any other read failure only means the
    // folder is not determined.
    if (bytes.error().kind() == IoError::Kind::os) return fail(errors::filesystem());
    return fail(save_directory_pending());
  }
  std::string_view text = *bytes;
  if (text.size() > max_output || !unicode::is_valid_utf8(text)) return fail(save_directory_pending());
  text = unicode::without_byte_order_marks(text);
  // find returns npos when there is no newline, and substr then keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  // line.size() < text.size() holds only when a '\n' was found. So "/saves/psp\r\nsecond" gives
  // "/saves/psp", while a lone trailing '\r' is kept.
  if (!line.empty() && line.back() == '\r' && line.size() < text.size()) line.remove_suffix(1);
  if (line.empty()) return fail(save_directory_pending());
  std::filesystem::path path{std::string(line)};
  if (!path.is_absolute()) return fail(save_directory_pending());
  return path;
}

// The deepest existing part, canonical, with the rest appended.
Result<std::filesystem::path> would_be_folder(const std::filesystem::path& folder) {
  // This walks up until a name exists. For /a/b/c with only /a present, it returns
  // canonical(/a)/b/c.
  std::filesystem::path existing = folder;
  while (true) {
    struct stat info {};
    if (::lstat(existing.c_str(), &info) == 0) break;
    if (errno != ENOENT) return fail(errors::filesystem());
    // Reaching the root without finding anything that exists stops the walk.
    if (!existing.has_relative_path()) return fail(save_directory_pending());
    existing = existing.parent_path();
  }
  auto canonical = TRY(canonical_or_filesystem(existing));
  if (existing == folder) return canonical;
  return canonical / folder.lexically_relative(existing);
}

Result<void> probe(const std::filesystem::path& folder) {
  // A random name cannot clash with a file already in the folder.
  std::string name = "launcher-save-probe-" + uuid::generate_v4().text() + ".tmp";
  auto file = create_regular(folder, name);
  if (!file) return fail(errors::filesystem());
  // The unlink below runs whether or not the write succeeded, so a probe is not left behind; both
  // steps must succeed.
  bool written = fs::write_all(file->get(), probe_text) && ::fsync(file->get()) == 0 && file->close();
  bool removed = ::unlink((folder / name).c_str()) == 0;
  if (!written || !removed) return fail(errors::filesystem());
  return {};
}

}  // namespace

LauncherError save_directory_pending() {
  return LauncherError::make(
      "SAVE_DIRECTORY_PENDING",
      "Não foi possível determinar a pasta de saves do PPSSPP. Prepare o pacote oficial ou "
      "confira sua configuração.");
}

LauncherError save_directory_unsafe() {
  return LauncherError::make("SAVE_DIRECTORY_UNSAFE",
                             "A pasta de saves precisa ficar fora das instalações de jogos e emuladores.");
}

Result<std::filesystem::path> detect_ppsspp_saves(const std::filesystem::path& executable, HostTarget host,
                                                  const EmulatorOptions& options) {
  // Both Mac architectures share one detection; an unsupported host falls through to the pending
  // error.
  switch (host) {
    case HostTarget::mac_arm64:
    case HostTarget::mac_x64:
      return detect_on_mac(options);
    case HostTarget::windows_x64:
      return detect_on_windows(executable);
    case HostTarget::unsupported:
      break;
  }
  return fail(save_directory_pending());
}

Result<std::filesystem::path> prepare_save_directory(const std::filesystem::path& data_root,
                                                     const std::filesystem::path& folder) {
  // These are the same checks as validation, but here they report "pending" rather than "unsafe".
  if (!folder.is_absolute() || has_dot_dot(folder)) return fail(save_directory_pending());
  // The target is resolved before anything is created, so no folder is ever made inside a
  // protected place.
  auto target = TRY(would_be_folder(folder));
  auto root = TRY(canonical_or_filesystem(data_root));
  if (is_protected(target, root)) return fail(save_directory_unsafe());
  std::error_code error;
  // A regular file in the way makes this fail, reported as FILESYSTEM_ERROR.
  std::filesystem::create_directories(folder, error);
  if (error) return fail(errors::filesystem());
  // The folder is checked again now that it exists, which also gives the canonical path the probe
  // writes to.
  auto canonical = TRY(validate_save_directory(data_root, folder));
  TRY(probe(canonical));
  return canonical;
}

Result<std::filesystem::path> validate_save_directory(const std::filesystem::path& data_root,
                                                      const std::filesystem::path& folder) {
  if (!folder.is_absolute() || has_dot_dot(folder)) return fail(save_directory_unsafe());
  auto root = TRY(canonical_or_filesystem(data_root));
  auto canonical = TRY(canonical_or_filesystem(folder));
  struct stat info {};
  // stat follows links, so a link to a folder counts as a folder, while a regular file is unsafe.
  if (::stat(canonical.c_str(), &info) != 0) return fail(errors::filesystem());
  if (!S_ISDIR(info.st_mode)) return fail(save_directory_unsafe());
  if (is_protected(canonical, root)) return fail(save_directory_unsafe());
  return canonical_or_filesystem(canonical);
}

}  // namespace launcher
