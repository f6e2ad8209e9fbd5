// Byte streams and the header parser of the 7z reader.
//
// Everything the reader takes from the package goes through Source, a small
// read-and-seek interface the caller implements (the package extractor's
// budgeted reader, or FileSource and MemorySource here). Every other reader is
// a byte stream over a Source or over another reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenta/bitset.hpp"
#include "brenta/error.hpp"

namespace brenta {

struct Archive;

// A byte stream. read returns up to buf.size() bytes; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
};

class SeekFrom {
 public:
  enum class Origin { start, end, current };

  static SeekFrom start(uint64_t offset) { return SeekFrom(Origin::start, offset, 0); }
  static SeekFrom end(int64_t offset) { return SeekFrom(Origin::end, 0, offset); }
  static SeekFrom current(int64_t offset) { return SeekFrom(Origin::current, 0, offset); }

  Origin origin() const { return origin_; }
  // For start.
  uint64_t absolute() const { return absolute_; }
  // For end and current.
  int64_t relative() const { return relative_; }

 private:
  SeekFrom(Origin origin, uint64_t absolute, int64_t relative)
      : origin_(origin), absolute_(absolute), relative_(relative) {}
  Origin origin_;
  uint64_t absolute_;
  int64_t relative_;
};

// The package file as the reader sees it: readable and seekable. Only reads
// may cost the implementation anything (a byte budget); seeks are free.
class Source : public Reader {
 public:
  // The new position from the start.
  virtual IoResult<uint64_t> seek(SeekFrom position) = 0;
};

// Reads exactly buf.size() bytes; an early end is the unexpected-end error
// "failed to fill whole buffer".
IoResult<void> read_exact(Reader& reader, std::span<uint8_t> buf);

// A Source over bytes in memory (borrowed or owned).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::vector<uint8_t> owned) : owned_(std::move(owned)), bytes_(owned_) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom position) override;

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

// A Source over an open file descriptor, which it owns and closes.
class FileSource final : public Source {
 public:
  static IoResult<std::unique_ptr<FileSource>> open(const std::string& path);
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<uint64_t> seek(SeekFrom position) override;

 private:
  int fd_;
};

// The reader for entries without data.
class EmptyReader final : public Reader {
 public:
  IoResult<size_t> read(std::span<uint8_t>) override { return 0; }
};

// At most `limit` bytes of an inner reader, borrowed or owned.
class BoundedReader final : public Reader {
 public:
  BoundedReader(Reader& inner, uint64_t limit) : inner_(&inner), remaining_(limit) {}
  BoundedReader(std::unique_ptr<Reader> inner, uint64_t limit)
      : owned_(std::move(inner)), inner_(owned_.get()), remaining_(limit) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  uint64_t remaining() const { return remaining_; }

 private:
  std::unique_ptr<Reader> owned_;
  Reader* inner_;
  uint64_t remaining_;
};

// A view [start, end) of the package file that several readers share: each
// keeps its own position and seeks the file to it before every read. Used
// from one thread only.
class SharedBoundedReader final : public Reader {
 public:
  SharedBoundedReader(Source& source, uint64_t start, uint64_t end)
      : source_(&source), start_(start), end_(end), current_(start) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  // Reads buf.size() bytes at `offset` from the view's start without moving
  // the view's own position; fewer only at the view's end.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf);

  uint64_t size() const { return end_ - start_; }
  bool untouched() const { return current_ == start_; }

 private:
  Source* source_;
  uint64_t start_;
  uint64_t end_;
  uint64_t current_;
};

// Checks the CRC32 of the first `size` bytes of an inner reader. The read that
// consumes the last of them fails when the CRC differs, with an I/O error
// carrying ChecksumVerificationFailed; afterwards reads return 0. An inner
// reader that ends early ends this one too, without a verdict.
class Crc32VerifyingReader final : public Reader {
 public:
  Crc32VerifyingReader(Reader& inner, uint64_t expected_crc, uint64_t size)
      : inner_(&inner), expected_(expected_crc), remaining_(static_cast<int64_t>(size)) {}
  Crc32VerifyingReader(std::unique_ptr<Reader> inner, uint64_t expected_crc, uint64_t size)
      : owned_(std::move(inner)),
        inner_(owned_.get()),
        expected_(expected_crc),
        remaining_(static_cast<int64_t>(size)) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::unique_ptr<Reader> owned_;
  Reader* inner_;
  uint64_t expected_;
  int64_t remaining_;
  uint32_t crc_ = 0;
};

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// A position in the bytes of a header held in memory.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  IoResult<uint8_t> read_u8();
  IoResult<uint32_t> read_u32();
  IoResult<uint64_t> read_u64();
  IoResult<void> read_into(std::span<uint8_t> out);
  // The format's variable-length number.
  IoResult<uint64_t> read_variable_u64();
  // Moving past the end is allowed and makes the next read fail.
  IoResult<void> skip(uint64_t count);

  uint64_t position() const { return position_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

IoResult<uint64_t> read_variable_u64(ByteCursor& cursor);
// n flags, the most significant bit of each byte first.
IoResult<BitSet> read_bits(ByteCursor& cursor, size_t n);
// One byte; not 0 means all n flags are set, otherwise read_bits.
IoResult<BitSet> read_all_or_bits(ByteCursor& cursor, size_t n);

// The names property: UTF-16LE names, each ended by a 0 unit, within a byte
// limit. next() yields nothing more once the limit is used up.
class NamesReader {
 public:
  NamesReader(ByteCursor& cursor, uint64_t limit) : cursor_(cursor), remaining_(limit) {}
  Result<std::optional<std::string>> next();

 private:
  ByteCursor& cursor_;
  uint64_t remaining_;
};

// Parses a plain header (the cursor just after its leading 0x01) into the
// archive, bounding every declared count by `available`, and computes the
// stream map.
Result<void> read_header(ByteCursor& header, Archive& archive, uint64_t available);
// Pack, unpack and sub-streams info up to their end id.
Result<void> read_streams_info(ByteCursor& header, Archive& archive, uint64_t available);

}  // namespace brenta
