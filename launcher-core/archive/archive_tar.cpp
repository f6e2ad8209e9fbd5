/*
 * Reads a .tar.xz package through two stacked readers: XzReader decodes a single XZ stream from a
 * descriptor, and TarReader walks 512-byte headers over it, handing each regular file's data to
 * the ArchiveExtractor through TarReader::data(). After the end block, read_zero_padding checks
 * what is left of the tar and then, through XzReader::trailer(), what is left of the file after
 * the stream. The required order is entries, then tar rest, then XZ trailer. copy_reviewed_tree
 * registers a folder tree the same way, accepting links only where they match the reviewed-link
 * map, and creates those links once the walk is done.
 */
#include "archive/archive_tar.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "archive/archive_formats.hpp"
#include "records/managed_paths.hpp"
#include "support/ascii.hpp"
#include "support/directory_listing.hpp"
#include "support/unicode.hpp"

namespace launcher {

namespace {
// Cap on the zero bytes read_zero_padding accepts: exactly 16 MiB passes, one byte more fails.
constexpr std::uint64_t kMaxPaddingBytes = 16 * 1024 * 1024;
// Tar headers are one block each, and every entry's data is padded up to a multiple of this size.
constexpr std::size_t kBlock = 512;
// Long names and extended headers are held in memory; no sane one is larger.
constexpr std::uint64_t kMaxMetaBytes = 1024 * 1024;
}  // namespace

// Reads until a zero-length read, checking control before each chunk so that a cancellation can
// stop a long run.
Result<std::uint64_t> read_zero_padding(ByteReader& reader, const ControlReceiver& control) {
  std::vector<std::byte> buffer(ArchiveExtractor::kChunkBytes);
  std::uint64_t total = 0;
  while (true) {
    TRY(check_control(control));
    auto got = reader.read(buffer);
    // A read error from the source is reported as an invalid archive rather than passed on.
    if (!got) return fail(invalid_archive());
    if (*got == 0) return total;
    total += *got;
    // The total is checked before the chunk's contents, so 17 MiB of zeros fails as a limit even
    // though every byte is zero.
    if (total > kMaxPaddingBytes) return fail(archive_limit_exceeded());
    if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got),
                    [](std::byte b) { return b != std::byte{0}; }))
      return fail(invalid_archive());
  }
}

// ---- XzReader ----

struct XzReader::State {
  // The decoder may already have pulled part of the bytes after the stream into input, so those
  // unused bytes are served first and the descriptor is read only afterwards, which keeps file
  // order. It holds a reference to State, so it lives only as long as the owning XzReader.
  class Trailer final : public ByteReader {
   public:
    explicit Trailer(State& state) : state_(state) {}
    // What the decoder took in but did not use comes first, then the file.
    IoResult<std::size_t> read(std::span<std::byte> buffer) override {
      lzma_stream& s = state_.stream;
      if (s.avail_in > 0) {
        const std::size_t n = std::min(buffer.size(), s.avail_in);
        std::memcpy(buffer.data(), s.next_in, n);
        s.next_in += n;
        s.avail_in -= n;
        return n;
      }
      return fs::read_some(state_.fd, buffer);
    }

   private:
    State& state_;
  };

  // input holds one chunk of compressed bytes; ready records whether liblzma accepted the memory
  // limit, and read() refuses to run without it.
  State(int fd, std::uint64_t memory_limit) : fd(fd), input(ArchiveExtractor::kChunkBytes), trailer(*this) {
    // No LZMA_CONCATENATED: the decoder stops after the first stream and
    // leaves what follows to the trailer check.
    ready = lzma_stream_decoder(&stream, memory_limit, 0) == LZMA_OK;
  }
  ~State() { lzma_end(&stream); }

