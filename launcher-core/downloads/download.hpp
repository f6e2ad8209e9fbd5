// The download manager's module: the queue's workers and the files they leave
// behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

class CatalogStore;

// Deletes the partial file of every artifact of the job's manifest, then the
// job's download folder when nothing else is left in it. Missing files are
// fine; anything at a partial file's place that is not a plain file of its
// own is refused (UNSAFE_MANAGED_PATH) and left where it is.
Result<void> remove_partial(const CatalogStore& store, const std::filesystem::path& data_dir,
                            std::string_view job_id);

}  // namespace launcher
