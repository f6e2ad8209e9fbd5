/*
 * Extracts 7z packages through the brenta reader in two passes over one file descriptor.
 * extract_sevenz first wraps a budgeted HeaderReader in a SevenzSource and opens the archive. It
 * then checks and registers every entry, and requires the reviewed links, when given, to match the
 * link entries exactly. Only then does it lift the budget and decode under a memory limit, handing
 * each entry to deliver_entry. Two optionals carry the launcher's own errors across brenta's error
 * type: `stopped`, written by the source when the control refuses a read, and `stored`, written by
 * the entry callback. They take precedence over brenta's error in that order.
 */
#include "archive/archive_sevenz.hpp"

#include <unistd.h>

#include <set>

#include "brenta/archive.hpp"
#include "brenta/error.hpp"
#include "brenta/reader.hpp"
#include "records/managed_paths.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

constexpr std::uint32_t kReparsePoint = 0x400;
// 0x20000 KiB = 128 MiB for game packages; packages with reviewed links get twice that.
constexpr std::uint64_t kGameMemoryKib = 0x20000;     // 128 MiB
constexpr std::uint64_t kPackageMemoryKib = 0x40000;  // 256 MiB, reviewed emulator packages

// One entry's data as the extractor reads it.
class EntryData final : public ByteReader {
 public:
  // Adapts a brenta entry reader to the extractor's ByteReader, turning brenta failures into
  // IoError::other with their text.
  explicit EntryData(brenta::Reader& data) : data_(&data) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    auto got = data_->read({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    if (!got) return tl::make_unexpected(IoError::other(got.error().text()));
    return *got;
  }

 private:
  brenta::Reader* data_;
};

// Registers one entry, refusing what a game or emulator package must not hold.
Result<void> check_entry(ArchiveExtractor& extractor, const brenta::ArchiveEntry& entry,
                         const ReviewedLinks* links, std::set<std::string>& found_links) {
  // Reparse points and anti-items are refused outright, before the type bits are looked at.
  if ((entry.windows_attributes & kReparsePoint) != 0 || entry.is_anti_item) return fail(invalid_archive());
  // Taken whether or not the archiver marked the upper half as a Unix mode.
  const std::uint32_t type = unix_type(entry.windows_attributes);
  if (sevenz_unix_type_is_link(type)) {
    // A link entry passes only when it is not a directory, its target fits kMaxLinkTargetBytes,
    // and its name is among the reviewed links; with no links given, every link is refused.
    if (entry.is_directory || entry.size > kMaxLinkTargetBytes || links == nullptr ||
        !links->contains(entry.name))
      return fail(invalid_archive());
    found_links.insert(entry.name);
  } else if (!unix_type_is_plain(type)) {
    return fail(invalid_archive());
  }
  return extractor.register_entry(entry.name, entry.is_directory);
}

Result<void> deliver_entry(ArchiveExtractor& extractor, const ReviewedLinks* links,
                           const brenta::ArchiveEntry& entry, brenta::Reader& data) {
  // Checks pause or cancel before each entry, in addition to the per-read checks in SevenzSource.
  TRY(check_control(extractor.control()));
  EntryData reader(data);
  // A reviewed link's data is only checked against the review here; the links are created after
  // all entries are delivered.
  if (links != nullptr && links->contains(entry.name)) return check_link_entry(reader, entry.name, *links);
  if (!entry.is_directory) return extractor.write_entry(entry.name, entry.size, reader);
  TRY(extractor.make_directory(entry.name));
  return {};
}

}  // namespace

brenta::IoResult<std::size_t> SevenzSource::read(std::span<std::uint8_t> buffer) {
  // The control's error goes into *stopped_, and brenta gets a generic I/O error so that it stops;
  // callers read `stopped` to learn the real cause.
  if (auto running = check_control(*control_); !running) {
    *stopped_ = std::move(running).error();
    return tl::make_unexpected(brenta::IoError::other("Extraction interrupted"));
  }
  auto got = reader_->read(std::as_writable_bytes(buffer));
  if (!got) return tl::make_unexpected(brenta::IoError::other(got.error().describe()));
  return *got;
}

