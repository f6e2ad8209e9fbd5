/*
 * Runs a child behind two pipes for a test to talk to. The constructor spawns it and wraps its
 * output in a LineReader. write and close_input drive its input, and read_line and read_rest drain
 * its output. wait or wait_for reap it and set reaped_, so the destructor kills only a child not
 * yet reaped.
 */
#include "testing/supervisor_client.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "support/spawn.hpp"

namespace launcher::testing {

SupervisorClient::SupervisorClient(const std::filesystem::path& program, std::vector<std::string> args,
                                   std::map<std::string, std::string> environment, bool new_session) {
  SpawnRequest request;
  request.program = program;
  request.args = std::move(args);
  request.environment = std::move(environment);
  request.stdin_stream = ChildStream::pipe;
  request.stdout_stream = ChildStream::pipe;
  request.stderr_stream = ChildStream::inherit;
  request.new_session = new_session;
  auto child = spawn_child(request);
  // On spawn failure pid_ stays -1, so started() is false, wait returns -1 and the destructor does
  // nothing.
  if (!child) return;
  pid_ = child->pid;
  input_ = std::move(child->stdin_pipe);
  output_ = std::move(child->stdout_pipe);
  // The reader uses output_'s descriptor; output_ is declared before reader_, so it is destroyed
  // after it.
  reader_.emplace(output_.get());
}

SupervisorClient::~SupervisorClient() {
  input_.reset();
  if (pid_ > 0 && !reaped_) kill_and_reap(pid_);
}

bool SupervisorClient::write(std::string_view bytes) {
  // A supervisor that has gone must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  return input_.get() >= 0 && fs::write_all(input_.get(), bytes).has_value();
}

void SupervisorClient::close_input() {
  input_.reset();
}

pid_t SupervisorClient::hand_input_to_holder() {
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The child keeps its copies of every inherited descriptor, the input's writing end among
    // them, until it is killed.
    for (;;) ::pause();
  }
  input_.reset();
  return holder;
}

std::optional<std::string> SupervisorClient::read_line(std::chrono::milliseconds timeout) {
  if (!reader_) return std::nullopt;
  auto line = reader_->read_line(1 << 20, rt::deadline_after(timeout));
  if (!line || !*line || (*line)->empty()) return std::nullopt;
  std::string text = std::move(**line);
  // A final line without a line feed is returned whole.
  if (text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> SupervisorClient::read_rest(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (auto line = read_line(timeout)) lines.push_back(std::move(*line));
  return lines;
}

int SupervisorClient::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> SupervisorClient::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    // A descriptor that becomes readable when the process ends, so the wait
    // is one poll with a limit.
    fs::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (exited.get() < 0) return std::nullopt;
    pollfd watched{exited.get(), POLLIN, 0};
    const auto limit = rt::deadline_after(timeout);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - rt::Clock::now()).count();
      // The remaining time is recomputed after each interrupted poll and clamped at 0, so a passed
      // deadline polls once without blocking.
      const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return std::nullopt;
    }
  }
  // Once the pidfd is readable the child has exited, so this waitpid does not block.
  return wait();
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool process_exists(pid_t pid) {
  // EPERM means the process exists but cannot be signalled by us.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_with_marker(std::string_view marker) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process gone since readdir leaves the stream failed and the text empty, so it does not
    // match; the calling process is scanned too.
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(marker) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

}  // namespace launcher::testing
