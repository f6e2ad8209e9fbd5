// The one handler of every command invocation from the page: it finds the
// command's row, reads the arguments, runs the body (on the calling thread
// for the two synchronous commands, on one of the router's threads for every
// other one, inside the operations gate where the row says so) and answers
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "host/command_dispatcher.hpp"
#include "host/command_table.hpp"
#include "src/command_call.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/runtime_pool.hpp"
#include "update/plugin_commands.hpp"

namespace launcher {

struct AppState;

// Delivers at most one answer to the invocation's caller; whatever comes
// after the first is dropped. One that is destroyed unanswered (a task that
// could not start) rejects the invocation, so every caller hears back, unless
// the answer was withheld on purpose.
class Responder {
 public:
  using Sink = std::function<void(CommandReply)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Writes the result; a result that cannot be written as JSON (text that is
  // not UTF-8, a path for example) is answered with the writer's rejection.
  void resolve(const json::Value& result);
  void reject(const LauncherError& error);
  void reject_text(std::string text);
  // A plugin command's own error value (its JSON form), as an error answer.
  void reject_value(const json::Value& error);
  // Answers nothing, now or later.
  void withhold() noexcept { answered_ = true; }
  bool answered() const noexcept { return answered_; }

 private:
  void deliver(CommandReply answer);

  Sink sink_;
  bool answered_ = false;
};

// The rejection of a name no row has.
inline constexpr std::string_view kUnknownCommand = "unknown command";

class CommandRouter {
 public:
  // How many commands of each kind run at once; the others wait for a free
  // thread in order of arrival.
  static constexpr std::size_t kGatedAtOnce = 16;
  static constexpr std::size_t kUngatedAtOnce = 16;

  // `app` and `handle` outlive the router.
  CommandRouter(AppState& app, AppHandle& handle);
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;
  // Asks every task to stop (a wait for the gate ends, a long check gives
  // up), lets the ones still waiting for a thread run with that stop, and
  // joins them all.
  ~CommandRouter();

  // Handles one invocation from the page; false when no command has that
  // name (letter case counts): the responder is then rejected with
  // kUnknownCommand and nothing else is touched. A plugin's command
  // ("plugin:<plugin>|<command>") goes through the page's permission check
  // first, which admits none: kOperationRefused, nothing run. The
  // synchronous commands are answered before this returns; every other
  // command is queued for a thread of the router's own and this returns at
  // once, its row's dispatch step (if any) already done. `args` is the invocation's argument object, null
  // when it carried none.
  bool dispatch(std::string_view name, const json::Value& args, Responder responder);

  // A registered plugin's own command, for a caller whose permissions admit
  // it (the page's admit none), run on a thread of the router's own with
  // `on_event` as its channel. Only the updater plugin has commands, and
  // only once the update channel passed its policy; otherwise false and
  // kUnknownCommand. It answers the command's result, or its error's JSON
  // value.
  bool dispatch_plugin(std::string_view plugin, std::string_view command, const json::Value& args,
                       PluginChannel on_event, Responder responder);

  // dispatch, then waits for the answer (the command harness and tests).
  CommandReply call(std::string_view name, const json::Value& args = nullptr);
  // dispatch_plugin, then waits for the answer.
  CommandReply call_plugin(std::string_view plugin, std::string_view command,
                           const json::Value& args = nullptr, PluginChannel on_event = {});

  // Waits until every task dispatched so far has ended.
  void join();

  // Threads the router has started, for tests: never more than
  // kGatedAtOnce + kUngatedAtOnce.
  std::size_t threads() const { return gated_.threads() + ungated_.threads(); }

 private:
  void run(const CommandRow& row, CommandBody body, const json::Value& args, Responder& responder,
           std::stop_token stop, std::uint64_t dispatched);
  // The body's outcome with the gate already left; empty when the body
  // withheld its answer.
  std::optional<Result<json::Value>> run_body(const CommandRow& row, CommandBody body, const Arguments& args,
                                              std::stop_token stop, std::uint64_t dispatched);

  AppState& app_;
  AppHandle& handle_;
  // A burst of commands is answered later, never wrongly: each command opens
  // its own database connection, and thousands at once outwait the busy
  // time-out of SQLite. So a fixed number run at once and the rest wait
  // their turn.
  //
  // Why that cannot deadlock: every wait of a running command is for
  // something a running command holds (the catalog synchronisation lock, the
  // update manager's lock, the gate's read slots that a drain waits for) or
  // for something outside the router (a server, a supervisor, the disk).
  // A command that waits for its turn holds nothing yet, and no command
  // waits for one that has not started, so the running ones always finish
  // and free their threads, whatever the numbers.
  //
  // Why two pools: while a drain holds or waits for the gate's write side,
  // every gated command that starts waits at the gate until the drain ends.
  // On one shared pool a burst of those would take every thread, and the
  // ungated queries (the library, the downloads list), which must keep
  // answering during a drain, would wait for the drain too. Gated commands
  // therefore never take a thread of the ungated ones, and the reverse.
  rt::TaskPool gated_{kGatedAtOnce};
  rt::TaskPool ungated_{kUngatedAtOnce};
};

// The body bound to each row of the command table, in the table's order.
CommandBody command_body(std::size_t row_index);
// The row's dispatch step; null for most rows.
DispatchStep command_dispatch_step(std::size_t row_index);

}  // namespace launcher
