/*
 * Reads packages in several formats into an ArchiveExtractor. For ZIP, it first finds and checks
 * the end record in the file's tail, and the Zip64 record when one is present. It then opens the
 * package through libzip over a HeaderReader that shares a byte budget. Every entry is inspected
 * and registered while the budget still holds the header limit. The budget is then raised, and a
 * second pass writes each entry in index order. A raw package is copied whole as one file. The
 * public dispatcher turns any allocation failure during extraction into the limit error.
 */
#include "archive/archive_formats.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "archive/archive_rar.hpp"
#include "archive/archive_sevenz.hpp"
#include "records/managed_paths.hpp"
#include "support/fs.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// The tail holds the 22-byte end record plus the longest comment its 2-byte length field can
// state, so the record is always inside it.
constexpr std::uint64_t kZipEndRecordBytes = 22;
constexpr std::uint64_t kZipTailBytes = kZipEndRecordBytes + 65'535;
constexpr std::uint64_t kZipMaxDirectoryBytes = 16 * 1024 * 1024;

// Little-endian: the byte at `at + width - 1` is shifted in first. Bytes 0x16 0x00 with width 2
// give 22. Nothing checks bounds, so callers keep `at + width` inside the span.
std::uint64_t zip_field(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The first two bytes are fixed and the last two pick the record kind. Callers pass 0x05 0x06 for
// the end record, 0x06 0x07 for the Zip64 locator and 0x06 0x06 for the Zip64 record.
bool has_signature(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t third,
                   std::uint8_t fourth) {
  return bytes[at] == 0x50 && bytes[at + 1] == 0x4B && bytes[at + 2] == third && bytes[at + 3] == fourth;
}

// A pointer the end record gives that lies past the end of the file is a
// damaged package, not a failing disk.
LauncherError record_read_error(const IoError& error) {
  return error.kind() == IoError::Kind::unexpected_end ? invalid_archive() : from_io(error);
}

// The locator's disk field at 4 must be 0 and its disk count at 16 must be 1. The 56-byte record
// is read at the offset held in the locator's 8-byte field at 8. Its counts at 32 and 40 replace
// the end record's narrower ones; the caller applies the caps afterwards.
Result<void> check_zip64_record(int fd, std::span<const std::uint8_t> locator, ZipDirectory& directory) {
  if (zip_field(locator, 4, 4) != 0 || zip_field(locator, 16, 4) != 1) return fail(unsupported_archive());
  std::array<std::uint8_t, 56> record{};
  auto read = fs::pread_exact(fd, std::as_writable_bytes(std::span(record)), zip_field(locator, 8, 8));
  if (!read) return fail(record_read_error(read.error()));
  if (!has_signature(record, 0, 0x06, 0x06) || zip_field(record, 4, 8) > kZipMaxDirectoryBytes ||
      zip_field(record, 16, 4) != 0 || zip_field(record, 20, 4) != 0)
    return fail(archive_limit_exceeded());
  directory.entry_count = zip_field(record, 32, 8);
  directory.directory_size = zip_field(record, 40, 8);
  return {};
}

}  // namespace

