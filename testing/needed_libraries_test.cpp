/*
 * Checks needed_libraries against binutils readelf on the test binary itself. It also checks that
 * no result comes back for an empty file, plain text, an ELF header alone, or the binary's first
 * 4096 bytes.
 */
#include "testing/needed_libraries.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/spawn.hpp"
#include "testing/temp_dir.hpp"
#include "testing/traced_child.hpp"

namespace launcher::testing {
namespace {

namespace stdfs = std::filesystem;

// What binutils' readelf lists as the program's needed libraries.
std::vector<std::string> readelf_needed(const stdfs::path& program) {
  SpawnRequest request;
  request.program = "/usr/bin/readelf";
  request.args = {"--dynamic", "--wide", program.string()};
  request.stdout_stream = ChildStream::pipe;
  auto child = spawn_child(request);
  if (!child) return {};
  // The pipe is read before the child is reaped, so readelf is not left blocked on a full pipe
  // while the test waits for it.
  const auto read = fs::read_all(child->stdout_pipe.get(), std::size_t{1} << 20);
  const int status = reaped_status(child->pid);
  const std::string out = read.value_or("");
  EXPECT_TRUE(read.has_value() && WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Matches lines such as "(NEEDED) Shared library: [libc.so.6]" and captures the name between the
  // brackets.
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> needed;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kNeeded); it != std::sregex_iterator(); ++it)
    needed.push_back((*it)[1]);
  return needed;
}

TEST(NeededLibraries, NamesWhatReadelfListsForThisProgram) {
  // /proc/self/exe leads to the running test binary, a real dynamically linked program.
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  const auto needed = needed_libraries(self);
  ASSERT_TRUE(needed.has_value());
  EXPECT_NE(std::find(needed->begin(), needed->end(), "libc.so.6"), needed->end());
  // The lists must match in order as well as content.
  EXPECT_EQ(*needed, readelf_needed(self));
}

TEST(NeededLibraries, NothingForAFileThatIsNoProgram) {
  TempDir dir("needed-libraries");
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  std::string start(4096, '\0');
  std::ifstream(self, std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& [name, bytes] : std::vector<Case>{{"empty", ""},
                                                     {"text", "#!/bin/sh\nexit 0\n"},
                                                     {"header only", start.substr(0, 64)},
                                                     {"cut before its sections", start}}) {
    SCOPED_TRACE(name);
    const stdfs::path path = dir / "program";
    // Each case truncates the same file, so nothing of a longer earlier case is left behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(needed_libraries(path).has_value());
  }
}

}  // namespace
}  // namespace launcher::testing
