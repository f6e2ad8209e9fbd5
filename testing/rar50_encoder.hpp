// A small encoder of the RAR 5.0 method, for tests: nothing installed here
// writes RAR, so it writes streams from a plan that names each construct the
// stream holds (literals, matches at chosen distances, repeated distances
// and lengths, filters, blocks with or without new tables), and keeps a
// stream's state from one member to the next as a solid archive does. It
// chooses nothing itself: a plan says where every match points, and the
// encoder writes what it says, wrong or not. `write_rar5` puts its output in
// an archive (method 1 to 5, the member's dictionary bits, solid flag,
// stated or unknown size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace launcher::fixtures {

struct Rar50Op {
  enum class Kind { literals, match, repeat, last_length, filter };
  Kind kind = Kind::literals;
  std::string bytes;           // literals
  std::uint64_t distance = 0;  // match
  std::uint32_t length = 0;    // match and repeat: the bytes copied
  unsigned index = 0;          // repeat: which of the four last distances
  // filter: 0 delta, 1 E8, 2 E8E9, 3 ARM (4 to 7 name none), over `length`
  // bytes starting `offset` bytes past the current position.
  unsigned filter = 0;
  std::uint64_t offset = 0;
  unsigned channels = 1;  // delta

  static Rar50Op literal(std::string bytes);
  static Rar50Op match(std::uint64_t distance, std::uint32_t length);
  static Rar50Op repeat(unsigned index, std::uint32_t length);
  static Rar50Op last();
  static Rar50Op filter_block(unsigned filter, std::uint64_t offset, std::uint32_t length,
                              unsigned channels = 1);
};

struct Rar50Block {
  std::vector<Rar50Op> ops;
  // False: the block reuses the last tables, which the block that brought
  // them built for its own symbols and those of the table-less blocks after
  // it in the same plan.
  bool new_tables = true;
  // Tables that give every symbol a code, so a later member's table-less
  // blocks can use them.
  bool every_symbol = false;
};

struct Rar50Plan {
  std::vector<Rar50Block> blocks;  // the last one is marked the member's last
};

class Rar50Encoder {
 public:
  // The packed data of one member, continuing the stream the last call left
  // (tables, recent distances and window), as a solid member does.
  std::string encode(const Rar50Plan& plan);
  // Every byte the plans so far put in the window, before any filter: where
  // no filter block lies, what the members hold.
  const std::string& window() const { return window_; }
  // A new stream.
  void reset();

 private:
  std::vector<std::uint8_t> lengths_;  // the last tables' code lengths; empty before any
  std::uint64_t old_[4] = {0, 0, 0, 0};
  std::uint32_t last_length_ = 0;
  std::string window_;
};

// One member that starts a stream.
std::string encode_rar50(const Rar50Plan& plan);

}  // namespace launcher::fixtures