Result<ZipDirectory> check_zip_directory(int fd, std::uint64_t max_entries) {
  const std::uint64_t length = TRY(io_to_result(fs::size_of(fd)));
  if (length < kZipEndRecordBytes) return fail(invalid_archive());
  // A 100-byte file gives a 100-byte tail read from offset 0. A 1 MiB file gives its last 65,557
  // bytes.
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min(length, kZipTailBytes)));
  if (!fs::pread_exact(fd, std::as_writable_bytes(std::span(tail)), length - tail.size()))
    return fail(errors::filesystem());

  std::optional<std::size_t> end;
  // The search runs backward from `tail.size() - 22` down to 0. A signature counts only if its
  // comment length reaches exactly to the file's end. With a 1000-byte tail, offset 978 needs
  // length 0 and offset 900 needs 78, so signature bytes inside a comment are rejected unless the
  // lengths agree.
  for (std::size_t at = tail.size() - kZipEndRecordBytes + 1; at-- > 0;) {
    if (has_signature(tail, at, 0x05, 0x06) &&
        zip_field(tail, at + 20, 2) == tail.size() - at - kZipEndRecordBytes) {
      end = at;
      break;
    }
  }
  if (!end) return fail(invalid_archive());
  const std::span<const std::uint8_t> record(tail.data() + *end, kZipEndRecordBytes);
  // Both disk numbers must be 0, and the entries on this disk must equal the total. Anything else
  // is refused as unsupported.
  if (zip_field(record, 4, 2) != 0 || zip_field(record, 6, 2) != 0 ||
      zip_field(record, 8, 2) != zip_field(record, 10, 2))
    return fail(unsupported_archive());
  ZipDirectory directory{zip_field(record, 10, 2), zip_field(record, 12, 4)};
  // The locator sits directly before the end record. It is only looked for when those 20 bytes
  // fall inside the tail.
  if (*end >= 20 && has_signature(tail, *end - 20, 0x06, 0x07))
    TRY(check_zip64_record(fd, std::span<const std::uint8_t>(tail.data() + *end - 20, 20), directory));
  // Checked after any Zip64 replacement, so the caps cover both forms. An empty directory is
  // refused too.
  if (directory.entry_count == 0 || directory.entry_count > max_entries ||
      directory.directory_size > kZipMaxDirectoryBytes)
    return fail(archive_limit_exceeded());
  return directory;
}

namespace {

// ---- libzip over the budgeted reader ----

// The state behind a libzip source that reads the package through the header
// budget. libzip is C: nothing may unwind through it, so every callback keeps
// its failures as a zip_error_t.
struct ZipSource {
  ZipSource(int fd, HeaderReader::Budget budget, std::uint64_t length)
      : reader(fd, std::move(budget)), length(length) {
    // Initialised here and released in the destructor, so each callback can record its failure in
    // it for ZIP_SOURCE_ERROR to report.
    zip_error_init(&error);
  }
  ~ZipSource() { zip_error_fini(&error); }

  zip_int64_t fail_with(int code) {
    zip_error_set(&error, code, 0);
    return -1;
  }

  // A single read is capped at 1 GiB, so the count fits both size_t and the signed return. A spent
  // budget, like any read failure, reaches libzip as ZIP_ER_READ. `offset` follows every read for
  // TELL and relative seeks.
  zip_int64_t read(void* data, zip_uint64_t wanted) {
    const auto n = static_cast<std::size_t>(std::min<zip_uint64_t>(wanted, 1u << 30));
    auto got = reader.read(std::span(static_cast<std::byte*>(data), n));
    if (!got) return fail_with(ZIP_ER_READ);
    offset += *got;
    return static_cast<zip_int64_t>(*got);
  }

  // libzip's helper turns the seek arguments into an absolute target from `offset` and `length`.
  // It fills `error` itself when it returns a negative value.
  zip_int64_t seek(void* data, zip_uint64_t size) {
    const zip_int64_t target = zip_source_seek_compute_offset(offset, length, data, size, &error);
    if (target < 0) return -1;
    if (!reader.seek(target, HeaderReader::Whence::start)) return fail_with(ZIP_ER_SEEK);
    offset = static_cast<std::uint64_t>(target);
    return 0;
  }

  // Only the size is reported, and it is the length taken when the source was made.
  zip_int64_t stat(void* data, zip_uint64_t size) {
    auto* out = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, size, &error);
    if (out == nullptr) return -1;
    zip_stat_init(out);
    out->size = length;
    out->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
  }

