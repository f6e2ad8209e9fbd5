// The application's native side without a window, driven over standard input
// and output: the same setup as the desktop application on a data folder and
// catalog address given as arguments, one JSON request a line in
// ({"id", "name", "args"}), one line out per answer and per event. The end of
// the input is an exit request once every request read has been answered:
// the running work is drained, then the harness exits with the status the
// shutdown asked for. SIGINT, SIGTERM and SIGHUP are an exit request as in
// the desktop host: reading stops there, and the same drain follows, so a
// test can interrupt the harness as a terminal's Ctrl+C or hang-up would.
// Test builds only.
//
//   launcher-harness <data folder> <catalog address>
//                    [--update-channel <latest.json address> <public key> <CA file>]
//                    [--supervisor <program>] [--emulator <program> [<argument>...]]
//
// The update channel replaces the build's (none in a test build), and the
// update clients also trust the PEM certificates of the CA file: a test's
// own server. A relaunch after an update ends the harness like the end of
// its input, then runs the executable recorded at start-up again with the
// same arguments.
//
// With --supervisor, sessions run under that supervisor program instead of
// the harness itself, started as the application starts its own executable.
// With --emulator, every launch runs the given emulator with the arguments
// after it, whatever the game, in the data folder (tests on a machine where
// no emulator of the catalog can run).
//
// Out: {"id":..,"value":..} | {"id":..,"error":{"code","message"}} |
//      {"id":..,"rejection":"text"} | {"event":"name","payload":..} |
//      {"dialog":{"title","message"}} (dismissed at once)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/launch_builder.hpp"
#include "src/app_context.hpp"
#include "src/startup.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/poll_signal.hpp"
#include "update/update_framework.hpp"

namespace launcher {
namespace {

// The harness never touches the user's keyring: a token pasted in a test
// lives as long as the harness process.
class ProcessCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(std::string(account));
    if (found == tokens_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  Result<void> write(std::string_view account, std::string_view token) override {
    std::lock_guard lock(mutex_);
    tokens_[std::string(account)] = std::string(token);
    return {};
  }
  Result<void> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    tokens_.erase(std::string(account));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

class StdioAppHandle final : public AppHandle {
 public:
  void write_line(const std::string& line) {
    std::lock_guard lock(output_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  HostResult emit(std::string_view event, const json::Value& payload) override {
    auto text = json::write(payload);
    if (!text) return tl::make_unexpected(HostError{"the payload is not valid JSON text"});
    json::Value name(std::string{event});
    write_line("{\"event\":" + name.dump() + ",\"payload\":" + *text + "}");
    return {};
  }

  void exit(int status) override {
    std::lock_guard lock(mutex_);
    if (!status_) status_ = status;
    changed_.notify_all();
  }

  void show_failure_dialog(std::string title, std::string message, std::function<void()> dismissed) override {
    json::Value dialog = json::Value::object();
    dialog["title"] = std::move(title);
    dialog["message"] = std::move(message);
    json::Value line = json::Value::object();
    line["dialog"] = std::move(dialog);
    write_line(line.dump());
    dismissed();
  }

  HostResult restore_and_focus(std::string_view) override { return {}; }
  void relaunch() override {
    {
      std::lock_guard lock(mutex_);
      relaunch_requested_ = true;
    }
    exit(0);
  }
  bool relaunch_requested() {
    std::lock_guard lock(mutex_);
    return relaunch_requested_;
  }
  HostResult run_on_main_thread(std::function<void()> task) override {
    task();
    return {};
  }

  void wait_for_exit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_.has_value(); });
  }
  // The status handed to exit; 0 when nothing asked for an exit (an update
  // installation that failed leaves the application closed, not exiting).
  int exit_status() {
    std::lock_guard lock(mutex_);
    return status_.value_or(0);
  }

 private:
  std::mutex output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> status_;
  bool relaunch_requested_ = false;
};

struct HarnessArguments {
  std::filesystem::path data;
  std::string catalog;
  UpdateChannelSettings update_channel;
  std::filesystem::path update_ca;
  // Empty: sessions run as the application runs them.
  std::filesystem::path supervisor;
  // Empty: launches run what the emulator subsystem builds.
  std::filesystem::path emulator;
  std::vector<std::string> emulator_args;
};

std::optional<HarnessArguments> read_arguments(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  HarnessArguments arguments{argv[1], argv[2], {}, {}, {}, {}, {}};
  int next = 3;
  if (next < argc && std::string_view(argv[next]) == "--update-channel") {
    if (argc - next < 4) return std::nullopt;
    arguments.update_channel = UpdateChannelSettings{argv[next + 1], argv[next + 2]};
    arguments.update_ca = argv[next + 3];
    next += 4;
  }
  if (next < argc && std::string_view(argv[next]) == "--supervisor") {
    if (argc - next < 2) return std::nullopt;
    arguments.supervisor = argv[next + 1];
    next += 2;
  }
  if (next < argc && std::string_view(argv[next]) == "--emulator") {
    if (argc - next < 2) return std::nullopt;
    arguments.emulator = argv[next + 1];
    arguments.emulator_args.assign(argv + next + 2, argv + argc);
    next = argc;
  }
  if (next != argc) return std::nullopt;
  return arguments;
}

// Every launch runs `program` with `args` in `folder`.
LaunchBuilder stand_in_emulator(std::filesystem::path program, std::vector<std::string> args,
                                std::filesystem::path folder) {
  return [program = std::move(program), args = std::move(args), folder = std::move(folder)](
             const EmulatorManager&, const std::optional<std::string>&, const std::string& profile_id,
             const std::string&) -> Result<LaunchCommand> {
    LaunchCommand command;
    command.profile_id = profile_id;
    command.program = program;
    command.args.assign(args.begin(), args.end());
    command.working_directory = folder;
    return command;
  };
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `executable` in place of this process, as the desktop host's
// relaunch does; returns only when that fails.
void exec_again(const std::filesystem::path& executable, int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  std::fflush(stdout);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), arguments.data());
  std::fprintf(stderr, "Relaunch failed: %s\n", std::strerror(errno));
}

// Raised by an exit signal. Made once before the handlers are installed and
// never freed: a signal may come at any time until the process ends.
std::atomic<PollSignalPair*> exit_signal{nullptr};

void on_exit_signal(int) {
  const int saved = errno;
  if (PollSignalPair* signal = exit_signal.load(std::memory_order_acquire)) signal->sender.send();
  errno = saved;
}

bool catch_exit_signals() {
  auto made = poll_signal();
  if (!made) return false;
  exit_signal.store(new PollSignalPair(std::move(*made)), std::memory_order_release);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  return true;
}

std::string answer_line(const json::Value& id, const CommandReply& answer) {
  std::string line = "{\"id\":" + id.dump();
  switch (answer.kind) {
    case CommandReply::Kind::value:
      return line + ",\"value\":" + answer.body + "}";
    case CommandReply::Kind::error:
      return line + ",\"error\":" + answer.body + "}";
    case CommandReply::Kind::rejection:
      return line + ",\"rejection\":" + json::Value(answer.body).dump() + "}";
  }
  return line + "}";
}

void serve_line(const std::string& text, CommandRouter& router, StdioAppHandle& handle) {
  auto request = json::parse_strict(text);
  if (!request || !request->is_object() || !request->contains("name") || !(*request)["name"].is_string()) {
    handle.write_line("{\"id\":null,\"rejection\":\"malformed request\"}");
    return;
  }
  json::Value id = request->value("id", json::Value(nullptr));
  json::Value args = request->value("args", json::Value(nullptr));
  std::string name = (*request)["name"].get<std::string>();
  router.dispatch(name, args, Responder([&handle, id](CommandReply answer) {
                    handle.write_line(answer_line(id, answer));
                  }));
}

// Serves the request lines of standard input until its end or an exit
// signal, whichever comes first.
void serve_input(CommandRouter& router, StdioAppHandle& handle) {
  const PollSignalReceiver& stop = exit_signal.load(std::memory_order_acquire)->receiver;
  auto serve_request = [&](const std::string& line) {
    if (!line.empty()) serve_line(line, router, handle);
  };
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stop.raised()) return;
    if (fds[0].revents == 0) continue;
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      serve_request(pending.substr(start, end - start));
    pending.erase(0, start);
  }
  // A last line without its line feed is a request too.
  serve_request(pending);
}

