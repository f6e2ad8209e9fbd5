#include "downloads/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "downloads/download_http.hpp"
#include "records/data_layout.hpp"
#include "support/uuid.hpp"

namespace launcher {

LauncherError partial_not_regular() {
  return LauncherError::make("UNSAFE_MANAGED_PATH", "O arquivo parcial não é um arquivo regular.");
}

LauncherError partial_has_links() {
  return LauncherError::make("UNSAFE_MANAGED_PATH", "O arquivo parcial possui referências externas.");
}

Result<std::string> download_folder_name(std::string_view job_id) {
  const auto id = uuid::parse(job_id);
  if (!id || id->text() != job_id) return fail(protocol_error());
  return id->text();
}

Result<ManagedDirectory> managed_download_dir(const std::filesystem::path& data_dir,
                                              std::string_view job_id) {
  const std::string name = TRY(download_folder_name(job_id));
  return managed_directory(data_dir, download_folder(name));
}

Result<fs::UniqueFd> open_partial(const ManagedDirectory& folder, std::string_view name) {
  const std::string entry(name);
  // Anything but a plain file already there is refused without being opened
  // at all; what is swapped in after this look is caught once it is open.
  const auto not_regular_there = [&] {
    struct stat info {};
    return ::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode);
  };
  if (not_regular_there()) return fail(partial_not_regular());
  auto opened = fs::open_entry_at(folder.get(), entry, O_RDWR | O_CREAT, 0666);
  if (!opened) return fail(not_regular_there() ? partial_not_regular() : errors::filesystem());
  if (!opened->is_regular()) return fail(partial_not_regular());
  if (opened->info.st_nlink != 1) return fail(partial_has_links());
  return std::move(opened->fd);
}

}  // namespace launcher