  // Refills input only when the decoder has used all of it, and loops while the decoder produces
  // nothing, for example while it is still reading headers. After the stream end it returns 0 and
  // keeps returning 0, so TarReader sees a plain end of data.
  IoResult<std::size_t> read(std::span<std::byte> buffer) {
    if (!ready) return tl::make_unexpected(IoError::other("XZ decoder unavailable"));
    if (finished || buffer.empty()) return 0;
    stream.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
    stream.avail_out = buffer.size();
    while (true) {
      if (stream.avail_in == 0 && !input_ended) {
        auto got = fs::read_some(fd, std::as_writable_bytes(std::span(input)));
        if (!got) return tl::make_unexpected(got.error());
        // A zero-byte read marks the end of the file; from then on LZMA_FINISH tells the decoder
        // that no more input will come, so a truncated stream gives an error instead of an endless
        // loop.
        input_ended = *got == 0;
        stream.next_in = input.data();
        stream.avail_in = *got;
      }
      const lzma_ret status = lzma_code(&stream, input_ended ? LZMA_FINISH : LZMA_RUN);
      const std::size_t produced = buffer.size() - stream.avail_out;
      // The stream end can arrive together with output, which is returned now; input left unused
      // in stream stays there for the trailer.
      if (status == LZMA_STREAM_END) {
        finished = true;
        return produced;
      }
      // Any other status, including going past the memory limit or input that ends early, becomes
      // the same invalid-data error.
      if (status != LZMA_OK) return tl::make_unexpected(IoError::other("XZ data invalid"));
      if (produced > 0) return produced;
    }
  }

  // Borrowed: the descriptor is never closed here.
  int fd;
  lzma_stream stream = LZMA_STREAM_INIT;
  bool ready = false;
  bool input_ended = false;
  bool finished = false;
  std::vector<std::uint8_t> input;
  Trailer trailer;
};

XzReader::XzReader(int fd, std::uint64_t memory_limit) : state_(std::make_unique<State>(fd, memory_limit)) {}
XzReader::~XzReader() = default;
IoResult<std::size_t> XzReader::read(std::span<std::byte> buffer) {
  return state_->read(buffer);
}
bool XzReader::finished() const {
  return state_->finished;
}
ByteReader& XzReader::trailer() {
  return state_->trailer;
}

// ---- TarReader ----

namespace {

using Block = std::array<std::uint8_t, kBlock>;

// A ByteReader may return fewer bytes than asked, hence the loop; a zero-length read before the
// span is full counts as an unexpected end.
IoResult<void> read_exact(ByteReader& input, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto got = input.read(buffer);
    if (!got) return tl::make_unexpected(got.error());
    if (*got == 0) return tl::make_unexpected(IoError::unexpected_end());
    buffer = buffer.subspan(*got);
  }
  return {};
}

// Header text fields end with a NUL only when shorter than their width; std::find stops at the
// first NUL or at the field's end, so a full 100-byte name is kept whole.
std::string field_text(const Block& block, std::size_t at, std::size_t width) {
  const auto* begin = block.data() + at;
  return std::string(begin, std::find(begin, begin + width, 0));
}