  zip_int64_t handle(void* data, zip_uint64_t size, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return seek_to_start();
      case ZIP_SOURCE_READ:
        return read(data, size);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT:
        return stat(data, size);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, size);
      case ZIP_SOURCE_SEEK:
        return seek(data, size);
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        return fail_with(ZIP_ER_OPNOTSUPP);
    }
  }

  // OPEN lands here, so every open by libzip starts reading from byte 0.
  zip_int64_t seek_to_start() {
    if (!reader.seek(0, HeaderReader::Whence::start)) return fail_with(ZIP_ER_SEEK);
    offset = 0;
    return 0;
  }

  HeaderReader reader;
  std::uint64_t length;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t zip_source_callback(void* state, void* data, zip_uint64_t size, zip_source_cmd_t command) {
  auto* source = static_cast<ZipSource*>(state);
  try {
    return source->handle(data, size, command);
  } catch (...) {
    // Any exception, not only a failed allocation, is reported to libzip as a memory error.
    return source->fail_with(ZIP_ER_MEMORY);
  }
}

struct ZipArchiveCloser {
  // Discards rather than closes, so nothing is ever written back to the package.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// libzip's error detail is dropped: every failure to open becomes INVALID_ARCHIVE. On failure the
// source is freed here; on success the archive owns it, but `state` must still outlive the
// archive.
Result<ZipArchive> open_zip(ZipSource& state) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(zip_source_callback, &state, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(invalid_archive());
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return fail(invalid_archive());
  }
  return ZipArchive(archive);
}

class ZipEntryReader final : public ByteReader {
 public:
  explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
  IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    const zip_int64_t got = zip_fread(file_, buffer.data(), buffer.size());
    // A negative count becomes an I/O error, which write_entry reports as INVALID_ARCHIVE. Zero is
    // libzip's end of data.
    if (got < 0) return tl::make_unexpected(IoError::other("ZIP entry data unreadable"));
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* file_;
};

// What pass one learnt of an entry, reused by pass two.
struct ZipEntry {
  std::string name;
  bool is_directory = false;
  bool is_link = false;
  std::uint64_t size = 0;
};

// The entry name as the package means it: with a reviewed-link map the
// package comes from an emulator project whose Windows-made archives use
// backslashes; a game package's name is taken as it is, so the path rules
// refuse them.
std::string normalise_zip_name(std::string name, bool have_map) {
  if (have_map) std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Encryption and unknown compression are refused before the name is read. Type checks apply only
// to entries made on Unix. A link must be named in the reviewed map, and its target must be at
// most kMaxLinkTargetBytes; any other non-plain type is refused. A link's name goes into
// `found_links` before a trailing slash is stripped.
Result<ZipEntry> inspect_zip_entry(zip_t* archive, zip_uint64_t index, const ReviewedLinks* links,
                                   std::set<std::string>& found_links) {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, 0, &info) != 0) return fail(invalid_archive());
  if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE)
    return fail(unsupported_archive());
  if ((info.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(info.comp_method, 0))
    return fail(unsupported_archive());
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw_name == nullptr) return fail(invalid_archive());
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return fail(invalid_archive());

  ZipEntry entry;
  entry.name = normalise_zip_name(raw_name, links != nullptr);
  entry.size = info.size;
  if (system == ZIP_OPSYS_UNIX) {
    const std::uint32_t type = unix_type(attributes);
    if (zip_unix_type_is_link(type)) {
      if (links == nullptr || !links->count(entry.name) || info.size > kMaxLinkTargetBytes)
        return fail(invalid_archive());
      entry.is_link = true;
      found_links.insert(entry.name);
    } else if (!unix_type_is_plain(type)) {
      return fail(invalid_archive());
    }
  }
  if (!entry.name.empty() && entry.name.back() == '/') {
    entry.name.pop_back();
    entry.is_directory = true;
  }
  return entry;
}

// Reads the archive's last error after a failed zip_fopen_index. Only compression, encryption and
// password errors count as unsupported.
LauncherError zip_open_error(zip_t* archive) {
  switch (zip_error_code_zip(zip_get_error(archive))) {
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
      return unsupported_archive();
    default:
      return invalid_archive();
  }
}

