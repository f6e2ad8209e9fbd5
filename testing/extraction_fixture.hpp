// A test fixture around one ArchiveExtractor: a temporary folder with a work
// folder for packages and a content root that fresh() empties and extracts to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

  // A new extractor over an emptied content root. A test that scripts the
  // free-space answers hands over its own probe, kept until the next call.
  ArchiveExtractor& fresh(std::uint64_t max_bytes = 1 << 30, std::unique_ptr<DiskSpace> disk = nullptr) {
    extractor_.reset();
    scripted_disk_ = std::move(disk);
    std::filesystem::remove_all(root_);
    const DiskSpace& probe = scripted_disk_ ? *scripted_disk_ : disk_;
    extractor_.emplace(ArchiveExtractor::create(root_, max_bytes, control_.receiver, probe).value());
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
  std::unique_ptr<DiskSpace> scripted_disk_;
  // Last, so it goes before the probes and the control it points to.
  std::optional<ArchiveExtractor> extractor_;
};

}  // namespace launcher::fixtures
