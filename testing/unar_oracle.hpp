// `unar`, the RAR reader the tests take as the oracle: what it extracts of
// one member of an archive. It writes a member even when its checksum
// fails, and says so in its exit status when it extracts to a folder (to
// standard output it exits with 0 whatever happened).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace launcher::fixtures {

struct UnarExtraction {
  int status = -1;    // unar's exit status; -1 when it did not run or exit
  std::string bytes;  // the member as unar wrote it
};

// `unar -o FOLDER -i ARCHIVE INDEX` into a fresh folder beside the archive,
// removed again once the member is read.
UnarExtraction unar_member(const std::filesystem::path& archive, std::size_t index);

}  // namespace launcher::fixtures