// Octal digits, optionally surrounded by blanks and ended by a NUL; or GNU's
// base-256 form, flagged by the top bit of the first byte.
std::optional<std::uint64_t> parse_number(const Block& block, std::size_t at, std::size_t width) {
  const std::uint8_t* p = block.data() + at;
  // Bit 0x40 is the sign; the low six bits and the following bytes form a big-endian value, and
  // the >>56 check refuses any byte that would shift bits out of 64. For example, a 12-byte field
  // of 0x80, nine zeros, 0x01, 0x00 gives 256.
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t value = p[0] & 0x3F;
    for (std::size_t i = 1; i < width; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  // For example, "00000001750" followed by a NUL reads 1000 (octal 1750); an all-NUL field reads
  // 0. The value>>61 check refuses any digit that would overflow.
  std::size_t i = 0;
  while (i < width && p[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value >> 61) return std::nullopt;
    value = value * 8 + (p[i] - '0');
  }
  for (; i < width; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return value;
}

// The stored sum may be of unsigned or (old tars) signed bytes.
bool checksum_ok(const Block& block) {
  // The checksum field sits at 148 and is 8 bytes wide; while summing, it counts as eight spaces,
  // so a block that is zero apart from that field sums to 256.
  const auto stored = parse_number(block, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t byte = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += byte;
    signed_sum += static_cast<std::int8_t>(byte);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// Settings from 'x' headers that apply to the next real entry; parse_pax starts from the values
// already gathered, so a later record overrides an earlier one.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

// A pax number has at most 19 digits, so it always fits 64 bits; a longer one
// is refused even when leading zeros keep its value small.
constexpr std::size_t kMaxPaxDigits = 19;

// Records of the form "<length> <key>=<value>\n", the length counting the
// whole record.
std::optional<PaxValues> parse_pax(std::string_view text, PaxValues values) {
  // Example: "16 path=pax.bin\n" gives length 16 and the space at 2, so the record is substr(3,
  // 12) = "path=pax.bin", without the newline. "99 ..." fails because 99 is longer than the text.
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto length = ascii::parse_decimal(text.substr(0, space), kMaxPaxDigits);
    // The length must cover at least the digits, the space and the newline, must stay inside the
    // text and must end on '\n'.
    if (!length || *length <= space + 1 || *length > text.size() || text[*length - 1] != '\n')
      return std::nullopt;
    const std::string_view record = text.substr(space + 1, *length - space - 2);
    text.remove_prefix(*length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      values.path = std::string(value);
    } else if (key == "size") {
      values.size = ascii::parse_decimal(value, kMaxPaxDigits);
      if (!values.size) return std::nullopt;
    } else if (key.substr(0, 11) == "GNU.sparse.") {
      values.sparse = true;
    }
  }
  return values;
}

// Size 1000: 1000 % 512 = 488 and 512 - 488 = 24 bytes of padding. Size 1024: (512 - 0) % 512 = 0.
std::uint64_t padding_after(std::uint64_t size) {
  return (kBlock - size % kBlock) % kBlock;
}

}  // namespace

// Each read is capped at remaining_, so the caller never reads into the padding or the next
// header.
IoResult<std::size_t> TarReader::Data::read(std::span<std::byte> buffer) {
  if (owner_.remaining_ == 0) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), owner_.remaining_));
  auto got = owner_.input_.read(buffer.first(wanted));
  if (!got) return got;
  // Input that ends while remaining_ is above zero is a truncated entry.
  if (*got == 0) return tl::make_unexpected(IoError::unexpected_end());
  owner_.remaining_ -= *got;
  return *got;
}

// Drains whatever the caller left unread of the current entry, then its padding, so that the input
// sits on the next header. The padding bytes are not checked.
Result<void> TarReader::skip_current() {
  std::array<std::byte, 4096> sink{};
  while (remaining_ > 0) {
    auto got = data_.read(sink);
    if (!got) return fail(invalid_archive());
  }
  while (padding_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, sink.size()));
    if (!read_exact(input_, std::span(sink).first(n))) return fail(invalid_archive());
    padding_ -= n;
  }
  return {};
}

// Reads the body of an 'L', 'K' or 'x' header and then its padding; padding_after never exceeds
// 511, so the padding always fits in pad.
Result<std::string> TarReader::read_meta(std::uint64_t size) {
  // Checked before allocating, so a huge stated size cannot reserve memory.
  if (size > kMaxMetaBytes) return fail(invalid_archive());
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!read_exact(input_, std::as_writable_bytes(std::span(text)))) return fail(invalid_archive());
  Block pad{};
  if (!read_exact(input_, std::as_writable_bytes(std::span(pad)).first(padding_after(size))))
    return fail(invalid_archive());
  return text;
}

