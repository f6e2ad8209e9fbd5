// The one entry through which a downloaded package file becomes files below an
// extractor's root: raw files, ZIP (libzip), 7z and RAR. Every container is
// checked and every entry registered with the extractor before the first byte
// is written; symbolic links are refused unless a reviewed-link map names
// them, and those are created last, once every file is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/archive.hpp"
#include "archive/reviewed_links.hpp"
#include "records/install_model.hpp"
#include "support/error.hpp"

namespace launcher {

// Dispatches on `format`. `target_name` names the single file of a raw
// package and is ignored otherwise. `links`, when given, lists exactly the
// links the package must hold (ZIP and 7z); RAR never carries links.
Result<void> extract_with_reviewed_links(ArchiveExtractor& extractor, const std::filesystem::path& package,
                                         ArtifactFormat format, std::string_view target_name,
                                         const ReviewedLinks* links = nullptr);
// The same over a package file the caller already opened and checked, read
// from its first byte: what was checked is what gets extracted.
Result<void> extract_with_reviewed_links(ArchiveExtractor& extractor, int package_fd, ArtifactFormat format,
                                         std::string_view target_name, const ReviewedLinks* links = nullptr);

// A ZIP's central directory as its end records describe it, checked against
// the single-disk rule and the entry and size caps before libzip sees a byte.
struct ZipDirectory {
  std::uint64_t entry_count = 0;
  std::uint64_t directory_size = 0;
};
Result<ZipDirectory> check_zip_directory(int fd, std::uint64_t max_entries);

}  // namespace launcher
