// A writer of RAR 2.9 packed data (unpack version 29), one symbol at a time,
// for the tests of what no real archive holds: LZ blocks with chosen tables,
// literals and matches, filter blocks that run the standard programs,
// end-of-file codes with or without new tables, and the members of a solid
// stream. It writes exactly what it is told and searches for nothing; what
// the format cannot express (a symbol its table gives no code, a length or
// distance out of range) throws std::invalid_argument.
//
// One encoder is one stream: a member's bytes come from `finish_member`, and
// the encoder goes on as the next member of the same stream (RAR's solid
// mode); a member that starts a new stream needs a new encoder. Wrap each
// member's bytes with `write_rar4` (method 0x33, unpack version 29, `solid`
// on every member that continues the stream). Standard C++ only, so the
// decoder's own tests can use it too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::fixtures {

class Rar29Encoder {
 public:
  // Code lengths (1 to 15; 0: the symbol has no code) of an LZ block's four
  // tables, in the order the format writes them.
  struct Tables {
    // Literals 0-255, 256 end of block, 257 filter, 258 the last match
    // again, 259-262 recent distances, 263-270 short matches, 271-298 match
    // lengths.
    std::array<std::uint8_t, 299> main{};
    std::array<std::uint8_t, 60> distance{};
    std::array<std::uint8_t, 17> low_distance{};
    std::array<std::uint8_t, 28> repeat_length{};

    // Every symbol of every table has a code, and each table's code is
    // complete (no bit pattern left unused).
    static Tables complete();
  };

  // The standard filter programs RAR 3 and 4 wrote, as the sample archives
  // hold them.
  enum class Program { e8, e8e9, delta, audio };

  struct Filter {
    Program program = Program::e8;
    std::uint32_t start = 0;   // bytes after the output written so far
    std::uint32_t length = 0;  // bytes the block covers
    // Initial registers the block sets, others keeping the format's values:
    // r[0] is the channels of delta and audio; r[4], the size the filter
    // runs over, is the block's length unless set here.
    std::array<std::optional<std::uint32_t>, 7> registers{};
  };

  // Opens an LZ block with `tables`, the old ones dropped: at a member's
  // start when the stream expects tables, or after `end_of_block`.
  void tables(const Tables& tables);

  void literal(std::uint8_t byte);
  void literals(std::string_view bytes);
  // A match of `length` bytes from `distance` bytes back, in the long form:
  // 3 to 258 bytes, one more from 8 KiB back and two more from 256 KiB,
  // up to 4 MiB back.
  void match(std::uint32_t length, std::uint32_t distance);
  // The last match again.
  void repeat_last_match();
  // A match of `length` bytes (2 to 257) at the `index`th most recent
  // distance (0 to 3), which becomes the most recent.
  void repeat_distance(unsigned index, std::uint32_t length);

  // A filter block. The first block of a program in the stream defines it
  // and carries the program; later ones name it.
  void filter(const Filter& filter);

  // The block ends and new tables follow in this member: `tables` next.
  void end_of_block();
  // The member's end-of-file code; `tables_next`: the next member of the
  // stream opens with tables.
  void end_of_file(bool tables_next);

  // The packed bytes written since the last call, to the end of their last
  // byte. What is written next belongs to the stream's next member.
  std::string finish_member();

 private:
  struct Code {
    std::vector<std::uint16_t> bits;
    std::vector<std::uint8_t> lengths;
    void build(const std::uint8_t* lengths, std::size_t count);
    bool has(unsigned symbol) const { return symbol < lengths.size() && lengths[symbol] != 0; }
  };

  void put(std::uint32_t value, unsigned count);
  void align();
  void symbol(const Code& code, unsigned symbol);

  std::string bytes_;
  unsigned bit_count_ = 0;  // bits used in the last byte of bytes_, 0 when it is full
  Code main_, distance_, low_distance_, repeat_length_;
  std::vector<Program> defined_;  // the programs this stream has defined, by number
};

}  // namespace launcher::fixtures
