// A stand-in for an emulator, for the session tests and benchmarks: a real
// child process whose behaviour each test spells out on its command line.
// Compiled rather than a shell script, because a shell defers its TERM trap
// while a foreground command runs, and the stop timings would lie.
//
// The arguments are actions, run in order:
//   --record-signals FILE  append the number of each TERM, HUP, INT or USR2
//                          received to FILE, one per line
//   --ignore-term          a TERM ends nothing
//   --quit-after-term MS [N]  the N-th TERM (default the first) makes the
//                          process exit with 0, MS milliseconds later
//   --announce             write "ready\n" to standard output: every signal
//                          handler asked for is in place from here on
//   --stdout N, --stderr N write N bytes of the output pattern (byte i is
//                          'a' + i % 26) to that stream
//   --grandchild-holds-stderr MS  start a process that keeps standard error
//                          open for MS milliseconds, or until the pipe's
//                          reader is gone
//   --kill-self SIGNAL     end by that signal
//   --trace-stop           ask the parent to trace this process, stop with a
//                          handled USR1 and exit 7 once the handler ran (70
//                          when it did not)
//   --dump FOLDER          write FOLDER/argv, FOLDER/env (each entry ended by
//                          a NUL byte), FOLDER/cwd, FOLDER/fds (the open
//                          descriptors, one number a line) and FOLDER/signals
//                          (the SigBlk and SigIgn lines of /proc/self/status)
//   --sleep MS             sleep, signals notwithstanding
//   --wait                 wait until a TERM ends the process
//   --exit N               exit with N at once
//   --note TEXT            nothing (carries an argument for --dump to show)
// Without a TERM option, TERM has its default effect. After the last action
// the process exits with 0.
//
// With FAKE_EMULATOR_DUMP set, the arguments are not read at all: the process
// writes the --dump files into that folder and exits with 0. A real
// emulator's command line, with only its program swapped for this one, is
// started that way.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int record_fd = -1;
bool term_ignored = false;
long quit_after_ms = -1;
long quit_on_term = 1;
volatile sig_atomic_t terms_received = 0;
volatile sig_atomic_t usr1_handled = 0;

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "fake_emulator: %s\n", problem);
  std::_Exit(64);
}

long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) usage("bad number");
  return static_cast<long>(value);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::_Exit(65);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void on_signal(int signal) {
  const int saved = errno;
  if (record_fd >= 0) {
    char line[8];
    const int length = std::snprintf(line, sizeof line, "%d\n", signal);
    if (length > 0) (void)::write(record_fd, line, static_cast<std::size_t>(length));
  }
  if (signal == SIGTERM) {
    terms_received = terms_received + 1;
    if (!term_ignored && quit_after_ms < 0) {
      // Nothing asked to survive a TERM: end by it, as without a handler.
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
    }
  }
  errno = saved;
}

void on_usr1(int) {
  usr1_handled = 1;
}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void handle_term() {
  handle(SIGTERM, on_signal);
}

bool quit_due() {
  return quit_after_ms >= 0 && terms_received >= quit_on_term;
}

void sleep_ms(long milliseconds) {
  const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < until) std::this_thread::sleep_until(until);
}

// Waits for the quitting TERM without a window in which it could slip by:
// the signal is blocked except inside sigsuspend.
[[noreturn]] void wait_for_quit() {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  while (!quit_due()) ::sigsuspend(&previous);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  sleep_ms(quit_after_ms);
  std::_Exit(0);
}

void write_pattern(int fd, long long count) {
  // A multiple of 26 bytes, so every chunk continues the pattern.
  static char chunk[26 * 2520];
  for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);
  while (count > 0) {
    const std::size_t size =
        count < static_cast<long long>(sizeof chunk) ? static_cast<std::size_t>(count) : sizeof chunk;
    write_all(fd, chunk, size);
    count -= static_cast<long long>(size);
  }
}

void grandchild_holds_stderr(long milliseconds) {
  const pid_t pid = ::fork();
  if (pid < 0) usage("fork failed");
  if (pid > 0) return;
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  // With no events asked for, poll on a pipe's writing end still reports
  // POLLERR once the reading end is gone.
  pollfd entry{STDERR_FILENO, 0, 0};
  const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) break;
  }
  std::_Exit(0);
}

[[noreturn]] void kill_self(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(66);
}

[[noreturn]] void trace_stop() {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) usage("PTRACE_TRACEME failed");
  handle(SIGUSR1, on_usr1);
  // Stops here until the tracer lets it go on with the signal.
  ::raise(SIGUSR1);
  std::_Exit(usr1_handled ? 7 : 70);
}

void write_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) usage("cannot write a dump file");
  write_all(fd, content.data(), content.size());
  ::close(fd);
}

std::string open_descriptors() {
  std::string list;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) usage("cannot list descriptors");
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder)) continue;
    list.append(entry->d_name).push_back('\n');
  }
  ::closedir(folder);
  return list;
}

std::string signal_lines() {
  std::string lines;
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) usage("cannot read the process status");
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) lines += line;
  }
  std::fclose(status);
  return lines;
}

void dump(const std::string& folder, int argc, char** argv) {
  std::string args, env;
  for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
  for (char** entry = environ; *entry != nullptr; ++entry) env.append(*entry).push_back('\0');
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) usage("getcwd failed");
  // Listed first, before the dump's own files are opened.
  const std::string fds = open_descriptors();
  const std::string signals = signal_lines();
  write_file(folder + "/argv", args);
  write_file(folder + "/env", env);
  write_file(folder + "/cwd", cwd.data());
  write_file(folder + "/fds", fds);
  write_file(folder + "/signals", signals);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* folder = std::getenv("FAKE_EMULATOR_DUMP")) {
    dump(folder, argc, argv);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view action = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (action == "--record-signals") {
      record_fd = ::open(next(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (record_fd < 0) usage("cannot open the signal record");
      for (int signal : {SIGHUP, SIGINT, SIGUSR2}) handle(signal, on_signal);
      handle_term();
    } else if (action == "--ignore-term") {
      term_ignored = true;
      handle_term();
    } else if (action == "--quit-after-term") {
      quit_after_ms = number(next());
      if (i + 1 < argc && argv[i + 1][0] != '-') quit_on_term = number(next());
      handle_term();
    } else if (action == "--announce") {
      write_all(STDOUT_FILENO, "ready\n", 6);
    } else if (action == "--stdout") {
      write_pattern(STDOUT_FILENO, number(next()));
    } else if (action == "--stderr") {
      write_pattern(STDERR_FILENO, number(next()));
    } else if (action == "--grandchild-holds-stderr") {
      grandchild_holds_stderr(number(next()));
    } else if (action == "--kill-self") {
      kill_self(static_cast<int>(number(next())));
    } else if (action == "--trace-stop") {
      trace_stop();
    } else if (action == "--dump") {
      dump(next(), argc, argv);
    } else if (action == "--sleep") {
      sleep_ms(number(next()));
    } else if (action == "--wait") {
      if (quit_after_ms >= 0) wait_for_quit();
      // Only a TERM with its default effect, or a kill, ends this.
      for (;;) ::pause();
    } else if (action == "--note") {
      next();
    } else if (action == "--exit") {
      std::_Exit(static_cast<int>(number(next())));
    } else {
      usage("unknown action");
    }
  }
  return 0;
}
