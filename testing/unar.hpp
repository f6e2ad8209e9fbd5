// `unar`, the oracle of the RAR tests: it decodes every RAR method and
// writes a member even when its checksum fails, so a test can take its
// bytes as the truth for data it made itself and give the member the
// checksum they have.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace launcher::fixtures {

// `unar -o - -i <archive> <index>`: the oracle's bytes of one member, read
// from its standard output as a decoder produces its own, so even a member
// of hundreds of megabytes is compared without being held anywhere.
class UnarMember {
 public:
  UnarMember(const std::filesystem::path& archive, std::size_t index);
  ~UnarMember();
  UnarMember(const UnarMember&) = delete;
  UnarMember& operator=(const UnarMember&) = delete;

  // Whether unar's next bytes are exactly these.
  bool next_is(std::span<const std::byte> bytes);
  // Whether unar wrote nothing more and exited with success. To standard
  // output unar exits with 0 even when a checksum fails, so the bytes
  // compared are what counts.
  bool ended_well();

 private:
  pid_t pid_ = -1;
  fs::UniqueFd out_;
  std::vector<std::byte> buffer_;
};

struct UnarOutput {
  std::string bytes;  // what unar wrote for the member, whether or not it then failed
  bool ok = false;    // it ran, and its checksum held
};

// `unar -o FOLDER -i ARCHIVE INDEX` (the member at `index` as `lsar` lists
// them, folders included) into a fresh folder beside the archive, removed
// again once the member is read. Into a folder, not to standard output:
// only then does unar's exit status say that a checksum failed.
UnarOutput unar_member(const std::filesystem::path& archive, std::size_t index);

}  // namespace launcher::fixtures
