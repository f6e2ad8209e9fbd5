// The differential test of the RAR decoders, with unar as the oracle. A case
// is one stream of members (their packed data and headers, as `write_rar4`
// and `write_rar5` write them) and the member whose packed data is mutated:
// bits flipped, bytes changed, the data cut short, from a fixed seed. unar
// decodes every mutant (it writes a member even when its checksum fails);
// the member's checksum becomes that of unar's bytes, the header CRCs follow;
// then whenever our decoders decode the member at all, their bytes must be
// unar's. Only mutants for which unar wrote the member's whole stated size
// count.
//
// Many mutants share one archive, each in a stream of its own (a stream's
// first member continues nothing), so unar starts once per batch rather
// than once per mutant; RAR 1.5 members continue by the archive's solid
// flag, so a solid RAR 1.5 case has one mutant per archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/archive_builders.hpp"

namespace launcher::fixtures {

struct MutationCase {
  std::string name;
  int version = 4;                  // the archive's: RAR 4 or RAR 5
  std::uint32_t archive_flags = 0;  // RAR 4: 0x08 makes RAR 1.5 members continue
  // One stream's members in order; the first starts the stream. Names are
  // the harness's own. A member's checksum fields (crc, write_crc, blake2)
  // say which checksums it carries. A RAR 5 member of unknown size states
  // in `unpacked_size` what its stream unpacks to: unar, which writes such a
  // member empty, is given that size instead.
  std::vector<RarMember> stream;
  std::size_t target = 0;  // the member whose packed data the mutants change
  // The last member judged (absent: the target): the members after the
  // target show what the mutant left of the stream.
  std::optional<std::size_t> through;
  // Where in the target's packed data half the mutants fall (empty: none):
  // the bytes that code what the case is about.
  std::size_t focus_begin = 0;
  std::size_t focus_end = 0;
  int mutants = 24;
  std::uint64_t seed = 1;
};

struct MutationReport {
  // unar and ours decode the stream unchanged to the same bytes, every
  // judged member whole: the case is sound.
  bool unchanged_agrees = false;
  int mutants = 0;
  int counted = 0;  // unar wrote the target's whole stated size
  int decoded = 0;  // counted, and ours decoded the target too
  // Judged members that unar wrote whole and ours decoded to other bytes.
  std::vector<std::string> disagreements;
  // An archive of a few of the streams ours decoded, every checksum that of
  // unar's bytes: the package path must extract it.
  std::string agreed;
};

// Runs the case's mutants in `work`, a folder of the caller's.
MutationReport run_mutation_case(const MutationCase& c, const std::filesystem::path& work);

// The compressed members of `archive` (a real sample) from the start of the
// stream that member `target` (an index in the walk's list) belongs to, up
// to `through` (the target when absent), as the archive holds them.
// Throws std::runtime_error when the archive does not walk.
MutationCase sample_case(std::string name, const std::filesystem::path& archive, std::size_t target,
                         std::optional<std::size_t> through = std::nullopt);

}  // namespace launcher::fixtures
