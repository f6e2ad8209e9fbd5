// The partial file a transfer appends to, in the job's download folder
// downloads/{jobId}: the folder's name, the folder opened once, and the file
// opened in it so that nothing swapped in at its place is written or waited
// on. The names themselves are records/data_layout.hpp's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/managed_paths.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

LauncherError partial_not_regular();  // UNSAFE_MANAGED_PATH
LauncherError partial_has_links();    // UNSAFE_MANAGED_PATH

// The job id as the download folder is named: a canonical lower-case UUID
// (INVALID_DOWNLOAD_RESPONSE for anything else).
Result<std::string> download_folder_name(std::string_view job_id);
// downloads/{jobId} below the data directory, created when missing, open.
Result<ManagedDirectory> managed_download_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// The partial file `name` of a download folder, opened for reading and writing
// and created when missing, never truncated. Whatever is at the name must turn
// out, once open, to be a plain file with no other name: a link, folder, FIFO
// or device is refused without being waited on.
Result<fs::UniqueFd> open_partial(const ManagedDirectory& folder, std::string_view name);

}  // namespace launcher
