/*
 * Extracts one member with unar into a scratch folder beside the archive and returns unar's exit
 * status with the bytes of the regular file it wrote. The folder is removed both before and after.
 */
#include "testing/unar_oracle.hpp"

#include "testing/archive_builders.hpp"

namespace launcher::fixtures {

UnarExtraction unar_member(const std::filesystem::path& archive, std::size_t index) {
  namespace stdfs = std::filesystem;
  const stdfs::path folder = archive.string() + ".unar-" + std::to_string(index);
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  UnarExtraction result;
  result.status = run_tool(
      {"unar", "-q", "-f", "-D", "-o", folder.string(), "-i", archive.string(), std::to_string(index)},
      folder);
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) result.bytes = read_file(entry.path());
  }
  stdfs::remove_all(folder);
  return result;
}

}  // namespace launcher::fixtures
