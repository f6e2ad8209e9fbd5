// What the router hands a command body: the application state, the typed
// arguments, what the command's row of the table grants it (the application
// handle, a held slot of the operations gate), and the router's stop.
#pragma once

#include <cstdint>
#include <stop_token>
#include <utility>

#include "host/command_arguments.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace launcher {

struct AppState;
class AppHandle;

class CommandCall {
 public:
  CommandCall(AppState& app, const Arguments& args, AppHandle* handle,
              const rt::OperationGate::ReadGuard* slot, std::stop_token stop = {},
              std::uint64_t dispatched = 0)
      : app(app), args(args), stop(std::move(stop)), dispatched(dispatched), handle_(handle), slot_(slot) {}

  AppState& app;
  const Arguments& args;
  // Stopped once the router goes (the window has closed): long work that
  // no gate holds back, hashing above all, ends early on it.
  const std::stop_token stop;
  // What the command's dispatch step returned (DispatchStep), 0 without one.
  const std::uint64_t dispatched;

  // Only for rows that need the handle; any other asking is a programming
  // error (std::logic_error).
  AppHandle& handle() const;
  // Only for gated rows, which the router runs inside the gate.
  const rt::OperationGate::ReadGuard& inside_gate() const;

  // A body that must not be answered (the application relaunches instead)
  // says so before it returns.
  void withhold_answer() noexcept { withheld_ = true; }
  bool answer_withheld() const noexcept { return withheld_; }

 private:
  AppHandle* handle_;
  const rt::OperationGate::ReadGuard* slot_;
  bool withheld_ = false;
};

// A command body: the result as JSON, or the error that answers it.
using CommandBody = Result<json::Value> (*)(CommandCall& call);

// What a command does the moment the router dispatches a well-formed
// invocation of it, on the dispatching thread, before it waits for a thread
// of its own: the part that must follow the order in which the page asked,
// not the order in which threads come free. It must not wait. Its value
// reaches the body as CommandCall::dispatched.
using DispatchStep = std::uint64_t (*)(AppState& app);

}  // namespace launcher
