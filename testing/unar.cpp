/*
 * Runs unar as a child process for one archive member. UnarMember streams unar's output over a
 * pipe for piecewise comparison and reaps the child in ended_well or the destructor. unar_member
 * extracts into a scratch folder and reads the file back.
 */
#include "testing/unar.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/archive_builders.hpp"

extern char** environ;

namespace launcher::fixtures {

namespace {

// Starts `unar -q -o - -i <archive> <index>` with its standard output on a
// pipe; `pid` stays -1 when it cannot start.
fs::UniqueFd start_unar(const std::filesystem::path& archive, std::size_t index, pid_t& pid) {
  pid = -1;
  int fds[2];
  // O_CLOEXEC keeps both ends out of unar; only the dup2 copy on its standard output survives the
  // exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::UniqueFd();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"unar", "-q", "-o", "-", "-i", archive.string(), std::to_string(index)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid, "unar", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return fs::UniqueFd(fds[0]);
}

bool exited_well(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

UnarMember::UnarMember(const std::filesystem::path& archive, std::size_t index)
    : out_(start_unar(archive, index, pid_)) {}

UnarMember::~UnarMember() {
  (void)ended_well();
}

bool UnarMember::next_is(std::span<const std::byte> bytes) {
  buffer_.resize(bytes.size());
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(out_.get(), buffer_.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error before all the bytes arrived counts as a mismatch.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(buffer_.data(), bytes.data(), bytes.size()) == 0;
}

bool UnarMember::ended_well() {
  if (pid_ <= 0) return false;
  char extra;
  const bool at_end = out_ && ::read(out_.get(), &extra, 1) == 0;
  // The read end is closed before the wait, so a unar with output still to write gets a write
  // error instead of blocking the wait.
  out_.reset();
  const bool well = exited_well(pid_);
  pid_ = 0;
  return at_end && well;
}

UnarOutput unar_member(const std::filesystem::path& archive, std::size_t index) {
  namespace stdfs = std::filesystem;
  const stdfs::path folder = archive.string() + ".unar-" + std::to_string(index);
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  UnarOutput output;
  output.ok = run_tool({"unar", "-q", "-f", "-D", "-o", folder.string(), "-i", archive.string(),
                        std::to_string(index)},
                       folder) == 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    // When several regular files appear, the last one visited is the one kept.
    if (entry.is_regular_file()) output.bytes = read_file(entry.path());
  }
  stdfs::remove_all(folder);
  return output;
}

}  // namespace launcher::fixtures
