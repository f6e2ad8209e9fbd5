// What the ZIP and 7z branches of the package extractor share: the reviewed
// links a package may hold and how their entries are recognised and checked,
// and a byte source over a plain descriptor. Both include this header, so
// neither depends on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

#include "archive/archive.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

// Link path below the root -> the text stored in the link, read relative to
// the folder holding the link. Sorted by key in byte order.
using ReviewedLinks = std::map<std::string, std::string>;

// The longest link target a package may store.
inline constexpr std::size_t kMaxLinkTargetBytes = 1024;

// The file-type bits of a Unix mode as the packages store them in the upper
// half of an entry's attributes.
inline std::uint32_t unix_type(std::uint32_t attributes) {
  return (attributes >> 16) & 0xF000;
}
// No type, a folder or a regular file: an entry the extractor writes as it is.
inline bool unix_type_is_plain(std::uint32_t type) {
  return type == 0 || type == 0x4000 || type == 0x8000;
}
// ZIP's rule: the type is a link when every bit of the link type is set.
inline bool zip_unix_type_is_link(std::uint32_t type) {
  return (type & 0xA000) == 0xA000;
}
// 7z's rule: the type is a link only when it is exactly the link type.
inline bool sevenz_unix_type_is_link(std::uint32_t type) {
  return type == 0xA000;
}

// The links a package holds are exactly the reviewed ones.
bool same_keys(const ReviewedLinks& links, const std::set<std::string>& found);

// A link entry's stored target (its data, at most kMaxLinkTargetBytes) must be
// exactly the reviewed one and a valid installation path. Nothing is written
// for it: the link itself is made once every file exists.
Result<void> check_link_entry(ByteReader& data, const std::string& name, const ReviewedLinks& links);

// Creates every link of the map below the root, then proves that each one
// resolves to something at or below the root.
Result<void> materialize_reviewed_links(ArchiveExtractor& extractor, const ReviewedLinks& links);

// A plain byte source over an open descriptor (borrowed).
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override { return fs::read_some(fd_, buffer); }

 private:
  int fd_;
};

}  // namespace launcher
