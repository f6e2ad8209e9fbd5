#include "records/managed_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "records/install_model.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> split_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A link or a non-folder where a folder must be is the tampering case; every
// other failure is an ordinary file-system error.
LauncherError open_error(int error_number) {
  return (error_number == ELOOP || error_number == ENOTDIR) ? unsafe_managed_path() : errors::filesystem();
}

Result<fs::UniqueFd> open_directory_at(int dirfd, const std::filesystem::path& name) {
  auto opened = fs::open_at(dirfd, name, kDirectoryFlags);
  if (!opened) return fail(open_error(opened.error().error_number()));
  return std::move(*opened);
}

// Creates (or accepts) one folder below an open folder and opens it. The
// existing-entry case is found through the creation's own error, never by a
// test before it.
Result<fs::UniqueFd> ensure_directory_at(int dirfd, std::string_view name) {
  const std::string component(name);
  if (::mkdirat(dirfd, component.c_str(), 0777) != 0 && errno != EEXIST) return fail(errors::filesystem());
  return open_directory_at(dirfd, component);
}

// Opens the argument folder itself (checked by ensure_directory), then walks
// the relative components from descriptor to descriptor.
Result<fs::UniqueFd> walk_managed(const std::filesystem::path& root, std::string_view relative) {
  TRY(ensure_directory(root));
  fs::UniqueFd current = TRY(open_directory_at(AT_FDCWD, root));
  if (relative.empty()) return current;
  for (std::string_view component : split_components(relative))
    current = TRY(ensure_directory_at(current.get(), component));
  return current;
}

}  // namespace

LauncherError unsafe_managed_path() {
  return LauncherError::make("UNSAFE_MANAGED_PATH",
                             "A pasta gerenciada contém um link ou um caminho incompatível.");
}

Result<void> ensure_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return fail(errors::filesystem());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errors::filesystem());
  if (S_ISDIR(info.st_mode)) return {};
  return fail(unsafe_managed_path());
}

Result<std::filesystem::path> managed_directory(const std::filesystem::path& root,
                                                std::string_view relative) {
  TRY(validate_installation_path(relative));
  TRY(walk_managed(root, relative));
  std::filesystem::path joined = root;
  for (std::string_view component : split_components(relative)) joined /= std::string(component);
  return joined;
}

Result<fs::UniqueFd> create_regular(const std::filesystem::path& folder, std::string_view relative) {
  TRY(validate_installation_path(relative));
  const std::size_t last_slash = relative.rfind('/');
  const std::string_view parent =
      last_slash == std::string_view::npos ? std::string_view{} : relative.substr(0, last_slash);
  const std::string name(last_slash == std::string_view::npos ? relative : relative.substr(last_slash + 1));
  fs::UniqueFd directory = TRY(walk_managed(folder, parent));
  auto created = fs::open_at(directory.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created) return fail(errors::filesystem());
  return std::move(*created);
}

Result<fs::UniqueFd> open_checked(const std::filesystem::path& path, bool write) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errors::filesystem());
  if (!S_ISREG(info.st_mode)) return fail(unsafe_managed_path());
  auto opened = fs::open_at(AT_FDCWD, path, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
  if (!opened) return fail(errors::filesystem());
  if (::fstat(opened->get(), &info) != 0) return fail(errors::filesystem());
  // A file also reachable under another name could be changed through it.
  if (info.st_nlink != 1) return fail(unsafe_managed_path());
  return std::move(*opened);
}

std::optional<std::string> relative_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty()) return std::string();
  if (native.front() == '/') return std::nullopt;
  std::string text;
  bool first = true;
  for (std::string_view component : split_components(native)) {
    if (component.empty()) continue;
    if (component == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (component == ".." || !unicode::is_valid_utf8(component)) return std::nullopt;
    if (!text.empty()) text.push_back('/');
    text.append(component);
    first = false;
  }
  return text;
}

tl::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return tl::make_unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

}  // namespace launcher
