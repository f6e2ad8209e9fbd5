/*
 * Opens the archive, walks its headers with an unbounded budget, then decodes each file member in
 * walk order through one rovere::Decoder, so a member that continues the stream finds the previous
 * member's state. PackedBytes feeds a member's packed range, and MemberSink hands each chunk to
 * the caller while counting its bytes and CRC32. Stored members bypass the decoder through
 * copy_stored. Each file member, failed or not, yields one DecodedMember.
 */
#include "testing/rar_decode.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "support/fs.hpp"

namespace launcher::fixtures {

namespace {

// A member's packed bytes, read from the archive at its offset.
class PackedBytes final : public rovere::Source {
 public:
  PackedBytes(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  // The request is clamped to the bytes left, and pread uses this source's own offset rather than
  // the descriptor's shared position; EINTR retries.
  rovere::Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = ::pread(fd_, into.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return rovere::fail(rovere::ErrorKind::input, "read failed");
    // A zero read while bytes remain means the file ends before the member's stated packed size.
    if (got == 0) return rovere::corrupt("archive cut short");
    offset_ += static_cast<std::uint64_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

class MemberSink final : public rovere::Sink {
 public:
  MemberSink(const MemberBytes& take, std::size_t index) : take_(take), index_(index) {}

  rovere::Result<void> write(std::span<const std::uint8_t> bytes) override {
    // A refusal fails the write before the bytes count toward the size or the CRC.
    if (!take_(index_, bytes)) return rovere::fail(rovere::ErrorKind::output, "refused");
    // The CRC is chained from 0, so after the last write it is the CRC32 of every byte handed
    // over.
    crc_ = lzma_crc32(bytes.data(), bytes.size(), crc_);
    bytes_ += bytes.size();
    return {};
  }

  std::uint64_t bytes() const { return bytes_; }
  std::uint32_t crc() const { return crc_; }

 private:
  const MemberBytes& take_;
  std::size_t index_;
  std::uint64_t bytes_ = 0;
  std::uint32_t crc_ = 0;
};

rovere::Result<void> copy_stored(PackedBytes& source, std::uint64_t size, MemberSink& sink) {
  // The buffer is at most 64 KiB, smaller for small members; a size of 0 gives an empty buffer and
  // no reads.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, 1 << 16));
  for (std::uint64_t left = size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::size_t got = ROVERE_TRY(source.read(std::span(buffer.data(), want)));
    if (got == 0) return rovere::corrupt("stored data cut short");
    ROVERE_TRY(sink.write(std::span(buffer.data(), got)));
    left -= got;
  }
  return {};
}

}  // namespace

std::optional<DecodedArchive> decode_rar_archive(const std::filesystem::path& archive,
                                                 const MemberBytes& take, const rovere::Limits& limits) {
  fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  HeaderReader reader(fd.get(), HeaderReader::make_budget(std::numeric_limits<std::uint64_t>::max()));
  auto walked = walk_rar(reader);
  if (!walked) return std::nullopt;
  DecodedArchive out{*walked, {}};
  const RarArchiveInfo& info = out.info;
  // One decoder for the whole archive, its window sized from the walk, so solid members continue
  // the stream.
  rovere::Decoder decoder(rar_window_bytes(info), limits);
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    const launcher::RarMember& m = info.members[i];
    if (m.is_directory) continue;
    PackedBytes source(fd.get(), m.data_offset, m.packed_size);
    MemberSink sink(take, i);
    rovere::Result<void> decoded;
    // A stored member is method 0x30 in RAR 4 and method 0 in RAR 5.
    const bool stored = info.version == 4 ? m.method == 0x30 : m.method == 0;
    const auto method = rar_decoder_method(m, info.version);
    if (stored) {
      decoded = copy_stored(source, m.packed_size, sink);
    } else if (!method) {
      decoded = rovere::fail(rovere::ErrorKind::unsupported, "unknown method");
    } else if (info.version == 5 || m.packed_size != 0 || m.unpacked_size.value_or(1) != 0) {
      try {
        decoded = decoder.decode({.method = *method,
                                  .packed_size = m.packed_size,
                                  .unpacked_size = m.unpacked_size,
                                  .continues = m.continues,
                                  .dictionary_bytes = m.dictionary_bytes},
                                 source, sink);
      } catch (const std::bad_alloc&) {
        // Running out of memory fails only this member, and the walk goes on to the next.
        decoded = rovere::fail(rovere::ErrorKind::limit, "out of memory");
      }
    }
    // A member whose header has no CRC counts as holding. A failed member still reports the bytes
    // it handed over.
    DecodedMember result{i, std::nullopt, sink.bytes(), !m.crc32 || *m.crc32 == sink.crc()};
    if (!decoded) result.failure = decoded.error();
    out.members.push_back(std::move(result));
  }
  return out;
}

}  // namespace launcher::fixtures