brenta::IoResult<std::uint64_t> SevenzSource::seek(brenta::SeekFrom position) {
  IoResult<std::uint64_t> at = [&] {
    switch (position.origin()) {
      case brenta::SeekFrom::Origin::start:
        // Start positions arrive unsigned and are cast to the signed offset HeaderReader takes.
        return reader_->seek(static_cast<std::int64_t>(position.absolute()), HeaderReader::Whence::start);
      case brenta::SeekFrom::Origin::end:
        return reader_->seek(position.relative(), HeaderReader::Whence::end);
      case brenta::SeekFrom::Origin::current:
        break;
    }
    return reader_->seek(position.relative(), HeaderReader::Whence::current);
  }();
  if (!at) return tl::make_unexpected(brenta::IoError::from_errno(at.error().error_number()));
  return *at;
}

LauncherError sevenz_error(const brenta::Error& error) {
  switch (error.kind()) {
    case brenta::ErrorKind::UnsupportedCompressionMethod:
    case brenta::ErrorKind::PasswordRequired:
    case brenta::ErrorKind::Unsupported:
      return unsupported_archive();
    case brenta::ErrorKind::MaxMemLimited:
      return archive_limit_exceeded();
    default:
      return invalid_archive();
  }
}

Result<void> extract_sevenz(ArchiveExtractor& extractor, int fd, const ReviewedLinks* links) {
  // Rewinds the descriptor so reading begins at the archive's first byte, whatever earlier reads
  // left the offset at.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errors::filesystem());
  auto budget = HeaderReader::make_budget();
  HeaderReader header_reader(fd, budget);
  std::optional<LauncherError> stopped;
  auto opened = brenta::ArchiveReader::new_(
      std::make_unique<SevenzSource>(header_reader, extractor.control(), stopped), {});
  // A refused read also makes opening fail, so the control's error is checked before the open
  // result.
  if (stopped) return fail(std::move(*stopped));
  if (!opened) return fail(sevenz_error(opened.error()));
  brenta::ArchiveReader& reader = *opened;

  std::set<std::string> found_links;
  for (const auto& entry : reader.archive().files) TRY(check_entry(extractor, entry, links, found_links));
  // Every reviewed link must appear in the archive, not just the ones that were found.
  if (links != nullptr && !same_keys(*links, found_links)) return fail(invalid_archive());
  const std::uint64_t memory_kib = links != nullptr ? kPackageMemoryKib : kGameMemoryKib;

  // Headers are fully checked by now, so the budget is lifted and entry data is not counted
  // against it.
  HeaderReader::raise_to_maximum(budget);
  reader.set_thread_count(brenta::available_thread_count());
  std::optional<LauncherError> stored;
  auto decoded = reader.for_each_entries_with_memory_limit(
      memory_kib, [&](const brenta::ArchiveEntry& entry, brenta::Reader& data) -> brenta::Result<bool> {
        auto delivered = deliver_entry(extractor, links, entry, data);
        if (delivered) return true;
        stored = std::move(delivered).error();
        // Keeps the launcher's error in `stored` and returns a brenta error only to end the
        // iteration.
        return tl::make_unexpected(brenta::Error(brenta::IoError::other("Extraction interrupted")));
      });
  // A read the control refused makes the entry being written fail too; the
  // control's error is the cause.
  if (stopped) return fail(std::move(*stopped));
  if (stored) return fail(std::move(*stored));
  if (!decoded) return fail(sevenz_error(decoded.error()));
  // Links are created last, after every entry has been delivered.
  if (links != nullptr) TRY(materialize_reviewed_links(extractor, *links));
  return {};
}

}  // namespace launcher
