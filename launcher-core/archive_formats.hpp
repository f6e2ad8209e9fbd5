// The one entry through which a downloaded package file becomes files below an
// extractor's root: raw files, ZIP (libzip), 7z and RAR. Every container is
// checked and every entry registered with the extractor before the first byte
// is written; symbolic links are refused unless a reviewed-link map names
// them, and those are created last, once every file is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "archive.hpp"
#include "error.hpp"
#include "install_model.hpp"

namespace brenta {
class Error;
}  // namespace brenta

namespace launcher {

// Link path below the root -> the text stored in the link, read relative to
// the folder holding the link. Sorted by key in byte order.
using ReviewedLinks = std::map<std::string, std::string>;

// Dispatches on `format`. `target_name` names the single file of a raw
// package and is ignored otherwise. `links`, when given, lists exactly the
// links the package must hold (ZIP and 7z); RAR never carries links.
Result<void> extract_with_reviewed_links(ArchiveExtractor& extractor, const std::filesystem::path& package,
                                         ArtifactFormat format, std::string_view target_name,
                                         const ReviewedLinks* links = nullptr);

// Creates every link of the map below the root, then proves that each one
// resolves to something at or below the root.
Result<void> materialize_reviewed_links(ArchiveExtractor& extractor, const ReviewedLinks& links);

// A ZIP's central directory as its end records describe it, checked against
// the single-disk rule and the entry and size caps before libzip sees a byte.
struct ZipDirectory {
  std::uint64_t entry_count = 0;
  std::uint64_t directory_size = 0;
};
Result<ZipDirectory> check_zip_directory(int fd, std::uint64_t max_entries);

// The 7z branch of the dispatch, on the launcher's own 7z reader.
Result<void> extract_sevenz(ArchiveExtractor& extractor, int fd, const ReviewedLinks* links);

// The launcher's code for a 7z reader failure.
LauncherError sevenz_error(const brenta::Error& error);

// The links a package holds are exactly the reviewed ones.
bool same_keys(const ReviewedLinks& links, const std::set<std::string>& found);

// A plain byte source over an open descriptor (borrowed).
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override { return fs::read_some(fd_, buffer); }

 private:
  int fd_;
};

}  // namespace launcher
