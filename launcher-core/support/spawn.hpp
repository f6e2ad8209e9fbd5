// The only way the launcher starts another program. posix_spawn, never
// fork: a child starts with nothing of ours but what is asked for here.
// Descriptors other than its three standard streams are closed, its signal
// mask is empty and every signal is at its default disposition, whatever
// this process had set.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace launcher {

// Where one of the child's standard streams goes.
enum class ChildStream {
  inherit,  // the same as this process's
  null,     // /dev/null
  pipe,     // a new pipe whose other end comes back in SpawnedChild
};

struct SpawnRequest {
  // Started as given (no search of PATH); also the child's argv[0].
  std::filesystem::path program;
  // The arguments after argv[0]; any bytes but NUL.
  std::vector<std::string> args;
  // Added to the inherited environment, replacing a variable of the same
  // name. Names are not empty and hold neither "=" nor NUL.
  std::map<std::string, std::string> environment;
  // Unset: this process's own.
  std::optional<std::filesystem::path> working_directory;
  ChildStream stdin_stream = ChildStream::null;
  ChildStream stdout_stream = ChildStream::inherit;
  ChildStream stderr_stream = ChildStream::inherit;
  // True: the child leads a new session (and process group) of its own,
  // without a controlling terminal, so a Ctrl+C or hang-up of this
  // process's terminal reaches this process alone, which may then end the
  // child in an orderly way.
  bool new_session = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  // The parent's ends of the streams asked for as pipes (writing end of
  // standard input, reading ends of the others), close-on-exec; empty for
  // the other streams. The child's ends are already closed here.
  fs::UniqueFd stdin_pipe;
  fs::UniqueFd stdout_pipe;
  fs::UniqueFd stderr_pipe;
};

// Starts the child and returns at once; the caller reaps it. The error of a
// start that failed (missing program, no permission, bad working folder)
// comes back as the operating system reported it; a request holding NUL or a
// malformed variable name is EINVAL before anything starts.
IoResult<SpawnedChild> spawn_child(const SpawnRequest& request);

}  // namespace launcher
