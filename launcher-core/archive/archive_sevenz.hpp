// 7z packages on the launcher's own 7z reader (brenta).
#pragma once

#include <optional>

#include "archive/archive.hpp"
#include "archive/reviewed_links.hpp"
#include "brenta/reader.hpp"
#include "support/error.hpp"

namespace brenta {
class Error;
}  // namespace brenta

namespace launcher {

// The package file as the 7z reader sees it. Reads draw on the header budget,
// and each one first looks at the installation's control: the reader may read
// far ahead of what it delivers, and a pause or cancel must stop it between
// two reads, not after. A refused read keeps the control's error in `stopped`.
class SevenzSource final : public brenta::Source {
 public:
  SevenzSource(HeaderReader& reader, const ControlReceiver& control, std::optional<LauncherError>& stopped)
      : reader_(&reader), control_(&control), stopped_(&stopped) {}

  brenta::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  brenta::IoResult<std::uint64_t> seek(brenta::SeekFrom position) override;

 private:
  HeaderReader* reader_;
  const ControlReceiver* control_;
  std::optional<LauncherError>* stopped_;
};

// The 7z branch of the package dispatch: every entry is checked and
// registered before the reader decodes anything; `links`, when given, lists
// exactly the links the package must hold.
Result<void> extract_sevenz(ArchiveExtractor& extractor, int fd, const ReviewedLinks* links);

// The launcher's code for a 7z reader failure.
LauncherError sevenz_error(const brenta::Error& error);

}  // namespace launcher
