// A scratch folder for a test, so no two tests or runs share files.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher::testing {

// A fresh folder made with mkdtemp under the system's temporary folder,
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "launcher-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace launcher::testing
