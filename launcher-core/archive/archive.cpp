#include "archive/archive.hpp"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "archive/reviewed_links.hpp"
#include "records/managed_paths.hpp"
#include "support/fs.hpp"
#include "support/runtime_job_thread.hpp"
#include "support/unicode.hpp"

namespace launcher {

// ---- Errors ----

LauncherError archive_limit_exceeded() {
  return LauncherError::make(
      "ARCHIVE_LIMIT_EXCEEDED",
      "O pacote excede os limites de tamanho, quantidade de arquivos ou memória da instalação.");
}

LauncherError invalid_archive() {
  return LauncherError::make(
      "INVALID_ARCHIVE",
      "O pacote está danificado ou contém entradas inválidas. Obtenha outra cópia e tente novamente.");
}

LauncherError unsupported_archive() {
  return LauncherError::make("UNSUPPORTED_ARCHIVE",
                             "O pacote usa criptografia, múltiplos volumes ou um método não suportado. Use "
                             "um pacote completo sem senha.");
}

LauncherError insufficient_disk_space() {
  return LauncherError::make("INSUFFICIENT_DISK_SPACE",
                             "Não há espaço suficiente para instalar. Libere espaço e tente novamente.");
}

Result<void> check_control(const ControlReceiver& control) {
  switch (control.get()) {
    case DownloadControl::run:
      return {};
    case DownloadControl::pause:
      return fail(LauncherError::make("DOWNLOAD_PAUSED",
                                      "Instalação pausada. Os arquivos baixados foram preservados."));
    case DownloadControl::cancel:
      return fail(LauncherError::make("DOWNLOAD_CANCELED", "Instalação cancelada."));
  }
  return {};
}

// ---- HeaderReader ----

HeaderReader::Budget HeaderReader::make_budget(std::uint64_t bytes) {
  return std::make_shared<std::atomic<std::uint64_t>>(bytes);
}

void HeaderReader::raise_to_maximum(const Budget& budget) {
  budget->store(std::numeric_limits<std::uint64_t>::max());
}

IoResult<std::size_t> HeaderReader::read(std::span<std::byte> buffer) {
  const std::uint64_t budget = budget_->load();
  if (budget == 0) return tl::make_unexpected(IoError::carrying(archive_limit_exceeded()));
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(budget, buffer.size()));
  auto got = fs::read_some(fd_, buffer.first(wanted));
  if (!got) return got;
  budget_->fetch_sub(*got);
  return *got;
}

IoResult<void> HeaderReader::read_exact(std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto got = read(buffer);
    if (!got) return tl::make_unexpected(got.error());
    if (*got == 0) return tl::make_unexpected(IoError::unexpected_end());
    buffer = buffer.subspan(*got);
  }
  return {};
}

IoResult<std::string> HeaderReader::read_to_end() {
  std::string out;
  std::array<std::byte, 64 * 1024> chunk{};
  while (true) {
    auto got = read(chunk);
    if (!got) return tl::make_unexpected(got.error());
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

IoResult<std::uint64_t> HeaderReader::seek(std::int64_t offset, Whence whence) {
  const int how = whence == Whence::start ? SEEK_SET : whence == Whence::current ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd_, offset, how);
  if (at < 0) return tl::make_unexpected(IoError::from_errno());
  return static_cast<std::uint64_t>(at);
}

IoResult<std::uint64_t> HeaderReader::position() const {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return tl::make_unexpected(IoError::from_errno());
  return static_cast<std::uint64_t>(at);
}

IoResult<std::uint64_t> HeaderReader::length() const {
  return fs::size_of(fd_);
}

// ---- ArchiveExtractor ----

Result<ArchiveExtractor> ArchiveExtractor::create(const std::filesystem::path& root,
                                                  std::uint64_t max_total_bytes,
                                                  const ControlReceiver& control, const DiskSpace& disk) {
  ManagedDirectory opened = TRY(managed_root(root));
  return ArchiveExtractor(root, std::move(opened), max_total_bytes, control, disk);
}

Result<void> ArchiveExtractor::make_directory(std::string_view path) {
  TRY(managed_directory(root_directory_, path));
  return {};
}

Result<fs::UniqueFd> ArchiveExtractor::create_file(std::string_view path) {
  return create_regular(root_directory_, path);
}

Result<void> ArchiveExtractor::register_component(const std::string& prefix, bool is_directory, bool last) {
  std::string key = unicode::to_upper(prefix);
  auto found = registry_.find(key);
  if (found != registry_.end()) {
    RegisteredPath& known = found->second;
    if (known.exact_path != prefix || known.is_directory != is_directory) return fail(invalid_archive());
    if (last) {
      if (known.is_explicit) return fail(invalid_archive());
      known.is_explicit = true;
    }
    return {};
  }
  if (registry_.size() >= kMaxRegistryKeys) return fail(archive_limit_exceeded());
  registry_.emplace(std::move(key), RegisteredPath{prefix, is_directory, last});
  return {};
}

Result<void> ArchiveExtractor::register_entry(std::string_view path, bool is_directory) {
  TRY(check_control(*control_));
  TRY(validate_installation_path(path));
  if (++entry_count_ > max_entries_) return fail(archive_limit_exceeded());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string prefix(path.substr(0, last ? path.size() : slash));
    TRY(register_component(prefix, last ? is_directory : true, last));
    if (last) return {};
    start = slash + 1;
  }
}