// Meta headers accumulate into long_name and pax until a real entry arrives. Because they are
// locals, they apply to that entry only. Once ended_ is set, later calls return nothing without
// reading.
Result<std::optional<TarReader::Entry>> TarReader::next() {
  if (ended_) return std::optional<Entry>();
  // Skips the previous entry's data whether or not the caller read it.
  TRY(skip_current());
  std::optional<std::string> long_name;
  PaxValues pax;
  while (true) {
    Block block{};
    if (!read_exact(input_, std::as_writable_bytes(std::span(block)))) return fail(invalid_archive());
    // Only the first zero block is consumed; the second and any record padding remain for rest().
    if (all_zero(block)) {
      ended_ = true;
      return std::optional<Entry>();
    }
    if (!checksum_ok(block)) return fail(invalid_archive());
    const auto size = parse_number(block, 124, 12);
    if (!size) return fail(invalid_archive());
    const char type = static_cast<char>(block[156]);
    if (type == 'L') {
      std::string name = TRY(read_meta(*size));
      // Keeps only the text before the first NUL, since the name may end with one inside the data.
      long_name = name.substr(0, name.find('\0'));
      continue;
    }
    if (type == 'K') {  // a long link target: links are refused anyway
      TRY(read_meta(*size));
      continue;
    }
    if (type == 'x') {
      auto values = parse_pax(TRY(read_meta(*size)), pax);
      if (!values) return fail(invalid_archive());
      pax = std::move(*values);
      continue;
    }
    Entry entry;
    // A sparse PAX entry is reported as type 'S', which extract_tar_entry refuses.
    entry.type = pax.sparse ? 'S' : type;
    entry.size = pax.size.value_or(*size);
    // Precedence: GNU long name, then PAX path, then the header's own name field.
    if (long_name) {
      entry.path = *long_name;
    } else if (pax.path) {
      entry.path = *pax.path;
    } else {
      entry.path = field_text(block, 0, 100);
      // POSIX ustar keeps a prefix in front of the name; GNU's own format
      // uses those bytes for other fields.
      const bool ustar = std::memcmp(block.data() + 257, "ustar\0", 6) == 0;
      const std::string prefix = ustar ? field_text(block, 345, 155) : std::string();
      if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
    }
    // These drive Data::read and skip_current for the entry just returned.
    remaining_ = entry.size;
    padding_ = padding_after(entry.size);
    return std::optional<Entry>(std::move(entry));
  }
}

// ---- extract_reviewed_tar_xz ----

namespace {

// Only directories ('5') and regular files ('0' or the old '\0') pass. A trailing slash is dropped
// before registration, so "d/" registers as "d". A file's data streams from tar.data(), bounded by
// the entry size.
Result<void> extract_tar_entry(ArchiveExtractor& extractor, TarReader& tar, const TarReader::Entry& entry) {
  TRY(check_control(extractor.control()));
  const bool directory = entry.type == '5';
  if (!directory && entry.type != '0' && entry.type != '\0') return fail(unsupported_archive());
  if (!unicode::is_valid_utf8(entry.path)) return fail(invalid_archive());
  std::string_view path = entry.path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (directory && entry.size != 0) return fail(invalid_archive());
  // Registration comes before any write, so the extractor sees every name first.
  TRY(extractor.register_entry(path, directory));
  if (directory) {
    TRY(extractor.make_directory(path));
    return {};
  }
  return extractor.write_entry(path, entry.size, tar.data());
}

}  // namespace

Result<void> extract_reviewed_tar_xz(ArchiveExtractor& extractor, const std::filesystem::path& package) {
  TRY(check_control(extractor.control()));
  fs::UniqueFd file = TRY(open_checked(package, false));
  return extract_reviewed_tar_xz(extractor, file.get());
}

Result<void> extract_reviewed_tar_xz(ArchiveExtractor& extractor, int package_fd) {
  TRY(check_control(extractor.control()));
  // Rewinds so that a descriptor the caller already read from is decoded from its first byte; a
  // descriptor that cannot seek fails.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return fail(errors::filesystem());
  try {
    XzReader xz(package_fd);
    TarReader tar(xz);
    while (true) {
      auto entry = TRY(tar.next());
      if (!entry) break;
      TRY(extract_tar_entry(extractor, tar, *entry));
    }
    // The second end block and the record padding, nothing else.
    const std::uint64_t padding = TRY(read_zero_padding(tar.rest(), extractor.control()));
    // One end block was consumed by next(), so at least the second must follow, in whole blocks
    // only: 512 or 9728 pass, while 0 or 612 fail.
    if (padding < kBlock || padding % kBlock != 0) return fail(invalid_archive());
    // XZ stream padding, and no second stream.
    const std::uint64_t trailer = TRY(read_zero_padding(xz.trailer(), extractor.control()));
    // XZ stream padding comes in multiples of four: 4 zero bytes pass, 3 fail, and a second
    // stream's nonzero bytes fail as well.
    if (trailer % 4 != 0) return fail(invalid_archive());
    return {};
  } catch (const std::bad_alloc&) {
    return fail(archive_limit_exceeded());
  }
}