Result<void> write_zip_entry(ArchiveExtractor& extractor, zip_t* archive, zip_uint64_t index,
                             const ZipEntry& entry, const ReviewedLinks* links) {
  // Every entry is opened, directories and links included, so an unreadable entry fails here.
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(zip_open_error(archive));
  ZipEntryReader data(file.get());
  // Link entries are only compared with the map here. materialize_reviewed_links creates them
  // after all entries are written.
  if (entry.is_link) return check_link_entry(data, entry.name, *links);
  if (entry.is_directory) {
    TRY(extractor.make_directory(entry.name));
    return {};
  }
  return extractor.write_entry(entry.name, entry.size, data);
}

Result<void> extract_zip(ArchiveExtractor& extractor, int fd, const ReviewedLinks* links) {
  // The tail check runs first, so the end record's counts are capped before libzip parses
  // anything.
  const ZipDirectory directory = TRY(check_zip_directory(fd, extractor.max_entries()));
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(errors::filesystem());
  const std::uint64_t length = TRY(io_to_result(fs::size_of(fd)));
  auto budget = HeaderReader::make_budget();
  // `state` is declared before `archive`, so the archive is discarded while its source state still
  // exists.
  ZipSource state(fd, budget, length);
  ZipArchive archive = TRY(open_zip(state));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // libzip's entry count must match the end record's.
  if (count < 0 || static_cast<std::uint64_t>(count) != directory.entry_count) return fail(invalid_archive());

  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::set<std::string> found_links;
  // Pass one registers every entry before any byte is written. A duplicate or case-only clash
  // therefore fails with nothing on disk.
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    entries.push_back(TRY(inspect_zip_entry(archive.get(), i, links, found_links)));
    TRY(extractor.register_entry(entries.back().name, entries.back().is_directory));
  }
  // The link entries found must match the map's keys exactly: none missing, none extra.
  if (links && !same_keys(*links, found_links)) return fail(invalid_archive());
  // Raised only after pass one, so the 16 MiB budget bounds just the header parsing, and entry
  // data is read without it.
  HeaderReader::raise_to_maximum(budget);

  for (zip_uint64_t i = 0; i < entries.size(); ++i)
    TRY(write_zip_entry(extractor, archive.get(), i, entries[i], links));
  if (links) TRY(materialize_reviewed_links(extractor, *links));
  return {};
}

// ---- raw ----

Result<void> extract_raw(ArchiveExtractor& extractor, int fd, std::string_view target_name) {
  // The whole package becomes one file named `target_name`, copied from its first byte to its full
  // length.
  TRY(extractor.register_entry(target_name, false));
  const std::uint64_t length = TRY(io_to_result(fs::size_of(fd)));
  return extractor.copy_entry(target_name, fd, length);
}

}  // namespace

Result<void> extract_with_reviewed_links(ArchiveExtractor& extractor, const std::filesystem::path& package,
                                         ArtifactFormat format, std::string_view target_name,
                                         const ReviewedLinks* links) {
  // Control is checked before the package is even opened.
  TRY(check_control(extractor.control()));
  fs::UniqueFd file = TRY(open_checked(package, false));
  return extract_with_reviewed_links(extractor, file.get(), format, target_name, links);
}

Result<void> extract_with_reviewed_links(ArchiveExtractor& extractor, int package_fd, ArtifactFormat format,
                                         std::string_view target_name, const ReviewedLinks* links) {
  TRY(check_control(extractor.control()));
  // The rewind must land exactly on 0. Each reader assumes it starts at the package's first byte.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return fail(errors::filesystem());
  try {
    switch (format) {
      case ArtifactFormat::raw:
        return extract_raw(extractor, package_fd, target_name);
      case ArtifactFormat::zip:
        return extract_zip(extractor, package_fd, links);
      case ArtifactFormat::sevenz:
        return extract_sevenz(extractor, package_fd, links);
      case ArtifactFormat::rar:
        return extract_rar(extractor, package_fd);
    }
  } catch (const std::bad_alloc&) {
    return fail(archive_limit_exceeded());
  }
  // Reached only by a format value outside the four handled cases.
  return fail(unsupported_archive());
}

}  // namespace launcher
