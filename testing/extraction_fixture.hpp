// A test fixture around one ArchiveExtractor: a temporary folder with a work
// folder for packages and a content root that fresh() empties and extracts to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "records/transfer_control.hpp"
#include "testing/temp_dir.hpp"

namespace launcher::fixtures {

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "content";
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
  }

  ArchiveExtractor& fresh(std::uint64_t max_bytes = 1 << 30) {
    extractor_.reset();
    std::filesystem::remove_all(root_);
    extractor_.emplace(ArchiveExtractor::create(root_, max_bytes, control_.receiver, disk_).value());
    return *extractor_;
  }

  // The written files' paths, in the order written.
  std::vector<std::string> written_paths() const {
    std::vector<std::string> out;
    for (const auto& file : extractor_->files()) out.push_back(file.path);
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path root_, work_;
  rt::WatchPair<DownloadControl> control_ = rt::watch<DownloadControl>(DownloadControl::run);
  SystemDiskSpace disk_;
  std::optional<ArchiveExtractor> extractor_;
};

}  // namespace launcher::fixtures
