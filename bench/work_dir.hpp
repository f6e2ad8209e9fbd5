// Where a benchmark keeps what it generates. Packing a gigabyte of game data
// takes minutes, so a folder named by an environment variable keeps it
// between runs; without one, a fresh scratch folder goes with the process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "testing/temp_dir.hpp"

namespace launcher::bench {

class WorkDir {
 public:
  WorkDir(const char* variable, std::string_view scratch_prefix) {
    if (const char* kept = std::getenv(variable)) {
      path_ = kept;
      std::filesystem::create_directories(path_);
    } else {
      path_ = scratch_.emplace(scratch_prefix).path();
    }
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<testing::TempDir> scratch_;
  std::filesystem::path path_;
};

}  // namespace launcher::bench
