// The launcher's side of a supervisor conversation, for tests: the supervisor
// host started as a real child with pipes on its standard input and output,
// bytes written as a test chooses, lines read back with a deadline, the child
// reaped. Standard error stays the test's own, so diagnostics show in its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/line_reader.hpp"
#include "support/fs.hpp"

namespace launcher::testing {

class SupervisorClient {
 public:
  // Starts `program` (the supervisor host, in the usual case) with `args` as
  // its whole command line after the program's name. With `new_session`, the
  // child leads a session and process group of its own, which a test may
  // signal as a terminal would its foreground group without hitting itself.
  SupervisorClient(const std::filesystem::path& program, std::vector<std::string> args,
                   std::map<std::string, std::string> environment = {}, bool new_session = false);
  ~SupervisorClient();
  SupervisorClient(const SupervisorClient&) = delete;
  SupervisorClient& operator=(const SupervisorClient&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // All of `bytes` in one write; false when the supervisor's input is gone.
  bool write(std::string_view bytes);
  void close_input();
  // Hands the writing end of the supervisor's input to a new process that
  // holds it and does nothing else: the launcher stand-in a test can kill.
  // Our own end is closed. Returns the holder's process id.
  pid_t hand_input_to_holder();

  // One line without its line feed; nothing at the end of the output or when
  // none is complete within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line up to the end of the output.
  std::vector<std::string> read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the exit: its exit code, or 128 plus the signal that ended it.
  int wait();
  // The same, or nothing when the process is still running after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::UniqueFd input_;
  fs::UniqueFd output_;
  std::optional<LineReader> reader_;
};

// Reaps a process of ours (the holder) after killing it.
void kill_and_reap(pid_t pid);

// True while a process with this id exists (a zombie included).
bool process_exists(pid_t pid);

// True while the command line of any process holds `marker`.
bool process_with_marker(std::string_view marker);

}  // namespace launcher::testing
