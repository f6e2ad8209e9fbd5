/*
 * Runs a child under ptrace and steps it with PTRACE_SYSCALL from one system-call stop to the
 * next, asking the caller's predicate at each stop. The first time the predicate is true, `act`
 * runs while the child stands still, and then the child is detached and waited for until it ends.
 * The exec overload sends the child's standard error to an anonymous memory file, which is read
 * back only after the child has ended.
 */
#include "testing/held_program.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testing/traced_child.hpp"

extern char** environ;

namespace launcher::testing {
namespace {

// Copies this process's environment, adding detect_leaks=0 to an existing ASAN_OPTIONS entry or
// adding a new entry when none exists.
std::vector<std::string> environment_untraced_leaks() {
  std::vector<std::string> entries;
  bool found = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.starts_with("ASAN_OPTIONS=")) {
      text += ":detect_leaks=0";
      found = true;
    }
    entries.push_back(std::move(text));
  }
  if (!found) entries.push_back("ASAN_OPTIONS=detect_leaks=0");
  return entries;
}

// The pointers point into the strings' own buffers, so `texts` must stay alive and unchanged until
// execve; the trailing nullptr ends the array as execve requires.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Uses pread from offset 0 because the child's writes moved the shared file offset to the end;
// reading stops at end of file or on an error other than EINTR.
std::string read_from_start(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

// Follows the child `pid`, traced and stopped, from system call to system
// call until `reached`; then runs `act`, lets the child go on untraced and
// waits for its end.
void follow_until_held(pid_t pid, const std::function<bool(pid_t)>& reached, const std::function<void()>& act,
                       HeldRun& run) {
  int status = 0;
  reap(pid, status);
  if (WIFSTOPPED(status)) {
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
      deliver = 0;
      reap(pid, status);
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      // Any other stop is a signal meant for the child; it is delivered on the next resume instead
      // of being swallowed.
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(status);
        continue;
      }
      if (reached(pid)) {
        run.held = true;
        act();
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        reap(pid, status);
        break;
      }
    }
  }
  while (!WIFEXITED(status) && !WIFSIGNALED(status)) reap(pid, status);
  // exit_code stays -1 when the child ended by a signal.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
}

}  // namespace

bool at_entry_of(pid_t pid, long call) {
  __ptrace_syscall_info info{};
  // A return value of zero or less means no information was filled in, which counts as not at the
  // entry.
  const long size = ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
  return size > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
         info.entry.nr == static_cast<std::uint64_t>(call);
}

HeldRun run_held(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::function<bool(pid_t)>& reached, const std::function<void()>& act) {
  HeldRun run;
  // A file rather than a pipe: a program held still must never also wait
  // for this process to read what it wrote.
  const int error_file = ::memfd_create("held-program-stderr", MFD_CLOEXEC);
  if (error_file < 0) {
    ADD_FAILURE() << "memfd_create failed: " << std::strerror(errno);
    return run;
  }
  // argv[0] is the full program path, because execve does not search PATH.
  std::vector<std::string> argv_texts = {program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = environment_untraced_leaks();
  std::vector<char*> argv = pointers_to(argv_texts);
  // Everything is built before fork, so the child needs no allocation before execve.
  std::vector<char*> envp = pointers_to(env_texts);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    ::close(error_file);
    return run;
  }
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::dup2(error_file, STDERR_FILENO) < 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // It stopped at the exec, before the program's first instruction.
  follow_until_held(pid, reached, act, run);
  // Read only after the child has ended, so the file holds all of its standard error.
  run.error_output = read_from_start(error_file);
  ::close(error_file);
  return run;
}

HeldRun run_held(const std::function<bool()>& work, const std::function<bool(pid_t)>& reached,
                 const std::function<void()>& act) {
  HeldRun run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return run;
  }
  // After PTRACE_TRACEME the child stops itself with SIGSTOP, so the first stop the parent waits
  // for comes before `work` starts, as the exec stop does in the other overload.
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 4);
  }
  follow_until_held(pid, reached, act, run);
  return run;
}

}  // namespace launcher::testing
