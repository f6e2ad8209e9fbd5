// `unar`, the oracle of the RAR tests: it decodes every RAR method and
// writes a member even when its checksum fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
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
  // Whether unar wrote nothing more and exited with success.
  bool ended_well();

 private:
  pid_t pid_ = -1;
  fs::UniqueFd out_;
  std::vector<std::byte> buffer_;
};

// The whole member as unar writes it, or nothing when unar fails.
std::optional<std::string> unar_member(const std::filesystem::path& archive, std::size_t index);

}  // namespace launcher::fixtures