Result<void> ArchiveExtractor::check_free_space(std::size_t bytes) const {
  auto free = disk_->available(*root_);
  if (!free) return fail(errors::filesystem());
  if (*free < bytes) return fail(insufficient_disk_space());
  return {};
}

Result<void> ArchiveExtractor::hand_to_syncer(std::string_view path, fs::UniqueFd file, std::uint64_t size,
                                              std::string digest) {
  TRY(syncer_->submit(std::move(file)));
  files_.push_back(InstalledFile{std::string(path), size, std::move(digest)});
  return {};
}

namespace {

// Hashes the pieces of one file in order, on a thread of its own when asked,
// one piece behind the caller: hashing a piece costs about twice what copying
// it does, so the copy of one piece and the reading of the next go on while
// the previous one is hashed, instead of waiting for it. A piece handed over
// must stay unchanged until the next update() or finish_hex() returns; the
// hasher is gone only once the piece in hand is hashed, so the caller's
// buffers outlive it.
class PieceHasher {
 public:
  explicit PieceHasher(bool behind) : behind_(behind) {}

  void update(std::span<const std::byte> piece) {
    if (!behind_) {
      hasher_.update(piece);
      return;
    }
    pieces_.run([this, piece] { hasher_.update(piece); });
  }

  // Every piece handed over is hashed.
  IoResult<std::string> finish_hex() {
    pieces_.wait();
    return hasher_.finish_hex();
  }

 private:
  const bool behind_;
  Sha256 hasher_;  // the thread's alone while a piece is in hand
  // Last, so the piece in hand is hashed before the digest goes away.
  rt::JobThread pieces_;
};

}  // namespace

Result<void> ArchiveExtractor::write_pieces(std::string_view path, std::optional<std::uint64_t> expected_size,
                                            ByteReader& reader, std::size_t piece_bytes,
                                            const PutPiece& put) {
  if (expected_size && *expected_size > remaining_bytes()) return fail(archive_limit_exceeded());
  fs::UniqueFd file = TRY(create_file(path));
  // Two buffers, so the next piece is read into one while the last is still
  // being hashed from the other.
  std::array<std::vector<std::byte>, 2> buffers{std::vector<std::byte>(piece_bytes),
                                                std::vector<std::byte>(piece_bytes)};
  std::size_t turn = 0;
  // Small pieces are hashed at once: handing each to another thread would
  // cost about what hashing it does.
  PieceHasher hasher(piece_bytes >= kCopyPieceBytes);
  EarlyWriteback writeback;
  std::uint64_t count = 0;
  while (true) {
    TRY(check_control(*control_));
    std::vector<std::byte>& buffer = buffers[turn];
    turn ^= 1;
    auto got = reader.read(buffer);
    if (!got) return fail(invalid_archive());
    const std::size_t n = *got;
    if (n == 0) {
      if (expected_size && *expected_size != count) return fail(invalid_archive());
      std::string digest = TRY(io_to_result(hasher.finish_hex()));
      return hand_to_syncer(path, std::move(file), count, std::move(digest));
    }
    if (n > remaining_bytes()) return fail(archive_limit_exceeded());
    if (expected_size && count + n > *expected_size) return fail(archive_limit_exceeded());
    TRY(check_free_space(n));
    const std::span<const std::byte> piece(buffer.data(), n);
    hasher.update(piece);
    if (!put(file.get(), count, piece)) return fail(errors::filesystem());
    count += n;
    writeback.wrote(file.get(), count);
    written_bytes_ += n;
  }
}