// ---- copy_reviewed_tree ----

namespace {

struct Pending {
  std::filesystem::path source;
  std::string relative;
};

Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder) {
  auto names = fs::list_directory(AT_FDCWD, folder, O_NOFOLLOW);
  if (!names) return fail(errors::filesystem());
  return std::move(*names);
}

// readlink truncates silently, so a result that fills the buffer is retried with twice the space
// (4096, then 8192, and so on) until the target fits with room to spare.
Result<std::string> read_link_text(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(errors::filesystem());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Walks depth-first with the pending_ stack instead of recursion. Each link found is checked
// against links_ and recorded in found_. After the walk, found_ must equal links_, so a reviewed
// link missing from the tree also fails.
class TreeCopy {
 public:
  TreeCopy(ArchiveExtractor& extractor, const ReviewedLinks& links) : extractor_(extractor), links_(links) {}

  Result<void> run(const std::filesystem::path& source, std::string_view relative) {
    pending_.push_back(Pending{source, std::string(relative)});
    while (!pending_.empty()) {
      Pending item = std::move(pending_.back());
      pending_.pop_back();
      TRY(visit(item));
    }
    if (found_ != links_) return fail(invalid_archive());
    // Links are created only after every file has been copied.
    return materialize_reviewed_links(extractor_, links_);
  }

 private:
  Result<void> visit(const Pending& item) {
    TRY(check_control(extractor_.control()));
    struct stat info {};
    // lstat, so that a link is seen as a link and not followed.
    if (::lstat(item.source.c_str(), &info) != 0) return fail(errors::filesystem());
    if (S_ISDIR(info.st_mode)) return visit_folder(item);
    if (S_ISREG(info.st_mode))
      return extract_with_reviewed_links(extractor_, item.source, ArtifactFormat::raw, item.relative,
                                         nullptr);
    if (S_ISLNK(info.st_mode)) return visit_link(item);
    // FIFOs, devices, sockets and any other kind are refused.
    return fail(invalid_archive());
  }

  Result<void> visit_folder(const Pending& item) {
    TRY(extractor_.register_entry(item.relative, true));
    TRY(extractor_.make_directory(item.relative));
    for (auto& name : TRY(list_folder(item.source))) {
      if (!unicode::is_valid_utf8(name)) return fail(invalid_archive());
      pending_.push_back(Pending{item.source / name, item.relative + "/" + name});
      // Counts registered entries plus queued items. With a limit of 3, App and Contents are
      // registered, and Contents' second child makes 2 + 2 = 4, which fails.
      if (extractor_.entry_count() + pending_.size() > extractor_.max_entries())
        return fail(archive_limit_exceeded());
    }
    return {};
  }

  Result<void> visit_link(const Pending& item) {
    // A link still takes its name as an entry, so the same name cannot be reused.
    TRY(extractor_.register_entry(item.relative, false));
    const std::string target = TRY(read_link_text(item.source));
    if (!unicode::is_valid_utf8(target)) return fail(invalid_archive());
    const auto reviewed = links_.find(item.relative);
    // The link's relative path must be in the map, with exactly the same target text.
    if (reviewed == links_.end() || reviewed->second != target) return fail(invalid_archive());
    found_.emplace(item.relative, target);
    return {};
  }

  ArchiveExtractor& extractor_;
  const ReviewedLinks& links_;
  std::vector<Pending> pending_;
  ReviewedLinks found_;
};

}  // namespace

Result<void> copy_reviewed_tree(ArchiveExtractor& extractor, const std::filesystem::path& source,
                                std::string_view relative, const ReviewedLinks& links) {
  try {
    TreeCopy copy(extractor, links);
    return copy.run(source, relative);
  } catch (const std::bad_alloc&) {
    return fail(archive_limit_exceeded());
  }
}

}  // namespace launcher
