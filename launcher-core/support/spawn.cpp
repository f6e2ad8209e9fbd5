/*
 * Starts a program with posix_spawn from a SpawnRequest. The request is validated first, then
 * close-on-exec pipes are made for the streams asked as pipes. File actions are recorded for the
 * working folder, stream redirection and closing every descriptor from 3 up, and attributes for an
 * empty signal mask, default dispositions and an optional new session. argv and envp point into
 * strings owned by spawn_child. The RAII wrappers free the posix objects and pipe ends on every
 * early return, and once the child runs, its pipe ends close as the locals go.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

// The current process environment, walked by child_environment as the starting point for the
// child's variables.
extern char** environ;

namespace launcher {
namespace {

// Used both for errno after pipe2 and for the error numbers that the posix_spawn functions return
// directly instead of setting errno.
tl::unexpected<IoError> os_error(int error_number) {
  return tl::make_unexpected(IoError::from_errno(error_number));
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// argv and envp entries are C strings, so an embedded NUL would cut a value short. A name that is
// empty or holds '=' would be read back as a different variable, so any of these refuses the whole
// request.
bool valid_request(const SpawnRequest& request) {
  if (request.program.empty() || holds_nul(request.program.native())) return false;
  if (request.working_directory && holds_nul(request.working_directory->native())) return false;
  for (const std::string& arg : request.args)
    if (holds_nul(arg)) return false;
  for (const auto& [name, value] : request.environment)
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value))
      return false;
  return true;
}

// The inherited variables, minus those the request replaces, then the
// request's own.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& additions) {
  std::vector<std::string> entries;
  // An entry without '=' makes find return npos, so its whole text is the name. With PATH=/bin
  // inherited and {PATH: x} requested, only PATH=x appears, at the end.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (additions.find(name) == additions.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers refer to the strings' own buffers, so `texts` must stay alive and unresized until
// posix_spawn returns. The final null ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  // Initialised at construction; the destructor destroys only an object whose init succeeded, and
  // callers must check status before using it.
  int status = posix_spawn_file_actions_init(&actions);
  ~FileActions() {
    if (status == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct Attributes {
  posix_spawnattr_t attributes;
  int status = posix_spawnattr_init(&attributes);
  ~Attributes() {
    if (status == 0) posix_spawnattr_destroy(&attributes);
  }
};

// Both ends of one pipe; the parent keeps one of them.
struct PipeEnds {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

IoResult<PipeEnds> make_pipe() {
  int ends[2];
  // Both ends are close-on-exec so that no child spawned later inherits them; the child's own end
  // reaches its standard number only through dup2.
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
  return PipeEnds{fs::UniqueFd(ends[0]), fs::UniqueFd(ends[1])};
}

// Arranges one standard stream of the child. `child_end` is the pipe end the
// child gets when the stream is a pipe; it stays open in the parent until the
// child has started.
int arrange_stream(posix_spawn_file_actions_t& actions, ChildStream stream, int target, int child_end) {
  switch (stream) {
    case ChildStream::inherit:
      return 0;
    case ChildStream::null:
      return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::pipe:
      // dup2 onto the standard number drops close-on-exec there, also when
      // the numbers are equal.
      return posix_spawn_file_actions_adddup2(&actions, child_end, target);
  }
  // Reached only for a value outside the three enumerators, which turns into an EINVAL failure.
  return EINVAL;
}

}  // namespace

IoResult<SpawnedChild> spawn_child(const SpawnRequest& request) {
  // Validated before any pipe exists, so a bad request creates no descriptors.
  if (!valid_request(request)) return os_error(EINVAL);

  // Default-constructed ends stay empty for streams not asked as pipes; a failed pipe2 returns
  // early and the UniqueFd members close the pipes already made.
  PipeEnds in, out, err;
  if (request.stdin_stream == ChildStream::pipe) {
    auto made = make_pipe();
    if (!made) return tl::make_unexpected(made.error());
    in = std::move(*made);
  }
  if (request.stdout_stream == ChildStream::pipe) {
    auto made = make_pipe();
    if (!made) return tl::make_unexpected(made.error());
    out = std::move(*made);
  }
  if (request.stderr_stream == ChildStream::pipe) {
    auto made = make_pipe();
    if (!made) return tl::make_unexpected(made.error());
    err = std::move(*made);
  }

  FileActions files;
  if (files.status != 0) return os_error(files.status);
  int status = 0;
  if (request.working_directory)
    status = posix_spawn_file_actions_addchdir_np(&files.actions, request.working_directory->c_str());
  // The child reads standard input from the read end and writes its output to the write ends. The
  // redirections come before the closefrom action, so ends numbered 3 or above are copied into
  // place before they are closed.
  if (status == 0) status = arrange_stream(files.actions, request.stdin_stream, 0, in.read.get());
  if (status == 0) status = arrange_stream(files.actions, request.stdout_stream, 1, out.write.get());
  if (status == 0) status = arrange_stream(files.actions, request.stderr_stream, 2, err.write.get());
  // Whatever this process has open (database, locks, other children's
  // pipes) must not leak into the emulator, close-on-exec or not.
  if (status == 0) status = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  // Each step runs only while status is still zero, so the first failure's error number is the one
  // reported.
  if (status != 0) return os_error(status);

  Attributes attributes;
  if (attributes.status != 0) return os_error(attributes.status);
  // A full set passed to setsigdefault resets every signal to its default in the child. The
  // SETSIGMASK and SETSIGDEF flags are needed for either setting to take effect.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  status = posix_spawnattr_setsigmask(&attributes.attributes, &empty);
  if (status == 0) status = posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  // posix_spawnattr_setflags takes its flags as a short.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  if (status == 0) status = posix_spawnattr_setflags(&attributes.attributes, flags);
  if (status != 0) return os_error(status);

  // argv[0] is the program path itself: for program /opt/emu with args {"-x"}, argv is
  // {"/opt/emu", "-x", null}.
  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program.native());
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  // posix_spawn rather than posix_spawnp, so the path is used as given without a PATH search; its
  // failure comes back as the return value.
  status = ::posix_spawn(&pid, request.program.c_str(), &files.actions, &attributes.attributes, argv.data(),
                         envp.data());
  if (status != 0) return os_error(status);

  // The child's ends close here as `in`, `out` and `err` go.
  SpawnedChild child;
  // Only the parent's ends move into the result: the write end for standard input and the read
  // ends for the others.
  child.pid = pid;
  child.stdin_pipe = std::move(in.write);
  child.stdout_pipe = std::move(out.read);
  child.stderr_pipe = std::move(err.read);
  return child;
}

}  // namespace launcher
