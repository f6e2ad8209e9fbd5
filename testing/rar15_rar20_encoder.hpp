// An encoder of the RAR 1.5 and RAR 2.0 methods for tests: it writes the
// packed data of members from a plan of literals and matches (and, for RAR
// 2.0, of blocks with their tables and multimedia channels), so a test can
// make what no real sample holds. It is valid rather than clever: tables
// are built from the block's own symbols, every symbol keeps a code, and
// the codes of RAR 1.5 are those its running state asks for. `unar` judges
// what it writes; nothing here is shared with the decoders in rovere/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/archive_builders.hpp"

namespace launcher::fixtures {

// One step of an LZ plan: a literal byte, or `length` bytes copied from
// `distance` bytes back in the stream (which may reach into the members a
// solid member continues).
struct LzStep {
  std::uint32_t distance = 0;  // 0: a literal
  std::uint32_t length = 0;
  std::uint8_t literal = 0;
};

LzStep literal(std::uint8_t byte);
LzStep match(std::uint32_t distance, std::uint32_t length);
std::vector<LzStep> literals(std::string_view bytes);

struct Rar20Block {
  // 0: an LZ block of `steps`. 1 to 4: a multimedia block of that many
  // channels, whose `samples` are its bytes, one channel after the other in
  // turn (the turn goes on from the block before when it had as many).
  unsigned channels = 0;
  std::vector<LzStep> steps;
  std::string samples;
  // Its tables sent as changes to the ones before it, not anew.
  bool changes_only = false;
  // Only the symbols it uses (and the one that ends it) get codes; else
  // every symbol has one, so a block after it may keep its tables.
  bool sparse = false;
  // Only for the first block of a member that continues a stream: no
  // tables are sent, the block goes on with the last block's mode, channels
  // and tables.
  bool same_tables = false;
};

struct Rar20Member {
  std::vector<Rar20Block> blocks;
};

struct Rar15Member {
  std::vector<LzStep> steps;
};

struct EncodedMember {
  std::string packed;  // the member's packed data
  std::string data;    // what it unpacks to
};

// One stream: its first member starts it, every later one continues it (a
// solid archive's members). Throws std::invalid_argument for a plan the
// method cannot code (a match before the stream, a length or distance out
// of the method's range).
std::vector<EncodedMember> encode_rar20(const std::vector<Rar20Member>& members);
std::vector<EncodedMember> encode_rar15(const std::vector<Rar15Member>& members);

// The RAR 4 file member that holds `encoded` with unpack version `version`
// (15, 20 or 26), its solid flag set when `solid`. A RAR 1.5 member
// continues by the archive's solid flag instead (RarArchive::archive_flags
// 0x08).
RarMember rar4_compressed(std::string name, const EncodedMember& encoded, std::uint8_t version, bool solid);

}  // namespace launcher::fixtures