int serve(StdioAppHandle& handle, const HarnessArguments& arguments) {
  ContextSource source;
  source.update_channel = arguments.update_channel;
  AppContext context = application_context_or_exit(source);
  BuildSettings settings = build_settings();
  settings.catalog_base_url = arguments.catalog;
  settings.update_channel = arguments.update_channel;

  SetupOptions options;
  options.credentials = std::make_shared<ProcessCredentialStore>();
  if (!arguments.supervisor.empty()) options.session_supervisor = arguments.supervisor;
  if (!arguments.emulator.empty())
    options.sessions.builder = stand_in_emulator(arguments.emulator, arguments.emulator_args, arguments.data);
  if (!arguments.update_ca.empty()) {
    auto pem = read_text_file(arguments.update_ca);
    if (!pem) {
      std::fprintf(stderr, "cannot read %s\n", arguments.update_ca.c_str());
      return 2;
    }
    options.update_options.extra_ca_pem = std::move(*pem);
  }
  auto app = set_up_application(handle, arguments.data, context, settings, std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().display().c_str());
    return 1;
  }
  serve_input((*app)->router(), handle);
  // Every request read is answered before the exit request, so a script that
  // ends its input right after a command still gets that command's outcome
  // rather than a race with the drain's gate.
  (*app)->router().join();
  // Refused while open: the drain it starts ends with an exit. Let through
  // when a drain already ended (app_close in the input), whose exit status
  // still counts: 1 after the dialog of a failed drain.
  if (!(*app)->shutdown().exit_requested()) handle.wait_for_exit();
  (*app)->router().join();
  (*app)->shutdown().join();
  return handle.exit_status();
}

int run_harness(int argc, char** argv) {
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: launcher-harness <data folder> <catalog address> "
                 "[--update-channel <latest.json address> <public key> <CA file>] "
                 "[--supervisor <program>] [--emulator <program> [<argument>...]]\n");
    return 2;
  }
  // Recorded before anything can replace the install folder.
  const std::filesystem::path executable = running_executable();
  StdioAppHandle handle;
  const int status = serve(handle, *arguments);
  // Everything of the application is gone by now, as after the desktop
  // host's event loop.
  if (handle.relaunch_requested() && !executable.empty()) {
    exec_again(executable, argc, argv);
    return 1;
  }
  return status;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  // As in the application: the harness's own sessions run it as their
  // supervisor unless --supervisor names another program.
  launcher::become_supervisor_if_asked(argc, argv);
  // As in the application: a supervisor that ended early costs a write to
  // its input an EPIPE, never the whole process.
  launcher::fs::ignore_sigpipe();
  if (!launcher::catch_exit_signals()) {
    std::fprintf(stderr, "cannot catch the exit signals\n");
    return 1;
  }
  launcher::end_process(launcher::run_harness(argc, argv));
}
