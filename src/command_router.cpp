/*
 * Routes each invocation from the page. dispatch resolves a plugin name or a table row, runs the
 * row's dispatch step on the calling thread, then runs the body inline for synchronous rows or as
 * a task on one of two pools chosen by the row's gated flag. run reads the arguments again, and
 * run_body enters the operations gate for gated rows before it builds the CommandCall. The outcome
 * reaches the caller through a Responder, which answers at most once. call and call_plugin wrap
 * the same paths with a promise so a caller can block for the reply.
 */
#include "src/command_router.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/security_policy.hpp"
#include "src/app_state.hpp"
#include "support/error_json.hpp"

namespace launcher {

// Throws rather than hand out a null reference; run_body passes the handle only when the row's
// needs_handle is set.
AppHandle& CommandCall::handle() const {
  if (handle_ == nullptr) throw std::logic_error("a body asked for the handle its row does not grant");
  return *handle_;
}

// A slot exists only while run_body holds it for a gated row; for an ungated body the pointer is
// null and this throws.
const rt::OperationGate::ReadGuard& CommandCall::inside_gate() const {
  if (slot_ == nullptr) throw std::logic_error("a body of an ungated row asked for a gate slot");
  return *slot_;
}

// ---- Responder ----

Responder::Responder(Responder&& other) noexcept
    : sink_(std::exchange(other.sink_, nullptr)), answered_(std::exchange(other.answered_, true)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    sink_ = std::exchange(other.sink_, nullptr);
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

// A responder that still has a sink and no answer when it goes rejects the invocation, for example
// when a queued task is dropped or a body returns without answering. Moved-from and withheld
// responders have answered_ set and stay silent.
Responder::~Responder() {
  if (!answered_ && sink_) {
    try {
      deliver(CommandReply{CommandReply::Kind::rejection, "the command ended without an answer"});
    } catch (...) {
      // A sink that throws while the responder is destroyed has nobody left
      // to tell; the caller's own end of the invocation reports it.
    }
  }
}

void Responder::deliver(CommandReply answer) {
  // answered_ is set before the sink runs, so a sink that throws or calls back into this responder
  // still counts as the one answer.
  if (answered_ || !sink_) return;
  answered_ = true;
  sink_(std::move(answer));
}

void Responder::resolve(const json::Value& result) {
  // json::write fails on text that is not UTF-8; the rejection then names the cause and carries
  // none of the value.
  auto text = json::write(result);
  if (!text) {
    deliver(CommandReply{CommandReply::Kind::rejection,
                         "the command's result cannot be written as JSON: it holds text that is not UTF-8"});
    return;
  }
  deliver(CommandReply{CommandReply::Kind::value, std::move(*text)});
}

void Responder::reject(const LauncherError& error) {
  deliver(CommandReply{CommandReply::Kind::error, error_to_json_text(error)});
}

void Responder::reject_text(std::string text) {
  deliver(CommandReply{CommandReply::Kind::rejection, std::move(text)});
}

void Responder::reject_value(const json::Value& error) {
  auto text = json::write(error);
  if (!text) {
    deliver(CommandReply{CommandReply::Kind::rejection,
                         "the command's error cannot be written as JSON: it holds text that is not UTF-8"});
    return;
  }
  deliver(CommandReply{CommandReply::Kind::error, std::move(*text)});
}

// ---- CommandRouter ----

CommandRouter::CommandRouter(AppState& app, AppHandle& handle) : app_(app), handle_(handle) {}

// Both pools hear the stop before either member is destroyed. ungated_ is declared last, so it is
// destroyed first, and tasks still queued run with their token already stopped.
CommandRouter::~CommandRouter() {
  // Both before either is joined: a command of one pool may wait for one of
  // the other (an update installation's drain for the gated commands).
  gated_.request_stop();
  ungated_.request_stop();
}

bool CommandRouter::dispatch(std::string_view name, const json::Value& args, Responder responder) {
  // Plugin names face the page's permission check before any plugin lookup; the page admits none,
  // so the answer is kOperationRefused.
  if (const auto plugin = parse_plugin_command(name)) {
    if (!permit_plugin_command(*plugin, kMainWindow, true)) {
      responder.reject_text(std::string(kOperationRefused));
      return false;
    }
    return dispatch_plugin(plugin->plugin, plugin->command, args, {}, std::move(responder));
  }
  const CommandRow* row = find_command(name);
  if (row == nullptr) {
    responder.reject_text(std::string(kUnknownCommand));
    return false;
  }
  // find_command returns a pointer into kCommandTable, so the offset is the row's index: for the
  // table's third row it is 2, which picks the third body and the third dispatch step.
  const auto index = static_cast<std::size_t>(row - kCommandTable.data());
  const CommandBody body = command_body(index);
  std::uint64_t dispatched = 0;
  // Arguments the task will refuse must not have an effect here either.
  if (const DispatchStep step = command_dispatch_step(index); step && read_arguments(*row, args))
    dispatched = step(app_);
  // Synchronous rows run on this thread with no stop token. responder goes out of scope on return,
  // so a body that neither answers nor withholds is rejected by its destructor.
  if (row->run == RunKind::synchronous) {
    run(*row, body, args, responder, {}, dispatched);
    return true;
  }
  (row->gated ? gated_ : ungated_)
      .post([this, row, body, args = json::Value(args), responder = std::move(responder),
             dispatched](std::stop_token stop) mutable {
        // The task owns a copy of args and the responder because the caller's value need not
        // outlive dispatch; a task that never runs still rejects through the responder's
        // destructor.
        run(*row, body, args, responder, std::move(stop), dispatched);
      });
  return true;
}

bool CommandRouter::dispatch_plugin(std::string_view plugin, std::string_view command,
                                    const json::Value& args, PluginChannel on_event, Responder responder) {
  std::optional<PluginWork> work;
  // Only kUpdaterPlugin maps to work; an empty result from updater_plugin_command answers
  // kUnknownCommand.
  if (plugin == kUpdaterPlugin)
    work = updater_plugin_command(*app_.update_manager, command, json::Value(args), std::move(on_event));
  if (!work) {
    responder.reject_text(std::string(kUnknownCommand));
    return false;
  }
  ungated_.post([work = std::move(*work), responder = std::move(responder)](std::stop_token stop) mutable {
    // Plugin work always runs on the ungated pool with that pool's stop token, and its error
    // answers as its own JSON value.
    PluginOutcome outcome = work(std::move(stop));
    if (outcome)
      responder.resolve(*outcome);
    else
      responder.reject_value(outcome.error());
  });
  return true;
}

CommandReply CommandRouter::call(std::string_view name, const json::Value& args) {
  auto answered = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> answer = answered->get_future();
  // Only the responder holds the promise: a responder that withholds its
  // answer breaks it when it goes.
  dispatch(name, args, Responder([answered = std::move(answered)](CommandReply a) {
             answered->set_value(std::move(a));
           }));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Withheld: the command answers nothing (it relaunches the application).
    return CommandReply{CommandReply::Kind::rejection, "the command withheld its answer"};
  }
}

CommandReply CommandRouter::call_plugin(std::string_view plugin, std::string_view command,
                                        const json::Value& args, PluginChannel on_event) {
  // Held on this frame and captured by reference; the wait below keeps it alive until the sink has
  // set it.
  std::promise<CommandReply> answered;
  std::future<CommandReply> answer = answered.get_future();
  dispatch_plugin(plugin, command, args, std::move(on_event),
                  Responder([&answered](CommandReply a) { answered.set_value(std::move(a)); }));
  return answer.get();
}

void CommandRouter::join() {
  gated_.wait_idle();
  ungated_.wait_idle();
}

void CommandRouter::run(const CommandRow& row, CommandBody body, const json::Value& args,
                        Responder& responder, std::stop_token stop, std::uint64_t dispatched) {
  // Arguments are read again here, before the gate, so a malformed invocation is rejected with the
  // reader's text and never takes a slot.
  auto arguments = read_arguments(row, args);
  if (!arguments) {
    responder.reject_text(std::move(arguments.error().text));
    return;
  }
  auto outcome = run_body(row, body, *arguments, std::move(stop), dispatched);
  // An empty outcome means the body withheld its answer; marking the responder answered keeps its
  // destructor from rejecting.
  if (!outcome) {
    responder.withhold();
  } else if (*outcome) {
    responder.resolve(**outcome);
  } else {
    responder.reject(outcome->error());
  }
}

std::optional<Result<json::Value>> CommandRouter::run_body(const CommandRow& row, CommandBody body,
                                                           const Arguments& args, std::stop_token stop,
                                                           std::uint64_t dispatched) {
  std::optional<OperationGuard> slot;
  // A gated row waits for a read slot, and the router's stop ends that wait early. A refusal, for
  // example while the application is closing, answers as the command's error without running the
  // body.
  if (row.gated) {
    auto entered = app_.operation(stop);
    if (!entered) return Result<json::Value>(fail(entered.error()));
    slot.emplace(std::move(*entered));
  }
  // The handle and slot pointers are null unless the row grants them, which is what makes handle()
  // and inside_gate() throw.
  CommandCall call(app_, args, row.needs_handle ? &handle_ : nullptr, slot ? &*slot : nullptr,
                   std::move(stop), dispatched);
  // An exception that escapes a body answers like blocking work that did not
  // come back. The slot is given back on return, before the caller answers.
  auto result = AppState::local([&] { return body(call); });
  if (call.answer_withheld()) return std::nullopt;
  return result;
}

}  // namespace launcher
