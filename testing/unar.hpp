// `unar`, the tests' oracle for RAR data: what it extracts for one member
// of an archive. It writes a member's bytes even when their checksum fails,
// so a test can take them as the truth for data it made itself and give the
// member the checksum they have.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace launcher::fixtures {

struct UnarOutput {
  std::string bytes;  // what unar wrote for the member
  bool ok = false;    // it started, and exited with success
};

// `unar -o - -i ARCHIVE INDEX`: the member at `index` as `lsar` lists them,
// folders included.
UnarOutput unar_member(const std::filesystem::path& archive, std::size_t index);

}  // namespace launcher::fixtures