Result<void> ArchiveExtractor::write_entry(std::string_view path, std::optional<std::uint64_t> expected_size,
                                           ByteReader& reader) {
  return write_pieces(
      path, expected_size, reader, kChunkBytes,
      [](int file, std::uint64_t, std::span<const std::byte> piece) { return fs::write_all(file, piece); });
}

namespace {

// Copies `bytes.size()` bytes of `source` at `offset` into `target` at the
// same offset, in the kernel while `in_kernel` and the file system can, else
// from `bytes`, which hold what the source had there when it was read.
// Returns whether the kernel may be asked for the next piece: false once it
// refused to copy between these files at all (kernels, file systems and
// sandboxes that do not support it, files on two mounts), and that piece is
// then written from `bytes` too. A source that changed between that read and
// this copy leaves a target the receipt check refuses, since the digest is of
// `bytes`.
IoResult<bool> copy_piece(int source, int target, std::uint64_t offset, std::span<const std::byte> bytes,
                          bool in_kernel) {
  std::size_t done = 0;
  while (in_kernel && done < bytes.size()) {
    auto in = static_cast<loff_t>(offset + done);
    auto out = in;
    const ssize_t copied = ::copy_file_range(source, &in, target, &out, bytes.size() - done, 0);
    if (copied > 0) {
      done += static_cast<std::size_t>(copied);
      continue;
    }
    if (copied == 0) break;  // the source shrank: the rest comes from what was read
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return tl::make_unexpected(IoError::from_errno());
    in_kernel = false;
  }
  while (done < bytes.size()) {
    const ssize_t wrote =
        ::pwrite(target, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return tl::make_unexpected(IoError::from_errno());
    done += static_cast<std::size_t>(wrote);
  }
  return in_kernel;
}

}  // namespace

Result<void> ArchiveExtractor::copy_entry(std::string_view path, int source, std::uint64_t size) {
  // Read from the source's first byte in order, so a piece's offset in the
  // target is also its offset in the source.
  FdReader reader(source);
  bool in_kernel = true;
  return write_pieces(
      path, size, reader, kCopyPieceBytes,
      [&](int file, std::uint64_t offset, std::span<const std::byte> piece) -> IoResult<void> {
        in_kernel = TRY(copy_piece(source, file, offset, piece, in_kernel));
        return {};
      });
}

Result<void> ArchiveExtractor::finish_entry(std::string_view path, EntryWriter& writer) {
  std::string digest = TRY(io_to_result(writer.hasher_.finish_hex()));
  return hand_to_syncer(path, std::move(writer.file_), writer.written_, std::move(digest));
}

Result<void> ArchiveExtractor::wait_for_data() {
  const std::size_t written = files_.size();
  TRY(syncer_->wait());
  files_on_disk_ = written;
  return {};
}

std::vector<InstalledFile> ArchiveExtractor::finish() && {
  files_.resize(files_on_disk_);
  return std::move(files_);
}

// ---- EntryWriter ----

EntryWriter::EntryWriter(ArchiveExtractor& extractor, fs::UniqueFd file,
                         std::optional<std::uint64_t> expected_size)
    : expected_size_(expected_size), extractor_(&extractor), file_(std::move(file)) {}

Result<void> EntryWriter::accept(std::span<const std::byte> bytes) {
  TRY(check_control(*extractor_->control_));
  const std::size_t n = bytes.size();
  if (n > extractor_->remaining_bytes() || (expected_size_ && written_ + n > *expected_size_))
    return fail(archive_limit_exceeded());
  TRY(extractor_->check_free_space(n));
  if (!fs::write_all(file_.get(), bytes)) return fail(errors::filesystem());
  extractor_->written_bytes_ += n;
  written_ += n;
  writeback_.wrote(file_.get(), written_);
  hasher_.update(bytes);
  return {};
}

IoResult<std::size_t> EntryWriter::write(std::span<const std::byte> bytes) {
  auto accepted = accept(bytes);
  if (!accepted) {
    error_ = std::move(accepted).error();
    return tl::make_unexpected(IoError::other("Extraction interrupted"));
  }
  return bytes.size();
}

}  // namespace launcher
