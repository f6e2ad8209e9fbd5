// 7z packages on the launcher's own 7z reader (brenta).
#pragma once

#include "archive/archive.hpp"
#include "archive/reviewed_links.hpp"
#include "support/error.hpp"

namespace brenta {
class Error;
}  // namespace brenta

namespace launcher {

// The 7z branch of the package dispatch: every entry is checked and
// registered before the reader decodes anything; `links`, when given, lists
// exactly the links the package must hold.
Result<void> extract_sevenz(ArchiveExtractor& extractor, int fd, const ReviewedLinks* links);

// The launcher's code for a 7z reader failure.
LauncherError sevenz_error(const brenta::Error& error);

}  // namespace launcher
